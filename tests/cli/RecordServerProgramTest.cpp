// The real program forwarding its records to a real PostgreSQL server that
// the test starts (one for the whole program): stations writing at once,
// the server stopped mid-run and started again, records left for the next
// run, and addresses that cannot work refused before any board is touched.
// The address, password and all, reaches the program in KESTREL_RECORD_URL,
// never on its command line.

#include "CliChild.h"
#include "ServerProgramFixture.h"
#include "TempFolder.h"

#include "record/RecordServer.h"
#include "record/RecordStore.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using test::CChild;
using test::CPgServer;
using test::CTempFolder;
namespace fs = std::filesystem;

std::size_t CountLines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RecordServerProgramTest : public test::CServerProgramFixture {};

// Two stations, two processes, writing at once: the server holds every
// record of both, once, as each station holds it (one of them with its
// work order and operator).
TEST_F(RecordServerProgramTest, TwoStationsWritingAtOnceAllLandOnceAsTheyAreLocally)
{
    const fs::path a = m_folder.Path() / "a.sqlite3";
    const fs::path b = m_folder.Path() / "b.sqlite3";
    CChild first({"--simulate=3", "update", "--all", "--station", "line-A", "--history", a.string(),
                  "--work-order", "WO-17", "--operator", "Zo\xc3\xab Lee"});
    CChild second({"--simulate=3", "update", "--all", "--station", "line-B", "--history", b.string()});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(first.Finish(), 0) << first.Err();
    EXPECT_EQ(second.Finish(), 0) << second.Err();
    EXPECT_EQ(first.Err(), "");
    EXPECT_EQ(second.Err(), "");

    const auto local = LocalRecords({a, b});
    EXPECT_EQ(local.size(), 6u);
    EXPECT_EQ(ServerRecords(), local);
    const auto stations = std::count_if(local.begin(), local.end(),
                                        [](const auto& entry) { return entry.second.station == "line-A"; });
    EXPECT_EQ(stations, 3);
    const auto forOrder = std::count_if(local.begin(), local.end(), [](const auto& entry) {
        return entry.second.workOrder == "WO-17" && entry.second.operatorName == "Zo\xc3\xab Lee";
    });
    EXPECT_EQ(forOrder, 3);
}

// The server stopped while watch runs, and started again: the run goes on,
// says that the server went and came back, and in the end the server holds
// every record once, complete.
TEST_F(RecordServerProgramTest, ServerStoppedMidRunAndStartedAgainGetsEveryRecordOnce)
{
    const fs::path file = m_folder.Path() / "w.sqlite3";
    CChild watch({"--simulate=4", "watch", "--json", "--station", "line-W", "--history", file.string()});
    ASSERT_TRUE(watch.Started());
    const auto results = [&watch](std::size_t count) {
        return watch.ReadUntilOut([count](const std::string& out) { return CountLines(out) >= count; },
                                  std::chrono::seconds(60));
    };
    ASSERT_TRUE(results(1)) << watch.Err();
    s_pServer->Stop();
    ASSERT_TRUE(results(3)) << watch.Err();
    ASSERT_TRUE(s_pServer->Start()) << s_pServer->Error();
    ASSERT_TRUE(results(4)) << watch.Err();
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Finish(), 130) << watch.Err();

    EXPECT_EQ(watch.Out().find("\"outcome\":\"success\""), watch.Out().find("\"outcome\""));
    const std::string& err = watch.Err();
    const auto lost = err.find("Record server " + MaskedUrl() + " lost (");
    const auto back = err.find("Record server " + MaskedUrl() + " answers again");
    EXPECT_NE(lost, std::string::npos) << err;
    EXPECT_NE(back, std::string::npos) << err;
    EXPECT_LT(lost, back);
    EXPECT_EQ(err.find("not yet on the record server"), std::string::npos) << err;

    const auto local = LocalRecords({file});
    ASSERT_EQ(local.size(), 4u);
    for (const auto& [id, record] : local) {
        EXPECT_EQ(record.outcome, "success") << id;
    }
    EXPECT_EQ(ServerRecords(), local);
}

// A server down for a whole run: the boards are flashed and recorded, the
// run says how many records wait, and the next run forwards them.
TEST_F(RecordServerProgramTest, RecordsLeftByARunWithoutTheServerGoWithTheNextRun)
{
    const fs::path file = m_folder.Path() / "s.sqlite3";
    s_pServer->Stop();
    CChild alone({"--simulate=2", "update", "--all", "--history", file.string()});
    EXPECT_EQ(alone.Finish(), 0) << alone.Err();
    EXPECT_NE(alone.Err().find("the record server " + MaskedUrl() + " cannot be reached ("),
              std::string::npos)
        << alone.Err();
    EXPECT_NE(alone.Err().find("2 record(s) not yet on the record server " + MaskedUrl() + ": kept in " +
                               file.string()),
              std::string::npos)
        << alone.Err();
    EXPECT_EQ(LocalRecords({file}).size(), 2u);

    ASSERT_TRUE(s_pServer->Start()) << s_pServer->Error();
    CChild next({"--simulate", "update", "--history", file.string()});
    EXPECT_EQ(next.Finish(), 0) << next.Err();
    EXPECT_EQ(next.Err(), "");
    const auto local = LocalRecords({file});
    EXPECT_EQ(local.size(), 3u);
    EXPECT_EQ(ServerRecords(), local);
}

// A board whose record the server refuses (here a constraint of the
// server's): the line goes on, the record is named once and counted, the
// other board's record reaches the server; once the cause is mended,
// history --resend sends it.
TEST_F(RecordServerProgramTest, RecordTheServerRefusesIsSetAsideAndResentOnceMended)
{
    const fs::path file = m_folder.Path() / "s.sqlite3";
    ASSERT_TRUE(CRecordServer::Connect(s_pServer->Url()).server) << "the tables made";
    ASSERT_TRUE(s_pServer->Execute(test::PG_DATABASE, "ALTER TABLE attempts ADD CONSTRAINT known_boards "
                                                      "CHECK (serial_number <> 'KE-SIM-0002')"))
        << s_pServer->Error();

    CChild update({"--simulate=2", "update", "--all", "--history", file.string()});
    EXPECT_EQ(update.Finish(), 0) << update.Err();
    const std::string& out = update.Out();
    const std::string refusal = "Record server " + MaskedUrl() + " refused record ";
    const auto named = out.find(refusal);
    ASSERT_NE(named, std::string::npos) << out;
    EXPECT_EQ(out.find(refusal, named + 1), std::string::npos) << "named once: " << out;
    EXPECT_NE(out.find("known_boards", named), std::string::npos) << "in the server's words: " << out;
    EXPECT_EQ(out.find(" lost ("), std::string::npos) << out;
    EXPECT_NE(update.Err().find("1 record(s) refused by the record server are set aside in " + file.string()),
              std::string::npos)
        << update.Err();
    const auto onServer = ServerRecords();
    ASSERT_EQ(onServer.size(), 1u);
    EXPECT_EQ(onServer.begin()->second.serialNumber, "KE-SIM-0001");

    ASSERT_TRUE(s_pServer->Execute(test::PG_DATABASE, "ALTER TABLE attempts DROP CONSTRAINT known_boards"))
        << s_pServer->Error();
    CChild resend({"history", "--resend", "--history", file.string()});
    EXPECT_EQ(resend.Finish(), 0) << resend.Out() << resend.Err();
    EXPECT_NE(resend.Out().find("1 record(s) set aside queued again"), std::string::npos) << resend.Out();
    EXPECT_NE(resend.Out().find("All on the record server " + MaskedUrl()), std::string::npos)
        << resend.Out();
    EXPECT_EQ(ServerRecords(), LocalRecords({file}));
}

struct StartRefusal {
    const char* name;
    std::string (*url)(int port);
    const char* reason;
    const char* shown;  // how the address is shown, {port} for the port
    // An address that is not one at all is a usage error.
    int status = 7;
};

std::ostream& operator<<(std::ostream& out, const StartRefusal& c)
{
    return out << c.name;
}

class RecordServerStartTest : public RecordServerProgramTest,
                              public ::testing::WithParamInterface<StartRefusal> {};

// An address that cannot work ends the run before any board is touched,
// with status 7 (2 for one that is not an address at all), naming the
// address without its password.
TEST_P(RecordServerStartTest, RefusedAtTheStartWithoutShowingThePassword)
{
    const StartRefusal& c = GetParam();
    UseUrl(c.url(s_pServer->Port()));
    const fs::path file = m_folder.Path() / "r.sqlite3";
    CChild child({"--simulate", "update", "--history", file.string()});
    EXPECT_EQ(child.Finish(), c.status) << child.Err();
    std::string shown = c.shown;
    if (const auto at = shown.find("{port}"); at != std::string::npos) {
        shown.replace(at, 6, std::to_string(s_pServer->Port()));
    }
    EXPECT_NE(child.Err().find(std::string("kestrel-update-cli: the record server cannot be used: ") + shown),
              std::string::npos)
        << child.Err();
    EXPECT_NE(child.Err().find(c.reason), std::string::npos) << child.Err();
    for (const std::string& text : {child.Out(), child.Err()}) {
        EXPECT_EQ(text.find("Hornet-9"), std::string::npos) << text;
    }
    EXPECT_EQ(child.Out(), "") << "no board was touched";
    EXPECT_TRUE(LocalRecords({file}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RecordServerStartTest,
    ::testing::Values(
        StartRefusal{"WrongPassword",
                     [](int port) {
                         return "postgresql://line:Hornet-9@127.0.0.1:" + std::to_string(port) + "/kestrel";
                     },
                     "password authentication failed for user \"line\"",
                     "postgresql://line:****@127.0.0.1:{port}/kestrel: "},
        StartRefusal{"WrongPasswordInKeywords",
                     [](int port) {
                         return "host=127.0.0.1 port=" + std::to_string(port) +
                                " dbname=kestrel user=line password=Hornet-9";
                     },
                     "password authentication failed",
                     "host=127.0.0.1 port={port} dbname=kestrel user=line password=****: "},
        StartRefusal{
            "NoPasswordSaysWhereOneGoes",
            [](int port) { return "postgresql://line@127.0.0.1:" + std::to_string(port) + "/kestrel"; },
            "no password supplied (the password goes in ~/.pgpass, a line",
            "postgresql://line@127.0.0.1:{port}/kestrel"},
        StartRefusal{
            "UnknownHost",
            [](int) { return std::string("postgresql://line:Hornet-9@no-such-host.invalid/kestrel"); },
            "unknown host \"no-such-host.invalid\"", "postgresql://line:****@no-such-host.invalid/kestrel: "},
        // Trying again never mends these either: said at once, not spooled
        // for ever as a server that cannot be reached.
        StartRefusal{"SslmodeBogus",
                     [](int port) {
                         return "postgresql://line:Hornet-9@127.0.0.1:" + std::to_string(port) +
                                "/kestrel?sslmode=bogus";
                     },
                     "sslmode \"bogus\" is none of",
                     "postgresql://line:****@127.0.0.1:{port}/kestrel?sslmode=bogus: "},
        StartRefusal{
            "PortNotANumber",
            [](int) { return std::string("host=127.0.0.1 port=54x2 dbname=kestrel password=Hornet-9"); },
            "the port \"54x2\" is not a port number",
            "host=127.0.0.1 port=54x2 dbname=kestrel password=****: "},
        // Addresses that are not one: never shown, the forms expected said.
        StartRefusal{"MisspeltScheme", [](int) { return std::string("postgressql://line:Hornet-9@host/db"); },
                     "it is not shown", "the address given is not one (expected postgresql://", 2},
        StartRefusal{"OneSlash", [](int) { return std::string("postgresql:/line:Hornet-9@host/db"); },
                     "it is not shown", "the address given is not one", 2},
        StartRefusal{"OtherDatabase", [](int) { return std::string("mysql://line:Hornet-9@host/db"); },
                     "it is not shown", "the address given is not one", 2},
        StartRefusal{"MisspeltKey", [](int) { return std::string("host=h pasword=Hornet-9"); },
                     "it is not shown", "the address given is not one", 2},
        StartRefusal{"KeyInCapitals", [](int) { return std::string("host=h PASSWORD=Hornet-9"); },
                     "it is not shown", "the address given is not one", 2},
        StartRefusal{"DbnameHoldingABadAddress",
                     [](int) { return std::string("dbname='postgresql:/line:Hornet-9@h/db'"); },
                     "it is not shown", "the address given is not one", 2},
        StartRefusal{"PercentEncodedPasswordKey",
                     [](int port) {
                         return "postgresql://line@127.0.0.1:" + std::to_string(port) +
                                "/kestrel?pass%77ord=Hornet-9";
                     },
                     "password authentication failed",
                     "postgresql://line@127.0.0.1:{port}/kestrel?pass%77ord=****: "}),
    [](const ::testing::TestParamInfo<StartRefusal>& tested) { return std::string(tested.param.name); });

// A server that takes the connection and never says a word (the kernel
// completes the handshake for a socket that listens and never accepts): the
// check before the first board gives up within its own bound, even with the
// address's own connect_timeout, the board is updated and its record kept
// for the next run; the end waits no longer than its bound.
TEST(RecordServerSilentTest, AServerThatNeverAnswersHoldsUpNoBoard)
{
    const CUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.IsValid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket interface's own cast
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.Get(), 16), 0);
    socklen_t length = sizeof address;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): as above
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string shown = "postgresql://line:****@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                              "/kestrel?connect_timeout=30";

    CTempFolder folder;
    const fs::path file = folder.Path() / "r.sqlite3";
    CChild child({"--simulate", "update", "--history", file.string(), "--record",
                  "postgresql://line:Hornet-9@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                      "/kestrel?connect_timeout=30"});
    EXPECT_EQ(child.Finish(), 0) << child.Err();
    EXPECT_NE(child.Out().find(": OK: Update and Verify OK!"), std::string::npos) << child.Out();
    EXPECT_NE(child.Err().find("the record server " + shown + " cannot be reached (no answer within 0.5 s)"),
              std::string::npos)
        << child.Err();
    EXPECT_NE(child.Err().find("1 record(s) not yet on the record server " + shown), std::string::npos)
        << child.Err();
    EXPECT_EQ(child.Err().find("Hornet-9"), std::string::npos) << child.Err();
    auto store = CRecordStore::Open(file);
    ASSERT_TRUE(store.Ok()) << store.error;
    const auto records = store.value->Query({}).value;
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].outcome, "success");
}

}  // namespace
}  // namespace kestrel
