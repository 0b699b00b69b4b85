// The bus watcher with every Kestrel on a link of its own, against the
// virtual bus: what it reports of boards plugged, swapped, pulled, refused,
// slow and busy, judged against the virtual boards themselves; and where
// boards finished.

#include "FlashChecks.h"
#include "ManualDeviceEvents.h"
#include "ObservedBus.h"
#include "RecordingObserver.h"
#include "WaitDeadline.h"

#include "device/KestrelIds.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "monitor/BusWatcher.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr MonitorTimings SHORT_TIMINGS{20ms, 10ms};
// The links' read bound, unless a test needs another.
constexpr std::chrono::milliseconds READ_BOUND{500};
constexpr const char* NODE = "/dev/hidraw0";
constexpr const char* OTHER_NODE = "/dev/hidraw1";

enum class Kind : std::uint8_t { Arrived, Identified, NoAccess, Lost };

std::ostream& operator<<(std::ostream& out, Kind kind)
{
    constexpr const char* NAMES[] = {"Arrived", "Identified", "NoAccess", "Lost"};
    return out << NAMES[static_cast<int>(kind)];
}

struct Event {
    Kind kind;
    BoardInfo board;
    std::optional<DeviceIdentity> identity;  // Identified
    HidFailure failure;                      // NoAccess
};

using Events = std::vector<Event>;

// What the watcher reported, in order; a test waits on it for what it
// expects, woken by every event and every operation on the bus.
class CEventLog final : public IBusEvents {
public:
    void OnArrived(const BoardPtr& board) override { Add({Kind::Arrived, board->Info(), {}, {}}); }
    void OnIdentified(const BoardPtr& board, const std::optional<DeviceIdentity>& identity) override
    {
        Add({Kind::Identified, board->Info(), identity, {}});
    }
    void OnNoAccess(const BoardPtr& board, const HidFailure& failure) override
    {
        Add({Kind::NoAccess, board->Info(), {}, failure});
    }
    void OnLost(const BoardPtr& board) override { Add({Kind::Lost, board->Info(), {}, {}}); }

    void Notify()
    {
        const std::scoped_lock lock(m_mutex);
        m_changed.notify_all();
    }
    Events Recorded() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_events;
    }
    // Waits until `pred(events)` holds; false when the deadline passes first.
    template <class Pred> bool WaitUntil(Pred pred)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, test::WAIT_DEADLINE, [&] { return pred(std::as_const(m_events)); });
    }

private:
    void Add(Event event)
    {
        const std::scoped_lock lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Events m_events;
};

std::size_t Count(const Events& events, Kind kind, std::uint64_t id)
{
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [&](const Event& e) { return e.kind == kind && e.board.id == id; }));
}

// The first event of `kind` for the board with this serial number that
// `also` accepts.
const Event* Find(const Events& events, Kind kind, const std::string& serialNumber,
                  const std::function<bool(const Event&)>& also = {})
{
    const auto it = std::ranges::find_if(events, [&](const Event& e) {
        return e.kind == kind && e.board.serialNumber == serialNumber && (!also || also(e));
    });
    return it == events.end() ? nullptr : &*it;
}

std::ptrdiff_t IndexOf(const Events& events, Kind kind, std::uint64_t id)
{
    const auto it =
        std::ranges::find_if(events, [&](const Event& e) { return e.kind == kind && e.board.id == id; });
    return it == events.end() ? -1 : it - events.begin();
}

bool HasIdentity(const Event& e)
{
    return e.identity.has_value();
}

// Read-version requests the board accepted.
std::size_t ReadVersionsWritten(const CVirtualKestrel& board)
{
    const auto written = board.State().written;
    return static_cast<std::size_t>(
        std::ranges::count_if(written, [](const Report& r) { return ParseFrame(r) == CMD_READ_VERSION; }));
}

class BusWatcherTest : public ::testing::Test {
protected:
    // Stopped first, so that no event comes while the order is checked.
    void TearDown() override
    {
        bus.Release();
        if (watcher) {
            watcher->Stop();
        }
        ExpectEveryBoardsEventsInOrder();
    }

    std::shared_ptr<CVirtualKestrel> AddBoard(const std::string& path, const std::string& serialNumber,
                                              const std::string& port, bool plugged = true)
    {
        auto board = std::make_shared<CVirtualKestrel>();
        if (!plugged) {
            board->Unplug();
        }
        virtualBus.Add(path, board, serialNumber, port);
        return board;
    }

    void StartWatcher(std::chrono::milliseconds readTimeout = READ_BOUND,
                      MonitorTimings timings = SHORT_TIMINGS, IDeviceEvents* source = nullptr)
    {
        watcher = std::make_unique<CBusWatcher>(bus, events, timings, readTimeout);
        watcher->SetDeviceEvents(source);
        watcher->Start();
    }

    // The first event of `kind` for the board with this serial number that
    // `also` accepts, once it has come.
    std::optional<Event> WaitFor(Kind kind, const std::string& serialNumber,
                                 const std::function<bool(const Event&)>& also = {})
    {
        std::optional<Event> found;
        events.WaitUntil([&](const Events& recorded) {
            if (const Event* e = Find(recorded, kind, serialNumber, also)) {
                found = *e;
            }
            return found.has_value();
        });
        return found;
    }

    bool WaitForKeepAlives(const CVirtualKestrel& board, std::size_t count)
    {
        return events.WaitUntil([&](const Events&) { return board.State().keepAlives >= count; });
    }

    bool WaitForSearches(std::size_t count)
    {
        return events.WaitUntil(
            [&](const Events&) { return bus.Count(test::BusOperation::Kind::Enumerate) >= count; });
    }

    BoardPtr Held(std::uint64_t id) const
    {
        for (const BoardPtr& board : watcher->Boards()) {
            if (board->Info().id == id) {
                return board;
            }
        }
        return nullptr;
    }

    // Whatever a test did: a board's first event is its arrival or refusal,
    // it is identified only once held, nothing follows its loss, and ids are
    // never reused (they grow in the order boards first appear).
    void ExpectEveryBoardsEventsInOrder() const
    {
        std::map<std::uint64_t, std::vector<Kind>> perBoard;
        std::uint64_t lastNew = 0;
        for (const Event& e : events.Recorded()) {
            std::vector<Kind>& seen = perBoard[e.board.id];
            if (seen.empty()) {
                EXPECT_TRUE(e.kind == Kind::Arrived || e.kind == Kind::NoAccess)
                    << "board " << e.board.id << " first told " << e.kind;
                EXPECT_GT(e.board.id, lastNew);
                lastNew = e.board.id;
            } else {
                EXPECT_NE(seen.back(), Kind::Lost)
                    << "board " << e.board.id << " told " << e.kind << " after its loss";
            }
            if (e.kind == Kind::Identified) {
                EXPECT_NE(std::ranges::find(seen, Kind::Arrived), seen.end())
                    << "board " << e.board.id << " identified before it arrived";
            }
            seen.push_back(e.kind);
        }
    }

    CEventLog events;
    CVirtualHidBus virtualBus;
    test::CObservedBus bus{virtualBus, [this] { events.Notify(); }};
    test::CManualDeviceEvents deviceEvents;
    test::CManualDeviceEvents noDeviceEvents{false};  // a system without udevd
    // Last, so it stops before anything it uses goes away.
    std::unique_ptr<CBusWatcher> watcher;
};

// A board pulled and another plugged in at the same node, however quickly:
// the first is lost, the second arrives as a new board, identified as
// itself.
class SwapTest : public BusWatcherTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(SwapTest, BoardSwappedAtOneNodeIsLostAndTheNewcomerArrivesAsANewBoard)
{
    const auto first = AddBoard(NODE, "SN-A", "1-1");
    const auto second = AddBoard(NODE, "SN-B", "1-1", false);
    second->SetRelease(0x0131);
    StartWatcher();
    const std::optional<Event> a = WaitFor(Kind::Identified, "SN-A");
    ASSERT_TRUE(a);

    first->Unplug();
    if (GetParam() > 0ms) {
        std::this_thread::sleep_for(GetParam());  // the swap itself, nothing waited for
    }
    second->Plug();
    const std::optional<Event> b = WaitFor(Kind::Identified, "SN-B");
    ASSERT_TRUE(b);

    const Events recorded = events.Recorded();
    EXPECT_NE(b->board.id, a->board.id);
    EXPECT_EQ(b->board.path, NODE);
    ASSERT_TRUE(b->identity);
    EXPECT_EQ(b->identity->release, 0x0131);
    EXPECT_EQ(Count(recorded, Kind::Lost, a->board.id), 1U);
    EXPECT_LT(IndexOf(recorded, Kind::Lost, a->board.id), IndexOf(recorded, Kind::Arrived, b->board.id));
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Gaps, SwapTest, ::testing::Values(0ms, 10ms, 100ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& param) {
                             return "After" + std::to_string(param.param.count()) + "ms";
                         });

TEST_F(BusWatcherTest, OnlyThePulledBoardIsLost)
{
    const auto kept = AddBoard(NODE, "SN-A", "1-1");
    const auto pulled = AddBoard(OTHER_NODE, "SN-B", "1-2");
    StartWatcher();
    const std::optional<Event> a = WaitFor(Kind::Identified, "SN-A");
    const std::optional<Event> b = WaitFor(Kind::Identified, "SN-B");
    ASSERT_TRUE(a && b);

    pulled->Unplug();
    ASSERT_TRUE(WaitFor(Kind::Lost, "SN-B"));
    // The other board is still held and kept alive afterwards.
    ASSERT_TRUE(WaitForKeepAlives(*kept, kept->State().keepAlives + 3));

    EXPECT_EQ(Count(events.Recorded(), Kind::Lost, a->board.id), 0U);
    ASSERT_EQ(watcher->Boards().size(), 1U);
    EXPECT_EQ(watcher->Boards().front()->Info().id, a->board.id);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
}

// Told once, not at every search; lost if pulled while refused; the same
// board once it can be opened.
TEST_F(BusWatcherTest, BoardThatCannotBeOpenedIsToldOnceAndKeptUntilPulledOrOpened)
{
    const auto board = AddBoard(NODE, "SN-A", "1-1");
    virtualBus.SetOpenable(NODE, false);
    StartWatcher();
    const std::optional<Event> refused = WaitFor(Kind::NoAccess, "SN-A");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->failure.permissionDenied);
    EXPECT_EQ(refused->board.path, NODE);
    ASSERT_TRUE(WaitForSearches(bus.Count(test::BusOperation::Kind::Enumerate) + 3));
    EXPECT_EQ(Count(events.Recorded(), Kind::NoAccess, refused->board.id), 1U);

    board->Unplug();
    ASSERT_TRUE(WaitFor(Kind::Lost, "SN-A"));

    board->Plug();
    const std::optional<Event> again =
        WaitFor(Kind::NoAccess, "SN-A", [&](const Event& e) { return e.board.id != refused->board.id; });
    ASSERT_TRUE(again);
    virtualBus.SetOpenable(NODE, true);
    const std::optional<Event> named = WaitFor(Kind::Identified, "SN-A");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->board.id, again->board.id);
    EXPECT_TRUE(named->identity);

    const Events recorded = events.Recorded();
    EXPECT_EQ(Count(recorded, Kind::Lost, refused->board.id), 1U);
    EXPECT_EQ(Count(recorded, Kind::Arrived, refused->board.id), 0U);
    EXPECT_EQ(Count(recorded, Kind::NoAccess, again->board.id), 1U);
    EXPECT_EQ(Count(recorded, Kind::Arrived, again->board.id), 1U);
    EXPECT_EQ(virtualBus.OpenHandles(), 1U);
}

// One look, for list and update: every board held or refused, in the order
// they arrived, each with its answer or its refusal; a watcher that does not
// identify sends the boards nothing.
TEST_F(BusWatcherTest, SearchReturnsEachBoardWithItsAnswerOrItsRefusal)
{
    for (const bool identifying : {true, false}) {
        SCOPED_TRACE(identifying ? "identifying" : "not identifying");
        CVirtualHidBus boards;
        auto opened = std::make_shared<CVirtualKestrel>();
        opened->SetRelease(0x0125);
        boards.Add(NODE, opened, "SN-A", "1-1");
        boards.Add(OTHER_NODE, std::make_shared<CVirtualKestrel>(), "SN-B", "1-2");
        boards.SetOpenable(OTHER_NODE, false);
        CEventLog told;
        CBusWatcher once(boards, told, SHORT_TIMINGS, READ_BOUND);
        once.SetIdentifying(identifying);

        const std::vector<FoundBoard> found = once.Search();
        ASSERT_EQ(found.size(), 2U);
        EXPECT_EQ(found[0].board->Info().serialNumber, "SN-A");
        EXPECT_FALSE(found[0].refusal);
        EXPECT_EQ(found[1].board->Info().serialNumber, "SN-B");
        ASSERT_TRUE(found[1].refusal);
        EXPECT_TRUE(found[1].refusal->permissionDenied);
        EXPECT_FALSE(found[1].identity);
        if (identifying) {
            ASSERT_TRUE(found[0].identity);
            EXPECT_EQ(found[0].identity->release, 0x0125);
        } else {
            EXPECT_FALSE(found[0].identity);
            EXPECT_TRUE(opened->State().written.empty());
        }
        EXPECT_EQ(Count(told.Recorded(), Kind::NoAccess, found[1].board->Info().id), 1U);
    }
}

// Refused boards swapped at one node between two searches: no handle tells
// them apart, but the bus names another board there.
TEST_F(BusWatcherTest, RefusedBoardSwappedForAnotherIsLostAndTheOtherIsANewBoard)
{
    const auto first = AddBoard(NODE, "SN-A", "1-1");
    const auto second = AddBoard(NODE, "SN-B", "1-1", false);
    virtualBus.SetOpenable(NODE, false);
    StartWatcher();
    const std::optional<Event> a = WaitFor(Kind::NoAccess, "SN-A");
    ASSERT_TRUE(a);

    // While the watcher is held inside the bus, so that no search finds the
    // node empty.
    bus.HoldNextOperation();
    ASSERT_TRUE(bus.WaitUntilHolding());
    first->Unplug();
    second->Plug();
    bus.Release();

    const std::optional<Event> b = WaitFor(Kind::NoAccess, "SN-B");
    ASSERT_TRUE(b);
    EXPECT_NE(b->board.id, a->board.id);
    const Events recorded = events.Recorded();
    EXPECT_EQ(Count(recorded, Kind::Lost, a->board.id), 1U);
    EXPECT_LT(IndexOf(recorded, Kind::Lost, a->board.id), IndexOf(recorded, Kind::NoAccess, b->board.id));
}

TEST_F(BusWatcherTest, BoardWhoseFirstAnswerIsLateIsNamedAtALaterSearch)
{
    const auto board = AddBoard(NODE, "SN-A", "1-1");
    board->SetRelease(0x0125);
    // Past the read bound, within the next identification's, on the
    // device's own clock: exactly so, however late the watcher's reads are.
    board->UseTestClock();
    board->DelayAnswer(0, 450ms);
    StartWatcher(300ms);
    const std::optional<Event> named = WaitFor(Kind::Identified, "SN-A", HasIdentity);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->identity->release, 0x0125);

    const Events recorded = events.Recorded();
    const std::uint64_t id = named->board.id;
    ASSERT_EQ(Count(recorded, Kind::Identified, id), 2U);
    EXPECT_FALSE(Find(recorded, Kind::Identified, "SN-A")->identity) << "the first answer came in time";
    EXPECT_EQ(Count(recorded, Kind::Lost, id), 0U);
    EXPECT_EQ(virtualBus.OpenCount(NODE), 1U);
}

TEST_F(BusWatcherTest, MuteBoardIsAskedForItsVersionALimitedNumberOfTimes)
{
    const auto board = AddBoard(NODE, "SN-A", "1-1");
    board->StopAnsweringAt(0);
    StartWatcher(50ms);
    ASSERT_TRUE(
        events.WaitUntil([&](const Events&) { return ReadVersionsWritten(*board) >= IDENTIFY_ATTEMPTS; }));
    // Six keep-alives, each at least a keep-alive period after the one
    // before: past the time a next attempt would have been due.
    ASSERT_TRUE(WaitForKeepAlives(*board, board->State().keepAlives + 6));

    EXPECT_EQ(ReadVersionsWritten(*board), IDENTIFY_ATTEMPTS);
    const Events recorded = events.Recorded();
    const Event* told = Find(recorded, Kind::Identified, "SN-A");
    ASSERT_NE(told, nullptr);
    EXPECT_FALSE(told->identity);
    EXPECT_EQ(Count(recorded, Kind::Identified, told->board.id), 1U);
    EXPECT_EQ(Count(recorded, Kind::Lost, told->board.id), 0U);
    EXPECT_NE(Held(told->board.id), nullptr);
}

// The busy board's keep-alives stop while the other board's go on, so the
// watcher's passes are counted on the other.
TEST_F(BusWatcherTest, BusyBoardGetsNoKeepAlive)
{
    const auto busy = AddBoard(NODE, "SN-A", "1-1");
    const auto other = AddBoard(OTHER_NODE, "SN-B", "1-2");
    StartWatcher();
    const std::optional<Event> a = WaitFor(Kind::Identified, "SN-A");
    ASSERT_TRUE(a && WaitFor(Kind::Identified, "SN-B"));
    const BoardPtr board = Held(a->board.id);
    ASSERT_NE(board, nullptr);

    board->SetBusy(true);
    {
        // Waits out a keep-alive that passed the busy test just before.
        const CDeviceLink::CSession settle = board->Link().Acquire();
    }
    const std::size_t before = busy->State().keepAlives;
    ASSERT_TRUE(WaitForKeepAlives(*other, other->State().keepAlives + 3));
    EXPECT_EQ(busy->State().keepAlives, before);
    EXPECT_FALSE(board->IsLost());

    board->SetBusy(false);
    EXPECT_TRUE(WaitForKeepAlives(*busy, before + 2));
    EXPECT_EQ(Count(events.Recorded(), Kind::Lost, a->board.id), 0U);
}

// With searches an hour apart, only the device event can find a board
// plugged in: it is searched for at once, once per event, and the events
// end with the watcher.
TEST_F(BusWatcherTest, DeviceEventStartsASearchAtOnce)
{
    constexpr MonitorTimings HOURLY{std::chrono::hours(1), 10ms};
    const auto board = AddBoard(NODE, "SN-A", "1-1", false);
    StartWatcher(READ_BOUND, HOURLY, &deviceEvents);
    ASSERT_TRUE(deviceEvents.IsStarted());
    EXPECT_EQ(bus.Count(test::BusOperation::Kind::Enumerate), 0U) << "the first search is an hour away";

    board->Plug();
    ASSERT_TRUE(deviceEvents.Fire("udev: add /dev/hidraw0"));
    const std::optional<Event> named = WaitFor(Kind::Identified, "SN-A");
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->identity);
    ASSERT_TRUE(WaitForKeepAlives(*board, 2));
    EXPECT_EQ(bus.Count(test::BusOperation::Kind::Enumerate), 1U);

    // A node of another device: one more search, nothing new.
    ASSERT_TRUE(deviceEvents.Fire("udev: add /dev/hidraw1"));
    ASSERT_TRUE(WaitForSearches(2));
    EXPECT_EQ(Count(events.Recorded(), Kind::Arrived, named->board.id), 1U);

    watcher->Stop();
    EXPECT_FALSE(deviceEvents.IsStarted());
    EXPECT_FALSE(deviceEvents.Fire("udev: add /dev/hidraw2"));
}

// With keep-alives and searches an hour apart, the event alone tells that
// the held board was swapped for another at its node.
TEST_F(BusWatcherTest, DeviceEventTakesABoardSwappedInAtAHeldNode)
{
    constexpr MonitorTimings HOURLY{std::chrono::hours(1), std::chrono::hours(1)};
    const auto first = AddBoard(NODE, "SN-A", "1-1", false);
    const auto second = AddBoard(NODE, "SN-B", "1-1", false);
    StartWatcher(READ_BOUND, HOURLY, &deviceEvents);
    first->Plug();
    ASSERT_TRUE(deviceEvents.Fire("udev: add /dev/hidraw0"));
    const std::optional<Event> a = WaitFor(Kind::Identified, "SN-A");
    ASSERT_TRUE(a);

    first->Unplug();
    second->Plug();
    ASSERT_TRUE(deviceEvents.Fire("udev: add /dev/hidraw0"));
    const std::optional<Event> b = WaitFor(Kind::Identified, "SN-B");
    ASSERT_TRUE(b);
    EXPECT_NE(b->board.id, a->board.id);
    EXPECT_EQ(Count(events.Recorded(), Kind::Lost, a->board.id), 1U);
    EXPECT_LT(IndexOf(events.Recorded(), Kind::Lost, a->board.id),
              IndexOf(events.Recorded(), Kind::Arrived, b->board.id));
}

// A system that gives no events (no udevd): the searches find the board.
TEST_F(BusWatcherTest, WithoutDeviceEventsTheSearchesFindTheBoard)
{
    const auto board = AddBoard(NODE, "SN-A", "1-1", false);
    StartWatcher(READ_BOUND, SHORT_TIMINGS, &noDeviceEvents);
    ASSERT_TRUE(WaitForSearches(1));
    board->Plug();
    const std::optional<Event> named = WaitFor(Kind::Identified, "SN-A");
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->identity);
}

// An update started the way the command line starts it: on the board's own
// link, with the board as the keeper.
class UpdateOnBoardTest : public BusWatcherTest {
protected:
    UpdateOnBoardTest() { first->SetReleaseAfterUpdate(EmbeddedFirmware().release); }

    BoardPtr HeldFirst()
    {
        const std::optional<Event> a = WaitFor(Kind::Identified, "SN-A");
        return a ? Held(a->board.id) : nullptr;
    }
    static UpdateResult Update(const BoardPtr& board, IUpdateObserver& observer)
    {
        UpdateRequest request;
        request.useHeldDevice = true;
        return RunUpdate(board->Link(), EmbeddedFirmware(), request, observer, {board.get(), 0ms});
    }
    // Nothing but the watcher's own requests: the update never reached it.
    static bool OnlyWatched(const CVirtualKestrel& board)
    {
        const auto isWatchers = [](const Report& r) {
            const std::optional<Command> command = ParseFrame(r);
            return command == CMD_READ_VERSION || command == CMD_KEEP_ALIVE;
        };
        const auto state = board.State();
        return std::ranges::all_of(state.written, isWatchers) &&
               state.flash == CVirtualKestrel().State().flash;
    }

    // Two boards that take turns at one node; the first is plugged in.
    const std::shared_ptr<CVirtualKestrel> first = AddBoard(NODE, "SN-A", "1-1");
    const std::shared_ptr<CVirtualKestrel> second = AddBoard(NODE, "SN-B", "1-1", false);
};

TEST_F(UpdateOnBoardTest, UpdateReachesTheBoardItWasStartedOn)
{
    StartWatcher();
    const BoardPtr board = HeldFirst();
    ASSERT_NE(board, nullptr);

    test::CRecordingObserver observer;
    const UpdateResult result = Update(board, observer);
    EXPECT_EQ(result.outcome, UpdateOutcome::Success);
    EXPECT_TRUE(test::FlashHoldsImage(*first));
    EXPECT_EQ(virtualBus.OpenCount(NODE), 1U);  // on the handle held since the arrival
    EXPECT_TRUE(OnlyWatched(*second));

    // Kept alive again once the update is over.
    EXPECT_TRUE(WaitForKeepAlives(*first, first->State().keepAlives + 2));
    EXPECT_EQ(Count(events.Recorded(), Kind::Lost, board->Info().id), 0U);
}

// Swaps the boards at the node once the update has programmed a few blocks.
class CSwappingObserver final : public test::CRecordingObserver {
public:
    CSwappingObserver(CVirtualKestrel& out, CVirtualKestrel& in) : m_out(out), m_in(in) {}

    void OnProgress(unsigned done, unsigned total) override
    {
        CRecordingObserver::OnProgress(done, total);
        if (done == SWAP_AT_STEP) {
            m_out.Unplug();
            m_in.Plug();
        }
    }

    static constexpr unsigned SWAP_AT_STEP = 3;

private:
    CVirtualKestrel& m_out;
    CVirtualKestrel& m_in;
};

TEST_F(UpdateOnBoardTest, BoardSwappedInMidUpdateIsNeverWrittenAndArrivesAsANewBoard)
{
    StartWatcher();
    const BoardPtr board = HeldFirst();
    ASSERT_NE(board, nullptr);

    CSwappingObserver observer(*first, *second);
    const UpdateResult result = Update(board, observer);
    ASSERT_TRUE(second->IsPlugged()) << "the swap never happened";
    EXPECT_NE(result.outcome, UpdateOutcome::Success);
    EXPECT_EQ(observer.Recorded().done, CSwappingObserver::SWAP_AT_STEP);

    const std::optional<Event> b = WaitFor(Kind::Identified, "SN-B");
    ASSERT_TRUE(b);
    EXPECT_NE(b->board.id, board->Info().id);
    EXPECT_TRUE(OnlyWatched(*second));
    const Events recorded = events.Recorded();
    EXPECT_EQ(Count(recorded, Kind::Lost, board->Info().id), 1U);
    EXPECT_LT(IndexOf(recorded, Kind::Lost, board->Info().id), IndexOf(recorded, Kind::Arrived, b->board.id));
}

struct ReturnCase {
    const char* name;
    BoardInfo finished;
    BoardInfo arriving;
    std::chrono::milliseconds after;
    bool bReturn;
};

void PrintTo(const ReturnCase& c, std::ostream* out)
{
    *out << c.name;
}

class FinishedBoardsTest : public ::testing::TestWithParam<ReturnCase> {};

constexpr std::chrono::milliseconds GRACE{5000};

TEST_P(FinishedBoardsTest, ReturnIsTheSameSerialNumberOnTheSamePortWithinTheGrace)
{
    const CFinishedBoards::Clock::time_point finishedAt{1h};
    CFinishedBoards finished(GRACE);
    finished.NoteFinished(GetParam().finished, finishedAt);
    EXPECT_EQ(finished.IsReturn(GetParam().arriving, finishedAt + GetParam().after), GetParam().bReturn);
}

const BoardInfo BOARD{1, NODE, "SN-A", "1-1"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishedBoardsTest,
    // A board that restarts may come back at another node: the node does
    // not count.
    ::testing::Values(
        ReturnCase{"SameBoardWithinTheGrace", BOARD, {2, OTHER_NODE, "SN-A", "1-1"}, 4900ms, true},
        ReturnCase{"OtherPort", BOARD, {2, OTHER_NODE, "SN-A", "1-2"}, 100ms, false},
        ReturnCase{"OtherSerialNumber", BOARD, {2, NODE, "SN-B", "1-1"}, 100ms, false},
        ReturnCase{"NoSerialNumber", {1, NODE, "", "1-1"}, {2, NODE, "", "1-1"}, 100ms, false},
        ReturnCase{"PastTheGrace", BOARD, {2, NODE, "SN-A", "1-1"}, 5100ms, false}),
    [](const ::testing::TestParamInfo<ReturnCase>& param) { return std::string(param.param.name); });

// A board that restarts twice is recognised both times, the second counted
// from its first return.
TEST(FinishedBoardsReturnTest, AReturnRefreshesTheTime)
{
    const CFinishedBoards::Clock::time_point finishedAt{1h};
    CFinishedBoards finished(GRACE);
    finished.NoteFinished(BOARD, finishedAt);
    EXPECT_TRUE(finished.IsReturn(BOARD, finishedAt + 4s));
    EXPECT_TRUE(finished.IsReturn(BOARD, finishedAt + 8s));
    EXPECT_FALSE(finished.IsReturn(BOARD, finishedAt + 14s));
}

}  // namespace
}  // namespace kestrel
