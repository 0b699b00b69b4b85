#pragma once
// A test of the command line against a real PostgreSQL server of its own
// (PgServer.h), started once for the whole test program, forgetting every
// station before each test: the address for the children, and the records
// as the stations' stores and the server hold them, read with the test's
// own queries.

#include "PgServer.h"
#include "TempFolder.h"

#include "record/RecordStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::test {

class CServerProgramFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pServer = std::make_unique<CPgServer>(); }
    static void TearDownTestSuite() { s_pServer.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_pServer->Error().empty()) << s_pServer->Error();
        ASSERT_TRUE(s_pServer->Start()) << s_pServer->Error();
        ASSERT_TRUE(s_pServer->ForgetStations()) << s_pServer->Error();
        UseUrl(s_pServer->Url());
    }
    void TearDown() override { ::unsetenv("KESTREL_RECORD_URL"); }

    // The children inherit the test's environment.
    static void UseUrl(const std::string& url) { ::setenv("KESTREL_RECORD_URL", url.c_str(), 1); }

    std::string MaskedUrl() const
    {
        return "postgresql://line:****@127.0.0.1:" + std::to_string(s_pServer->Port()) + "/kestrel";
    }

    // Every record of the stations' stores, by id.
    std::map<std::string, AttemptRecord> LocalRecords(const std::vector<std::filesystem::path>& files)
    {
        std::map<std::string, AttemptRecord> byId;
        for (const std::filesystem::path& file : files) {
            auto store = CRecordStore::Open(file);
            EXPECT_TRUE(store.Ok()) << store.error;
            if (!store.Ok()) {
                continue;
            }
            for (const AttemptRecord& record : store.value->Query({}).value) {
                EXPECT_TRUE(byId.emplace(record.id, record).second) << record.id;
            }
        }
        return byId;
    }
    std::map<std::string, AttemptRecord> ServerRecords()
    {
        std::map<std::string, AttemptRecord> byId;
        const auto records = s_pServer->Records();
        EXPECT_TRUE(records) << s_pServer->Error();
        for (const SpooledRecord& spooled : records.value_or(std::vector<SpooledRecord>{})) {
            EXPECT_TRUE(byId.emplace(spooled.record.id, spooled.record).second) << spooled.record.id;
        }
        return byId;
    }

    CTempFolder m_folder;
    // One for the whole program: starting one takes seconds.
    static inline std::unique_ptr<CPgServer> s_pServer;
};

}  // namespace kestrel::test
