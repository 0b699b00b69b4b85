// The Windows build's ODBC link on Linux, through unixODBC and Debian's
// PostgreSQL driver, against a real server of the test's own: text reaches
// the server as the same UTF-8 and comes back whole, bytes that are not
// UTF-8 are refused before they are sent, and what connecting says when it
// cannot. What the server holds is read with the test's own query.

#include "PgServer.h"
#include "record/RecordServer.h"
#include "record/ServerLink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {
namespace {

using test::CPgServer;
using test::PG_STATION_PASSWORD;

ServerConnection ConnectOverOdbc(const std::string& url)
{
    return CRecordServer::Connect(ConnectOdbcLink(url, SERVER_CONNECT_TIMEOUT, std::nullopt, {}));
}

// The ODBC form of the server's address, with `password`.
std::string OdbcUrl(const CPgServer& server, const std::string& password)
{
    return "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(server.Port()) +
           ";Database=kestrel;Uid=line;PWD={" + password + "}";
}

AttemptRecord Record(const std::string& id, const std::string& serialNumber)
{
    AttemptRecord record;
    record.id = id;
    record.station = "línea-3";
    record.startedAt = "2026-12-15T19:25:08.123Z";
    record.endedAt = "2026-12-15T19:25:11.456Z";
    record.port = "1-1.4";
    record.label = "Steckplatz ü 3";
    record.path = "/dev/hidraw4";
    record.serialNumber = serialNumber;
    record.imageRelease = 0x0130;
    record.outcome = "failed";
    // Longer than the link reads at once, with characters beyond the
    // first plane (a UTF-16 pair each) across the pieces.
    for (int i = 0; i < 300; ++i) {
        record.message += "Ω-𝄞-ошибка ";
    }
    record.failure = "écrit";
    record.programVersion = "0.1.0";
    record.ownerPid = 4242;
    record.ownerStart = "12345";
    return record;
}

class OdbcServerLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pServer = std::make_unique<CPgServer>(); }
    static void TearDownTestSuite() { s_pServer.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_pServer->Error().empty()) << s_pServer->Error();
        ASSERT_TRUE(s_pServer->Start()) << s_pServer->Error();
        ASSERT_TRUE(s_pServer->ForgetStations()) << s_pServer->Error();
    }

    static inline std::unique_ptr<CPgServer> s_pServer;
};

// Text beyond ASCII reaches the server as the station holds it and is read
// back whole; a record whose bytes are not UTF-8 is refused for good, on
// its own, and the one beside it is stored.
TEST_F(OdbcServerLinkTest, TextReachesTheServerAsTheSameUtf8AndBytesThatAreNotAreRefused)
{
    ServerConnection connection = ConnectOverOdbc(s_pServer->Url());
    ASSERT_TRUE(connection.server) << connection.error;
    const AttemptRecord good = Record("good", "KS-Ω-0007");
    const AttemptRecord bad = Record("bad", "KS\xE9"
                                            "007");
    const auto sent = connection.server->Forward({{good, 3}, {bad, 4}});
    ASSERT_TRUE(sent.Ok()) << sent.error;
    ASSERT_EQ(sent.value.refused.size(), 1u);
    EXPECT_EQ(sent.value.refused[0].id, "bad");
    EXPECT_NE(sent.value.refused[0].reason.find("invalid byte sequence for encoding"), std::string::npos)
        << sent.value.refused[0].reason;

    const auto records = s_pServer->Records();
    ASSERT_TRUE(records) << s_pServer->Error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].record, good);
    EXPECT_EQ((*records)[0].revision, 3);

    LinkConnection link = ConnectOdbcLink(s_pServer->Url(), SERVER_CONNECT_TIMEOUT, std::nullopt, {});
    ASSERT_TRUE(link.link) << link.failure.error;
    const std::vector<std::optional<std::string>> id = {std::string("good")};
    const LinkAnswer answer = link.link->Execute(
        "SELECT message, serial_number, product_code FROM attempts WHERE id = " + link.link->Parameter(1),
        id);
    ASSERT_TRUE(answer.Ok()) << answer.error;
    ASSERT_EQ(answer.rows.size(), 1u);
    EXPECT_EQ(answer.rows[0], (std::vector<std::optional<std::string>>{good.message, good.serialNumber, {}}));
}

// A station without the PostgreSQL driver is told what to install, once,
// and not to try again. Run on its own, with ODBCSYSINI naming a folder
// without drivers (unixODBC reads its list of drivers once per process).
TEST(OdbcServerLinkDriverTest, WithoutTheDriverSaysWhatToInstall)
{
    ASSERT_NE(std::getenv("ODBCSYSINI"), nullptr) << "run with ODBCSYSINI naming a folder without drivers";
    const ServerConnection connection = ConnectOverOdbc("postgresql://line:Hornet-9@127.0.0.1:1/kestrel");
    EXPECT_FALSE(connection.server);
    EXPECT_FALSE(connection.transient);
    EXPECT_EQ(
        connection.error,
        "no PostgreSQL ODBC driver is installed (none named \"PostgreSQL Unicode(x64)\" or \"PostgreSQL "
        "Unicode\"): install the 64-bit PostgreSQL ODBC driver, or give the driver in an ODBC connection "
        "string (odbc:Driver={...};...)");
}

struct RefusalCase {
    const char* name;
    std::string (*url)(const CPgServer& server);
    bool transient;
    const char* says;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c)
{
    return out << c.name;
}

class OdbcServerLinkRefusalTest : public OdbcServerLinkTest,
                                  public ::testing::WithParamInterface<RefusalCase> {};

// What trying again cannot mend fails for good; a server that is not there
// is worth another try. Neither says the password.
TEST_P(OdbcServerLinkRefusalTest, SaysWhyAndWhetherToTryAgain)
{
    const RefusalCase& c = GetParam();
    const ServerConnection connection = ConnectOverOdbc(c.url(*s_pServer));
    EXPECT_FALSE(connection.server);
    EXPECT_EQ(connection.transient, c.transient) << connection.error;
    EXPECT_NE(connection.error.find(c.says), std::string::npos) << connection.error;
    EXPECT_EQ(connection.error.find("Hornet-9"), std::string::npos) << connection.error;
    EXPECT_EQ(connection.error.find(PG_STATION_PASSWORD), std::string::npos) << connection.error;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, OdbcServerLinkRefusalTest,
    ::testing::Values(
        RefusalCase{"WrongPassword", [](const CPgServer& s) { return s.Url("Hornet-9"); }, false,
                    "password authentication failed"},
        RefusalCase{"WrongPasswordInAConnectionString",
                    [](const CPgServer& s) { return OdbcUrl(s, "Hornet-9;}}x"); }, false,
                    "password authentication failed"},
        RefusalCase{"UnknownDatabase",
                    [](const CPgServer& s) {
                        return std::string("postgresql://line:") + PG_STATION_PASSWORD +
                               "@127.0.0.1:" + std::to_string(s.Port()) + "/nowhere";
                    },
                    false, "\"nowhere\" does not exist"},
        RefusalCase{"UnknownHost",
                    [](const CPgServer&) {
                        return std::string("postgresql://line:Hornet-9@no-such-host.invalid/kestrel");
                    },
                    false, "no-such-host.invalid"},
        RefusalCase{"NoSuchDriver",
                    [](const CPgServer&) { return std::string("odbc:Driver={No Such Driver};PWD=Hornet-9"); },
                    false, "No Such Driver"},
        RefusalCase{
            "NotAConnectionString",
            [](const CPgServer&) { return std::string("odbc:Driver={PostgreSQL Unicode;PWD=Hornet-9"); },
            false, "not an ODBC connection string"},
        // A port of the test's own that nobody listens on.
        RefusalCase{"NobodyListening",
                    [](const CPgServer&) {
                        return std::string(
                            "host=127.0.0.1 port=1 dbname=kestrel user=line password=Hornet-9");
                    },
                    true, "refused"}),
    [](const ::testing::TestParamInfo<RefusalCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel
