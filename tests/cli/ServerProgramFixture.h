#pragma once
// A test of the command line against a real PostgreSQL server of its own
// (PgServerTest.h): the address for the children, and the records as the
// stations' stores and the server hold them, read with the test's own
// queries.

#include "PgServerTest.h"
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

class CServerProgramFixture : public CPgServerTest {
protected:
    void SetUp() override
    {
        CPgServerTest::SetUp();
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
};

}  // namespace kestrel::test
