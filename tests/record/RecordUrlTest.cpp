// The record server's address as the station shows it: every password in
// it masked, in both of libpq's forms, and nothing else changed.

#include "record/RecordUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

struct MaskCase {
    const char* name;
    const char* url;
    const char* shown;
};

std::ostream& operator<<(std::ostream& out, const MaskCase& c)
{
    return out << c.name;
}

class RecordUrlMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RecordUrlMaskTest, ShowsTheAddressWithoutItsPassword)
{
    const MaskCase& c = GetParam();
    EXPECT_EQ(MaskRecordUrl(c.url), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RecordUrlMaskTest,
    ::testing::Values(
        MaskCase{"UserAndPassword", "postgresql://line:secret@db/kestrel",
                 "postgresql://line:****@db/kestrel"},
        MaskCase{"ShortScheme", "postgres://line:secret@db:5433/kestrel",
                 "postgres://line:****@db:5433/kestrel"},
        MaskCase{"SchemeInCapitals", "PostgreSQL://line:secret@db/kestrel",
                 "PostgreSQL://line:****@db/kestrel"},
        MaskCase{"NoPassword", "postgresql://line@db/kestrel", "postgresql://line@db/kestrel"},
        MaskCase{"NoUser", "postgresql://db/kestrel?sslmode=require",
                 "postgresql://db/kestrel?sslmode=require"},
        MaskCase{"EmptyPassword", "postgresql://line:@db/kestrel", "postgresql://line:****@db/kestrel"},
        MaskCase{"PasswordWithAtSlashAndQuestion", "postgresql://line:a@b/c?d@db/kestrel",
                 "postgresql://line:****@db/kestrel"},
        MaskCase{"PasswordInQuery", "postgresql://db/kestrel?user=line&password=secret&sslmode=require",
                 "postgresql://db/kestrel?user=line&password=****&sslmode=require"},
        MaskCase{"BothPasswords", "postgresql://line:one@db/kestrel?password=two#x",
                 "postgresql://line:****@db/kestrel?password=****#x"},
        MaskCase{"SeveralHosts", "postgresql://line:secret@db1:5432,db2:5432/kestrel",
                 "postgresql://line:****@db1:5432,db2:5432/kestrel"},
        MaskCase{"Keywords", "host=db dbname=kestrel user=line password=secret",
                 "host=db dbname=kestrel user=line password=****"},
        MaskCase{"KeywordsSpacedAndQuoted", "host=db password = 'se cr\\'et' user=line",
                 "host=db password = **** user=line"},
        MaskCase{"KeywordsWithoutPassword", "host=db dbname=kestrel", "host=db dbname=kestrel"}),
    [](const ::testing::TestParamInfo<MaskCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel
