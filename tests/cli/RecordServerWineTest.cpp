// The Windows command line under wine forwarding its records over ODBC to a
// real PostgreSQL server the test starts: wine's odbc32 hands the calls to
// the host's unixODBC and its PostgreSQL driver. Each record reaches the
// server once and in the order it was written (a trigger of the test's own
// logs every row the server stores), a revision sent again is stored once,
// a server stopped mid-run and started again gets what waited, and a wrong
// password is one message, the password masked. A program of the Linux
// build, run from the Windows build's tests: KESTREL_WINE names wine and
// KESTREL_WINDOWS_CLI the program under test.

#include "ChildProcess.h"
#include "ServerProgramFixture.h"

#include "record/RecordServer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using test::CChildProcess;
namespace fs = std::filesystem;

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The Windows program's lines without their CR.
std::string Lines(std::string text)
{
    std::erase(text, '\r');
    return text;
}

std::size_t CountLines(const std::string& text)
{
    return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

// The program under wine, as a Windows station runs it.
class CWineCli : public CChildProcess {
public:
    explicit CWineCli(std::vector<std::string> args)
        : CChildProcess(Environment("KESTREL_WINE"), WithProgram(std::move(args)))
    {
    }

private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args)
    {
        args.insert(args.begin(), Environment("KESTREL_WINDOWS_CLI"));
        return args;
    }
};

// A Linux path as the program sees it, on wine's drive for the root.
std::string WindowsPath(const fs::path& path)
{
    std::string windows = "Z:" + path.string();
    std::ranges::replace(windows, '/', '\\');
    return windows;
}

class RecordServerWineTest : public test::CServerProgramFixture {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Environment("KESTREL_WINE").empty()) << "KESTREL_WINE names wine";
        ASSERT_FALSE(Environment("KESTREL_WINDOWS_CLI").empty()) << "KESTREL_WINDOWS_CLI names the program";
        CServerProgramFixture::SetUp();
    }

    // Every row the server stores from now on, in the order it stores them.
    void LogArrivals()
    {
        const ServerConnection tables = CRecordServer::Connect(s_pServer->Url());
        ASSERT_TRUE(tables.server) << tables.error;
        ASSERT_TRUE(s_pServer->Execute(
            test::PG_DATABASE,
            "CREATE TABLE arrivals (seq SERIAL PRIMARY KEY, id TEXT NOT NULL, revision BIGINT NOT NULL); "
            "CREATE FUNCTION arrived() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
            "INSERT INTO arrivals (id, revision) VALUES (NEW.id, NEW.revision); RETURN NULL; END $$; "
            "CREATE TRIGGER arrived AFTER INSERT OR UPDATE ON attempts FOR EACH ROW EXECUTE FUNCTION "
            "arrived()"))
            << s_pServer->Error();
    }
    // The revisions the server stored, in its order.
    std::vector<long long> Arrivals()
    {
        std::vector<long long> revisions;
        const test::PgConnection conn = s_pServer->Admin();
        const test::PgResult result(PQexec(conn.get(), "SELECT revision FROM arrivals ORDER BY seq"));
        EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(result.get());
        revisions.reserve(static_cast<std::size_t>(PQntuples(result.get())));
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            revisions.push_back(std::stoll(PQgetvalue(result.get(), row, 0)));
        }
        return revisions;
    }
    void OnStore(const char* sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close_v2(db);
    }

    fs::path m_file = m_folder.Path() / "station.sqlite3";
};

// Three boards at once, then every record sent again as if the station had
// never noted the server's answer: the server holds each record once, as
// the station does, each revision stored once and in the station's order,
// and the copies sent again change nothing. The second run gives the
// address as an ODBC connection string.
TEST_F(RecordServerWineTest, EachRecordOnceInOrderAndACopySentAgainChangesNothing)
{
    LogArrivals();
    CWineCli update(
        {"--simulate=3", "update", "--all", "--station", "line-W", "--history", WindowsPath(m_file)});
    EXPECT_EQ(update.Finish(), 0) << update.Err();
    EXPECT_EQ(Lines(update.Err()), "");
    const auto local = LocalRecords({m_file});
    ASSERT_EQ(local.size(), 3u);
    EXPECT_EQ(ServerRecords(), local);
    const std::vector<long long> arrived = Arrivals();
    EXPECT_GE(arrived.size(), 3u);
    EXPECT_TRUE(std::ranges::adjacent_find(arrived, std::greater_equal<>()) == arrived.end())
        << "each revision once, oldest first";

    OnStore("UPDATE attempts SET forwarded_seq = 0");
    UseUrl("odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(s_pServer->Port()) +
           ";Database=kestrel;Uid=line;Pwd={" + test::PG_STATION_PASSWORD + "}");
    CWineCli again({"history", "--resend", "--history", WindowsPath(m_file)});
    EXPECT_EQ(again.Finish(), 0) << again.Err();
    EXPECT_NE(Lines(again.Out())
                  .find("All on the record server odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;"
                        "Port=" +
                        std::to_string(s_pServer->Port()) + ";Database=kestrel;Uid=line;Pwd=****\n"),
              std::string::npos)
        << again.Out();
    EXPECT_EQ(ServerRecords(), local);
    EXPECT_EQ(Arrivals(), arrived) << "nothing stored again";
}

// The server stopped while watch runs, and started again: the run goes on,
// says once that the server went and once that it came back, and in the end
// the server holds every record once, complete.
TEST_F(RecordServerWineTest, ServerStoppedMidRunAndStartedAgainGetsEveryRecordOnce)
{
    CWineCli watch(
        {"--simulate=3", "watch", "--json", "--station", "line-W", "--history", WindowsPath(m_file)});
    ASSERT_TRUE(watch.Started());
    const auto results = [&watch](std::size_t count) {
        return watch.ReadUntilOut([count](const std::string& out) { return CountLines(out) >= count; },
                                  std::chrono::seconds(60));
    };
    ASSERT_TRUE(results(1)) << watch.Err();
    s_pServer->Stop();
    ASSERT_TRUE(results(2)) << watch.Err();
    ASSERT_TRUE(s_pServer->Start()) << s_pServer->Error();
    ASSERT_TRUE(results(3)) << watch.Err();
    // Ctrl+C's stand-in: the program ends as it does at the end of a shift.
    watch.Signal(SIGINT);
    watch.Finish();

    const std::string err = Lines(watch.Err());
    const std::string lost = "Record server " + MaskedUrl() + " lost (";
    const std::string back = "Record server " + MaskedUrl() + " answers again";
    const auto count = [&err](const std::string& words) {
        std::size_t found = 0;
        for (std::size_t at = err.find(words); at != std::string::npos; at = err.find(words, at + 1)) {
            ++found;
        }
        return found;
    };
    EXPECT_EQ(count("Record server "), 2u) << err;
    EXPECT_EQ(count(lost), 1u) << err;
    EXPECT_LT(err.find(lost), err.find(back)) << err;
    EXPECT_NE(err.find(back), std::string::npos) << err;
    EXPECT_EQ(err.find("not yet on the record server"), std::string::npos) << err;

    const auto local = LocalRecords({m_file});
    ASSERT_EQ(local.size(), 3u);
    for (const auto& [id, record] : local) {
        EXPECT_EQ(record.outcome, "success") << id;
    }
    EXPECT_EQ(ServerRecords(), local);
}

struct PasswordCase {
    const char* name;
    std::string (*url)(int port);
    const char* shown;  // {port} for the port
};

std::ostream& operator<<(std::ostream& out, const PasswordCase& c)
{
    return out << c.name;
}

class RecordServerWinePasswordTest : public RecordServerWineTest,
                                     public ::testing::WithParamInterface<PasswordCase> {};

// A wrong password ends the run before any board is touched, with one line
// that says so, the address shown without the password.
TEST_P(RecordServerWinePasswordTest, WrongPasswordIsOneMessageWithThePasswordMasked)
{
    const PasswordCase& c = GetParam();
    const std::string port = std::to_string(s_pServer->Port());
    UseUrl(c.url(s_pServer->Port()));
    CWineCli update({"--simulate", "update", "--history", WindowsPath(m_file)});
    EXPECT_EQ(update.Finish(), 7) << update.Err();
    std::string shown = c.shown;
    shown.replace(shown.find("{port}"), 6, port);
    EXPECT_EQ(Lines(update.Err()), "kestrel-update-cli: the record server cannot be used: " + shown +
                                       ": connection to server at \"127.0.0.1\", port " + port +
                                       " failed: FATAL: password authentication failed for user \"line\"\n");
    EXPECT_EQ(update.Out(), "") << "no board was touched";
    EXPECT_TRUE(LocalRecords({m_file}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RecordServerWinePasswordTest,
    ::testing::Values(
        PasswordCase{"Url",
                     [](int port) {
                         return "postgresql://line:Hornet-9@127.0.0.1:" + std::to_string(port) + "/kestrel";
                     },
                     "postgresql://line:****@127.0.0.1:{port}/kestrel"},
        PasswordCase{
            "OdbcConnectionString",
            [](int port) {
                return "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port) +
                       ";Database=kestrel;Uid=line;PWD={Hornet-9;x}";
            },
            "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port={port};Database=kestrel;Uid=line;"
            "PWD=****"}),
    [](const ::testing::TestParamInfo<PasswordCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel
