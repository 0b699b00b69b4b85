#pragma once
// Tests against a real PostgreSQL server of their own (PgServer.h): one for
// the whole test program, since starting one takes seconds, and a server
// that has never seen a station at the start of each test.

#include "PgServer.h"

#include "record/RecordServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace kestrel::test {

class CPgServerTest : public ::testing::Test {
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

// A connection that failed as expected: for good or worth another try, in
// the words expected, and with neither the address's password `secret` nor
// the station's real one.
inline void ExpectRefusal(const ServerConnection& connection, bool transient, std::string_view says,
                          std::string_view secret)
{
    EXPECT_FALSE(connection.server);
    EXPECT_EQ(connection.transient, transient) << connection.error;
    EXPECT_NE(connection.error.find(says), std::string::npos) << connection.error;
    EXPECT_EQ(connection.error.find(secret), std::string::npos) << connection.error;
    EXPECT_EQ(connection.error.find(PG_STATION_PASSWORD), std::string::npos) << connection.error;
}

}  // namespace kestrel::test
