#include "monitor/BusWatcher.h"

#include "device/Text.h"
#include "device/Trace.h"

#include "device/KestrelIds.h"

#include <algorithm>
#include <utility>

namespace kestrel {

using Clock = std::chrono::steady_clock;

CWatchedBoard::CWatchedBoard(BoardInfo info, WatchedLinkPtr link, IBusEvents& events)
    : m_info(std::move(info)), m_pLink(std::move(link)), m_events(events)
{
}

bool CWatchedBoard::Lose()
{
    if (m_bLost.exchange(true)) {
        return false;
    }
    TraceF("watcher: board %llu at %s lost", static_cast<unsigned long long>(m_info.id), m_info.path.c_str());
    if (const BoardPtr self = Self()) {
        m_events.OnLost(self);
    }
    return true;
}

CBusWatcher::CBusWatcher(IHidBus& bus, IBusEvents& events, MonitorTimings timings,
                         std::chrono::milliseconds readTimeout)
    : m_pBus(&bus), m_events(events), m_timings(timings), m_readTimeout(readTimeout)
{
}

CBusWatcher::CBusWatcher(CDeviceLink& link, IBusEvents& events, MonitorTimings timings)
    : m_pSharedLink(std::make_shared<CWatchedLink>(link)), m_events(events), m_timings(timings),
      m_readTimeout(READ_TIMEOUT)
{
}

CBusWatcher::~CBusWatcher()
{
    Stop();
}

void CBusWatcher::Start()
{
    if (m_thread.joinable()) {
        return;
    }
    m_bRun = true;
    if (m_pDeviceEvents != nullptr) {
        if (m_pDeviceEvents->Start([this](const std::string& what) { NoteDeviceEvent(what); })) {
            TraceF("watcher: device events from %s; a search every %lld ms as well",
                   m_pDeviceEvents->Source().c_str(),
                   static_cast<long long>(m_timings.searchInterval.count()));
        } else {
            TraceF("watcher: no device events (%s): a search every %lld ms",
                   m_pDeviceEvents->Source().c_str(),
                   static_cast<long long>(m_timings.searchInterval.count()));
        }
    }
    // Set before the thread exists, so that IsRunning() holds from here on
    // until the thread itself clears it.
    m_bThreadRunning = true;
    m_thread = std::thread(&CBusWatcher::ThreadProc, this);
}

void CBusWatcher::Stop()
{
    {
        // Under the wake mutex, so the thread cannot miss the drop between
        // testing the flag and starting to wait.
        const std::scoped_lock lock(m_wakeMutex);
        m_bRun = false;
    }
    m_wake.notify_all();
    if (m_pDeviceEvents != nullptr) {
        m_pDeviceEvents->Stop();
    }
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::unique_lock lock(m_wakeMutex);
        m_wake.wait(lock, [this] { return !m_bThreadRunning.load(); });
    }
    m_thread.join();
}

std::vector<BoardPtr> CBusWatcher::Boards() const
{
    const std::scoped_lock lock(m_boardsMutex);
    return m_boards;
}

bool CBusWatcher::HoldsBoard() const
{
    const std::scoped_lock lock(m_boardsMutex);
    return std::ranges::any_of(m_boards, [](const BoardPtr& board) {
        return board->m_state == CWatchedBoard::State::Held && !board->IsLost();
    });
}

bool CBusWatcher::SleepUntil(Clock::time_point deadline)
{
    std::unique_lock lock(m_wakeMutex);
    m_wake.wait_until(lock, deadline, [this] { return !m_bRun.load() || m_deviceEvent.has_value(); });
    return m_bRun.load();
}

void CBusWatcher::NoteDeviceEvent(const std::string& what)
{
    {
        const std::scoped_lock lock(m_wakeMutex);
        if (!m_deviceEvent) {
            m_deviceEvent = what;
        }
    }
    m_wake.notify_all();
}

std::optional<std::string> CBusWatcher::TakeDeviceEvent()
{
    const std::scoped_lock lock(m_wakeMutex);
    return std::exchange(m_deviceEvent, std::nullopt);
}

void CBusWatcher::ThreadProc()
{
    constexpr Clock::time_point NEVER = Clock::time_point::max();
    // The first look waits a search interval, as every later one does.
    Clock::time_point nextSearch = Clock::now() + m_timings.searchInterval;
    Clock::time_point nextKeepAlive = NEVER;  // set while a board is held
    while (m_bRun.load()) {
        const bool holding = HoldsBoard();
        // With a shared link the held board is the only one: nothing is
        // searched for until it is gone.
        const bool searching = m_pSharedLink == nullptr || !holding;
        if (holding && nextKeepAlive == NEVER) {
            nextKeepAlive = Clock::now() + m_timings.keepAliveInterval;
        }
        if (!SleepUntil(std::min(searching ? nextSearch : NEVER, nextKeepAlive))) {
            break;
        }
        const std::optional<std::string> event = TakeDeviceEvent();
        if (event) {
            // A board pulled and another plugged in at its node: the held
            // board's keep-alive fails first, so that the search takes the
            // newcomer instead of passing over the node as held.
            if (holding) {
                KeepAlive();
                nextKeepAlive = Clock::now() + m_timings.keepAliveInterval;
            }
            if (m_pSharedLink == nullptr || !HoldsBoard()) {
                TraceF("watcher: searching on a device event (%s)", DisplayText(*event).c_str());
                SearchNow();
                Trace("watcher: the search on the device event has ended");
            }
        } else if (searching && Clock::now() >= nextSearch) {
            SearchNow();
            nextSearch = Clock::now() + m_timings.searchInterval;
        }
        if (Clock::now() >= nextKeepAlive) {
            KeepAlive();
            nextKeepAlive = Clock::now() + m_timings.keepAliveInterval;
        }
        if (!HoldsBoard()) {
            if (holding && m_pSharedLink != nullptr) {
                // Lost: the search resumes a whole interval later.
                nextSearch = Clock::now() + m_timings.searchInterval;
            }
            nextKeepAlive = NEVER;
        }
    }

    // The very last act: Stop() waits for this before it joins.
    const std::scoped_lock lock(m_wakeMutex);
    m_bThreadRunning = false;
    m_wake.notify_all();
}

void CBusWatcher::SearchNow()
{
    if (m_pSharedLink != nullptr) {
        SearchShared();
    } else {
        SearchEach();
    }
    m_events.OnSearched();
}

std::vector<FoundBoard> CBusWatcher::Search()
{
    SearchNow();
    std::vector<FoundBoard> found;
    for (const BoardPtr& board : Boards()) {
        if (board->IsLost()) {
            continue;
        }
        if (board->m_state == CWatchedBoard::State::NoAccess) {
            found.push_back({board, std::nullopt, board->m_refusal});
        } else {
            found.push_back({board, board->m_identity, std::nullopt});
        }
    }
    return found;
}

BoardPtr CBusWatcher::AddBoard(const Discovery& found, WatchedLinkPtr link)
{
    BoardPtr board = std::make_shared<CWatchedBoard>(
        BoardInfo{++m_nLastId, found.path, found.serialNumber, found.port}, std::move(link), m_events);
    board->m_self = board;
    const std::scoped_lock lock(m_boardsMutex);
    m_boards.push_back(board);
    return board;
}

void CBusWatcher::Remove(const BoardPtr& board)
{
    const std::scoped_lock lock(m_boardsMutex);
    std::erase(m_boards, board);
}

void CBusWatcher::LoseAndRemove(const BoardPtr& board)
{
    board->Lose();
    Remove(board);
}

void CBusWatcher::Arrive(const BoardPtr& board, CDeviceLink::CSession& session)
{
    board->m_state = CWatchedBoard::State::Held;
    board->m_strRefusal.clear();
    TraceF("watcher: board %llu arrived at %s (serial %s, port %s)",
           static_cast<unsigned long long>(board->m_info.id), board->m_info.path.c_str(),
           board->m_info.serialNumber.empty() ? "none" : board->m_info.serialNumber.c_str(),
           board->m_info.port.empty() ? "unknown" : board->m_info.port.c_str());
    m_events.OnArrived(board);
    if (m_bIdentifying) {
        Identify(board, session);
    } else {
        board->m_bIdentified = true;  // nothing to ask again either
    }
}

bool CBusWatcher::Identify(const BoardPtr& board, CDeviceLink::CSession& session)
{
    ++board->m_nIdentifyAttempts;
    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    board->m_identity = identity;
    if (identity) {
        board->m_bIdentified = true;
    } else {
        board->m_nextIdentify = Clock::now() + m_timings.searchInterval;
        TraceF("watcher: board %llu gave no answer to read-version (attempt %u of %u)",
               static_cast<unsigned long long>(board->m_info.id), board->m_nIdentifyAttempts,
               IDENTIFY_ATTEMPTS);
    }
    // A board that stays mute is told once, not at every new attempt.
    if (identity || board->m_nIdentifyAttempts == 1) {
        m_events.OnIdentified(board, identity);
    }
    // A failed identification failed at its write or at its read, and the
    // link names the one that failed last.
    return identity || session.LastFailure().operation != "write";
}

void CBusWatcher::Refuse(const BoardPtr& board, const HidFailure& failure)
{
    board->m_state = CWatchedBoard::State::NoAccess;
    std::string reason = failure.Describe();
    if (reason == board->m_strRefusal) {
        return;
    }
    board->m_strRefusal = std::move(reason);
    board->m_refusal = failure;
    m_events.OnNoAccess(board, failure);
}

// The first Kestrel that opens, on the shared link; nothing else is opened.
void CBusWatcher::SearchShared()
{
    CDeviceLink::CSession session = m_pSharedLink->Link().Acquire();
    if (m_arrivalGate && !m_arrivalGate()) {
        return;
    }
    const Discovery found = session.FindDevice();
    // Searching means no board is held: at most one that was refused.
    BoardPtr refused;
    for (const BoardPtr& board : Boards()) {
        if (board->m_state == CWatchedBoard::State::NoAccess) {
            refused = board;
        } else {
            LoseAndRemove(board);
        }
    }
    if (refused && (found.status == Discovery::Status::NotFound || found.path != refused->m_info.path)) {
        LoseAndRemove(refused);
        refused.reset();
    }
    if (found.status == Discovery::Status::NoAccess) {
        Refuse(refused ? refused : AddBoard(found, m_pSharedLink), found.failure);
    } else if (found.Found()) {
        Arrive(refused ? refused : AddBoard(found, m_pSharedLink), session);
    }
}

// Every Kestrel on the bus: each one not yet held is opened on a link of its
// own. A held board is left alone here: if it was swapped for another, its
// next keep-alive fails and the newcomer is found at the next search.
void CBusWatcher::SearchEach()
{
    std::vector<HidInterfaceInfo> present;
    for (HidInterfaceInfo& info : m_pBus->Enumerate()) {
        if (IsKestrelInterface(info)) {
            present.push_back(std::move(info));
        }
    }
    const std::vector<BoardPtr> known = Boards();
    for (const BoardPtr& board : known) {
        // No handle tells a refused board from another swapped in at its
        // path: only the serial number the bus names there does.
        if (board->m_state == CWatchedBoard::State::NoAccess &&
            std::ranges::none_of(present, [&](const HidInterfaceInfo& info) {
                return info.path == board->m_info.path && info.serialNumber == board->m_info.serialNumber;
            })) {
            LoseAndRemove(board);
        }
    }
    for (const HidInterfaceInfo& info : present) {
        const auto existing = std::ranges::find_if(known, [&](const BoardPtr& board) {
            return board->m_info.path == info.path && !board->IsLost();
        });
        if (existing != known.end() && (*existing)->m_state == CWatchedBoard::State::Held) {
            continue;
        }
        BoardPtr board = existing != known.end() ? *existing : nullptr;
        if (!board && m_arrivalGate && !m_arrivalGate()) {
            continue;
        }
        WatchedLinkPtr ownLink;
        CDeviceLink* link = board ? &board->Link() : nullptr;
        if (link == nullptr) {
            ownLink = std::make_shared<CWatchedLink>(std::make_unique<CDeviceLink>(*m_pBus, m_readTimeout));
            link = &ownLink->Link();
        }
        CDeviceLink::CSession session = link->Acquire();
        const Discovery found = session.OpenInterface(info);
        if (found.status == Discovery::Status::NotFound) {
            continue;  // gone since the enumeration; a refused board is lost at the next search
        }
        if (!board) {
            board = AddBoard(found, std::move(ownLink));
        }
        if (found.Found()) {
            Arrive(board, session);
        } else {
            Refuse(board, found.failure);
        }
    }
}

bool CBusWatcher::LoseSharedBoard()
{
    bool bHeldLost = false;
    for (const BoardPtr& board : Boards()) {
        const bool bHeld = board->m_state == CWatchedBoard::State::Held;
        if (board->Lose()) {
            bHeldLost = bHeldLost || bHeld;
        }
        Remove(board);
    }
    return bHeldLost;
}

void CBusWatcher::KeepAlive()
{
    for (const BoardPtr& board : Boards()) {
        if (board->m_state != CWatchedBoard::State::Held || board->IsBusy()) {
            continue;
        }
        CDeviceLink::CSession session = board->Link().Acquire();
        // An update may have set the flag and taken the link while this
        // thread waited for the session.
        if (board->IsBusy()) {
            continue;
        }
        if (board->IsLost() || !session.IsDeviceHeld()) {
            // An update's discovery found nothing and has told the loss.
            LoseAndRemove(board);
            continue;
        }
        bool bAlive = false;
        if (!board->m_bIdentified && !board->m_bTaken.load() &&
            board->m_nIdentifyAttempts < IDENTIFY_ATTEMPTS && Clock::now() >= board->m_nextIdentify) {
            // A link that has given up on a mute device starts afresh on a
            // new handle of the same interface.
            if (session.IsStalled()) {
                session.OpenInterface({board->m_info.path, DEVICE_VID, DEVICE_PID, board->m_info.serialNumber,
                                       board->m_info.port});
            }
            // Its request stands in for this pass's keep-alive.
            bAlive = session.IsDeviceHeld() && Identify(board, session);
        } else {
            bAlive = session.Send(CMD_KEEP_ALIVE);
        }
        if (!bAlive) {
            // The first request that cannot be written is the removal.
            session.CloseDevice();
            LoseAndRemove(board);
        }
    }
}

void CFinishedBoards::NoteFinished(const BoardInfo& board, Clock::time_point when)
{
    if (board.serialNumber.empty()) {
        return;
    }
    std::erase_if(m_finished, [&](const Finished& entry) {
        return entry.serialNumber == board.serialNumber || when - entry.when > m_grace;
    });
    m_finished.push_back({board.serialNumber, board.port, when});
}

bool CFinishedBoards::IsReturn(const BoardInfo& board, Clock::time_point when)
{
    std::erase_if(m_finished, [&](const Finished& entry) { return when - entry.when > m_grace; });
    if (board.serialNumber.empty()) {
        return false;
    }
    for (Finished& entry : m_finished) {
        if (entry.serialNumber == board.serialNumber && entry.port == board.port) {
            entry.when = when;
            return true;
        }
    }
    return false;
}

}  // namespace kestrel
