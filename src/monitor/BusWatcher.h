#pragma once
// The one watcher of the bus that every front end uses. It notices each
// Kestrel as it is plugged in, holds it from its arrival to its loss,
// identifies it, keeps its link alive while no update has it, and reports
// all of this as events; front ends turn the events into their own words.
//
// A plug-in is a handle that opens where none is held; a loss is a
// keep-alive that cannot be written on the held handle. A board pulled and
// another plugged in at the same path, however quickly, fails the first
// board's handle, so the second arrives as a board of its own and is never
// taken for the first.

#include "device/DeviceLink.h"
#include "device/LinkKeeper.h"
#include "monitor/DeviceEvents.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

inline constexpr std::chrono::milliseconds SEARCH_INTERVAL{1000};
inline constexpr std::chrono::milliseconds KEEP_ALIVE_INTERVAL{200};
// A board that gave no answer to read-version is asked again at each
// search, this many times in all: a slow board is named as soon as it
// answers, a mute one is not asked for ever.
inline constexpr unsigned IDENTIFY_ATTEMPTS = 10;

struct MonitorTimings {
    std::chrono::milliseconds searchInterval = SEARCH_INTERVAL;
    std::chrono::milliseconds keepAliveInterval = KEEP_ALIVE_INTERVAL;
};

// Which board, and where it is.
struct BoardInfo {
    std::uint64_t id = 0;  // one per board plugged in; never reused in a process
    std::string path;
    std::string serialNumber;  // empty: the board has none
    std::string port;          // empty: the system does not tell
};

class CWatchedBoard;
using BoardPtr = std::shared_ptr<CWatchedBoard>;

// A link boards are held on, and whether an update has it now. A front end
// that shares its link with its updates (a window) holds every board on
// that one link, so the board on it stands aside while the front end's
// update runs; otherwise each board has a link of its own.
class CWatchedLink {
public:
    explicit CWatchedLink(CDeviceLink& shared) noexcept : m_pLink(&shared) {}
    explicit CWatchedLink(std::unique_ptr<CDeviceLink> own) noexcept
        : m_pOwnLink(std::move(own)), m_pLink(m_pOwnLink.get())
    {
    }

    CDeviceLink& Link() const noexcept { return *m_pLink; }
    void SetBusy(bool busy) noexcept { m_bBusy = busy; }
    bool IsBusy() const noexcept { return m_bBusy.load(); }

private:
    std::unique_ptr<CDeviceLink> m_pOwnLink;  // null: the front end's
    CDeviceLink* m_pLink;
    std::atomic<bool> m_bBusy{false};
};
using WatchedLinkPtr = std::shared_ptr<CWatchedLink>;

// What the watcher reports. Calls come on the watcher's thread (a loss also
// on an update's thread, when its own discovery finds nothing) with the
// board's link locked, so that they follow the order in which handles were
// found and lost: a handler must neither block nor use the link.
class IBusEvents {
public:
    virtual ~IBusEvents() = default;
    // A Kestrel was opened and is held from now on. Unless the watcher does
    // not identify boards, OnIdentified follows at once.
    virtual void OnArrived(const BoardPtr& board) = 0;
    // It answered read-version (whatever its product code), or gave no
    // answer in time (none, told once). A board that gave none is asked
    // again at the next searches, and told again when it answers, unless an
    // update has taken it meanwhile.
    virtual void OnIdentified(const BoardPtr& board, const std::optional<DeviceIdentity>& identity) = 0;
    // A Kestrel is on the bus but cannot be opened, for the system's reason.
    // Told again only when the reason changes; an OnArrived for the same
    // board follows if it can be opened later.
    virtual void OnNoAccess(const BoardPtr& board, const HidFailure& failure) = 0;
    // The board is gone. Its last event.
    virtual void OnLost(const BoardPtr& board) = 0;
    // A search has ended: every board plugged in before it began, and not
    // held already, has been told.
    virtual void OnSearched() {}
};

// One board from its arrival to its loss, and the link it is held on. An
// update of the board runs on Link() with the board as its keeper, so the
// watcher stands aside meanwhile.
class CWatchedBoard final : public ILinkKeeper {
public:
    // The board may outlive its watcher; `events` must outlive the board.
    CWatchedBoard(BoardInfo info, WatchedLinkPtr link, IBusEvents& events);

    // Set at the arrival; the path, serial number and port of a board do not
    // change while it is held.
    const BoardInfo& Info() const noexcept { return m_info; }
    CDeviceLink& Link() noexcept { return m_pLink->Link(); }

    void SetBusy(bool busy) noexcept override
    {
        m_pLink->SetBusy(busy);
        if (busy) {
            m_bTaken = true;  // the update reads the release itself
        }
    }
    bool IsBusy() const noexcept { return m_pLink->IsBusy(); }
    // An update's discovery found no Kestrel: the board is lost now. Call it
    // with the link's session held.
    void ShowDeviceLost() override { Lose(); }
    bool IsLost() const noexcept { return m_bLost.load(); }

private:
    friend class CBusWatcher;
    enum class State : std::uint8_t { Held, NoAccess };

    // Tells the loss once, whoever notices it first.
    bool Lose();
    BoardPtr Self() { return m_self.lock(); }

    BoardInfo m_info;
    WatchedLinkPtr m_pLink;
    IBusEvents& m_events;
    std::weak_ptr<CWatchedBoard> m_self;
    std::atomic<bool> m_bLost{false};
    std::atomic<bool> m_bTaken{false};

    // The watcher's own, on its thread.
    State m_state = State::Held;
    std::string m_strRefusal;                  // the no-access reason last told
    HidFailure m_refusal;                      // and the system's words for it
    std::optional<DeviceIdentity> m_identity;  // the last answer to read-version
    bool m_bIdentified = false;
    unsigned m_nIdentifyAttempts = 0;
    std::chrono::steady_clock::time_point m_nextIdentify{};
};

// A board as a search left it.
struct FoundBoard {
    BoardPtr board;
    // What it answered to read-version; none when it gave no answer, could
    // not be opened, or the watcher does not identify boards.
    std::optional<DeviceIdentity> identity;
    // Set: it could not be opened, for this reason.
    std::optional<HidFailure> refusal;
};

class CBusWatcher {
public:
    // Every Kestrel on the bus, each held on a link of its own.
    CBusWatcher(IHidBus& bus, IBusEvents& events, MonitorTimings timings = {},
                std::chrono::milliseconds readTimeout = READ_TIMEOUT);
    // The first Kestrel in enumeration order that opens, held on `link`,
    // which the caller shares with its updates: no search while it is held.
    CBusWatcher(CDeviceLink& link, IBusEvents& events, MonitorTimings timings = {});
    ~CBusWatcher();  // Stop()
    CBusWatcher(const CBusWatcher&) = delete;
    CBusWatcher& operator=(const CBusWatcher&) = delete;

    void Start();
    // Drops the run flag, wakes the thread and waits until it has ended: at
    // most the exchange in flight (bounded by the link's read time-out),
    // unless the caller holds a session.
    void Stop();
    bool IsRunning() const noexcept { return m_bThreadRunning.load(); }

    // One search on the calling thread, its events told before it returns.
    // Only while the thread is not running.
    void SearchNow();
    // The same, for a front end that looks once (a list, a single update):
    // every board held or refused after it, in the order they arrived.
    std::vector<FoundBoard> Search();

    // The shared link's other user (an update) has it: no keep-alive and no
    // identification meanwhile.
    void SetBusy(bool busy) noexcept
    {
        if (m_pSharedLink) {
            m_pSharedLink->SetBusy(busy);
        }
    }
    bool IsBusy() const noexcept { return m_pSharedLink && m_pSharedLink->IsBusy(); }
    // The shared link's update found no Kestrel, or none it may open: the
    // board held or refused on it, if any, is lost now, its loss told, so
    // that the next search tells afresh whatever it finds, an unchanged
    // refusal too. True when a held board was lost. Call it with the
    // session held.
    bool LoseSharedBoard();

    // Asked after each enumeration, before a board not yet known is opened:
    // false keeps newcomers untouched (a front end that is stopping). Set it
    // before Start().
    void SetArrivalGate(std::function<bool()> gate) { m_arrivalGate = std::move(gate); }

    // Whether a board is asked for its identity as it arrives (by default
    // it is). A front end that updates whatever it finds, and so reads the
    // release in the update, sends nothing more. Set it before Start().
    void SetIdentifying(bool identifying) noexcept { m_bIdentifying = identifying; }

    // The system's word of interfaces that appear: each one starts a search
    // at once, and the searches at every interval go on beside them, for an
    // event lost or a board refused at its event. Started and stopped with
    // the thread; it must outlive the watcher. Set it before Start().
    void SetDeviceEvents(IDeviceEvents* events) noexcept { m_pDeviceEvents = events; }

    // The boards held or refused now, in the order they arrived.
    std::vector<BoardPtr> Boards() const;

private:
    void ThreadProc();
    // Until the deadline, a device event or the stop; false: stopped.
    bool SleepUntil(std::chrono::steady_clock::time_point deadline);
    void NoteDeviceEvent(const std::string& what);
    // The device event that woke the thread, if any, and forgets it.
    std::optional<std::string> TakeDeviceEvent();
    bool HoldsBoard() const;

    void SearchShared();
    void SearchEach();
    BoardPtr AddBoard(const Discovery& found, WatchedLinkPtr link);
    // Under the board's session, after it was opened: OnArrived, then the
    // first identification.
    void Arrive(const BoardPtr& board, CDeviceLink::CSession& session);
    // False when the request could not be written: the board is gone.
    bool Identify(const BoardPtr& board, CDeviceLink::CSession& session);
    void Refuse(const BoardPtr& board, const HidFailure& failure);
    void LoseAndRemove(const BoardPtr& board);
    void Remove(const BoardPtr& board);
    // One pass over the held boards: a keep-alive each, or a new
    // identification where one is due.
    void KeepAlive();

    IHidBus* m_pBus = nullptr;     // every board on a link of its own
    WatchedLinkPtr m_pSharedLink;  // the first Kestrel only
    IBusEvents& m_events;
    MonitorTimings m_timings;
    std::chrono::milliseconds m_readTimeout;
    std::function<bool()> m_arrivalGate;
    bool m_bIdentifying = true;
    IDeviceEvents* m_pDeviceEvents = nullptr;

    mutable std::mutex m_boardsMutex;
    std::vector<BoardPtr> m_boards;
    std::uint64_t m_nLastId = 0;  // watcher's thread (or SearchNow) only

    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bThreadRunning{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::optional<std::string> m_deviceEvent;  // under m_wakeMutex: the first one not yet searched on
    std::thread m_thread;
};

// How long after its result a board that leaves and comes back by itself
// (restarting into its new firmware) is still the same board.
inline constexpr std::chrono::milliseconds RETURN_GRACE{5000};

// Where boards finished, so that a board that comes back within the grace
// with the same serial number on the same port is known for the one that
// finished, not a new one. Boards without a serial number cannot be told
// apart and always count as new.
class CFinishedBoards {
public:
    using Clock = std::chrono::steady_clock;

    explicit CFinishedBoards(std::chrono::milliseconds grace = RETURN_GRACE) : m_grace(grace) {}

    void NoteFinished(const BoardInfo& board, Clock::time_point when);
    // Whether `board`, arriving at `when`, is one that finished shortly
    // before. A board that returns is remembered from its return, so a
    // second restart is recognised as well.
    bool IsReturn(const BoardInfo& board, Clock::time_point when);

private:
    struct Finished {
        std::string serialNumber;
        std::string port;
        Clock::time_point when;
    };

    std::chrono::milliseconds m_grace;
    std::vector<Finished> m_finished;
};

}  // namespace kestrel
