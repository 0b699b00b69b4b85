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
    std::string shown;
    bool form = true;  // IsRecordUrlForm
};

const std::string NOT_SHOWN =
    std::string("(an address that is not one, not shown; expected ") + RECORD_URL_FORMS + ")";

std::ostream& operator<<(std::ostream& out, const MaskCase& c)
{
    return out << c.name;
}

class RecordUrlMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RecordUrlMaskTest, ShowsTheAddressWithoutItsPassword)
{
    const MaskCase& c = GetParam();
    EXPECT_EQ(MaskRecordUrl(c.url), c.shown);
    EXPECT_EQ(IsRecordUrlForm(c.url), c.form);
    for (const char* secret : {"secret", "PW"}) {
        EXPECT_EQ(MaskRecordUrl(c.url).find(secret), std::string::npos) << secret;
    }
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
        MaskCase{"KeywordsWithoutPassword", "host=db dbname=kestrel", "host=db dbname=kestrel"},
        // Addresses that are not one are never shown: where the password is
        // in them cannot be told.
        MaskCase{"MisspeltScheme", "postgressql://line:PW@host/db", NOT_SHOWN, false},
        MaskCase{"OneSlash", "postgresql:/line:PW@host/db?sslmode=require", NOT_SHOWN, false},
        MaskCase{"OtherDatabase", "mysql://line:PW@host/db", NOT_SHOWN, false},
        MaskCase{"MisspeltKey", "host=h pasword=PW", NOT_SHOWN, false},
        MaskCase{"KeyInCapitals", "host=h PASSWORD=PW", NOT_SHOWN, false},
        MaskCase{"QueryKeyInCapitals", "postgresql://h/db?PASSWORD=PW", NOT_SHOWN, false},
        MaskCase{"UnclosedQuote", "host=h password='PW", NOT_SHOWN, false},
        MaskCase{"WordWithoutValue", "host=h PW", NOT_SHOWN, false},
        // Keys as libpq reads them: percent-decoded in a URL; a dbname that
        // is an address is one.
        MaskCase{"PercentEncodedKey", "postgresql://h/db?pass%77ord=PW", "postgresql://h/db?pass%77ord=****"},
        MaskCase{"SslPassword", "host=h sslpassword=PW sslkey=/k", "host=h sslpassword=**** sslkey=/k"},
        MaskCase{"DbnameThatIsAUrl", "dbname='postgresql://line:PW@host/db'",
                 "dbname='postgresql://line:****@host/db'"},
        MaskCase{"DbnameThatIsKeywords", "dbname='host=h password=PW'", "dbname='host=h password=****'"},
        MaskCase{"DbnameInQueryThatIsAUrl", "postgresql://h/?dbname=postgresql%3A%2F%2Fu%3APW%40h%2Fd",
                 "postgresql://h/?dbname=postgresql://u:****@h/d"},
        MaskCase{"DbnameThatIsNoAddress", "dbname='host=h pasword=PW'", NOT_SHOWN, false},
        MaskCase{"DbnameThatIsAMistypedUrl", "dbname='postgresql:/line:PW@h/db'", NOT_SHOWN, false},
        MaskCase{"PlainDbname", "host=h dbname='kestrel line'", "host=h dbname='kestrel line'"}),
    [](const ::testing::TestParamInfo<MaskCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel
