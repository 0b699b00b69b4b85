// The Windows build's ODBC link on Linux, through unixODBC and Debian's
// PostgreSQL driver, against a real server of the test's own: text reaches
// the server as the same UTF-8 and comes back whole, bytes that are not
// UTF-8 are refused before they are sent, and what connecting says when it
// cannot. What the server holds is read with the test's own query.

#include "PgServerTest.h"
#include "ServerRefusals.h"
#include "record/RecordServer.h"
#include "record/ServerLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

class OdbcServerLinkTest : public test::CPgServerTest {};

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

// The line's history read over ODBC as over libpq: across batches of the
// cursor, text whole, the filters passed as the driver's parameters.
TEST_F(OdbcServerLinkTest, HistoryReadsEveryRecordAcrossBatchesWithItsFilters)
{
    ServerConnection connection = ConnectOverOdbc(s_pServer->Url());
    ASSERT_TRUE(connection.server) << connection.error;
    std::vector<SpooledRecord> sent;
    for (int i = 0; i < 1'234; ++i) {
        AttemptRecord record = Record("r" + std::to_string(10'000 + i), i % 2 == 0 ? "KS-Ω-even" : "KS-odd");
        record.message = "Ω-𝄞 " + std::to_string(i);
        char startedAt[32];
        std::snprintf(startedAt, sizeof startedAt, "2026-12-15T10:%02d:%02d.000Z", i / 60 % 60, i % 60);
        record.startedAt = startedAt;
        sent.push_back({record, 1});
    }
    for (std::size_t at = 0; at < sent.size(); at += 400) {
        const std::vector<SpooledRecord> part(
            sent.begin() + static_cast<std::ptrdiff_t>(at),
            sent.begin() + static_cast<std::ptrdiff_t>(std::min(at + 400, sent.size())));
        ASSERT_TRUE(connection.server->Forward(part).Ok());
    }
    const ServerConnection reader = CRecordServer::ConnectToRead(
        ConnectOdbcLink(s_pServer->Url(), SERVER_CONNECT_TIMEOUT, std::nullopt, {}));
    ASSERT_TRUE(reader.server) << reader.error;
    std::vector<AttemptRecord> all;
    const auto read =
        reader.server->ForEach({}, [&all](const AttemptRecord& record) { all.push_back(record); });
    ASSERT_TRUE(read.Ok()) << read.error;
    ASSERT_EQ(all.size(), sent.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], sent[i].record) << i;
    }
    HistoryFilter filter;
    filter.serialNumber = "KS-Ω-even";
    filter.since = "2026-12-15T10:10:00.000Z";
    std::size_t even = 0;
    const auto filtered = reader.server->ForEach(filter, [&even](const AttemptRecord& record) {
        even +=
            record.serialNumber == "KS-Ω-even" && record.startedAt >= "2026-12-15T10:10:00.000Z" ? 1U : 0U;
    });
    ASSERT_TRUE(filtered.Ok()) << filtered.error;
    EXPECT_EQ(filtered.value, (sent.size() - 600) / 2);
    EXPECT_EQ(even, filtered.value);
    EXPECT_TRUE(reader.server->HasAttempts().value);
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

class OdbcServerLinkRefusalTest : public OdbcServerLinkTest,
                                  public ::testing::WithParamInterface<test::RefusalCase> {};

// What trying again cannot mend fails for good; a server that is not there
// is worth another try. Neither says the password.
TEST_P(OdbcServerLinkRefusalTest, SaysWhyAndWhetherToTryAgain)
{
    const test::RefusalCase& c = GetParam();
    test::ExpectRefusal(ConnectOverOdbc(c.url(*s_pServer)), c.transient, c.says, "Hornet-9");
}

INSTANTIATE_TEST_SUITE_P(Refusals, OdbcServerLinkRefusalTest,
                         ::testing::ValuesIn(test::Refusals(test::Link::Odbc)),
                         [](const ::testing::TestParamInfo<test::RefusalCase>& tested) {
                             return std::string(tested.param.name);
                         });

}  // namespace
}  // namespace kestrel
