// The record server's address as the station shows it: every password in
// it masked, in both of libpq's forms, and nothing else changed.

#include "record/RecordUrl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// A setting as a failed comparison shows it.
void PrintTo(const AddressSetting& setting, std::ostream* out)
{
    *out << setting.key << "=" << setting.value;
}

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
        MaskCase{"PlainDbname", "host=h dbname='kestrel line'", "host=h dbname='kestrel line'"},
        // An ODBC connection string shows only what names the driver, the
        // server, the database and the user: a driver's own keys may hold
        // anything, a misspelt password among them.
        MaskCase{
            "OdbcConnectionString",
            "odbc:Driver={PostgreSQL Unicode(x64)};Server=db;Port=5432;Database=kestrel;Uid=line;Pwd=secret",
            "odbc:Driver={PostgreSQL Unicode(x64)};Server=db;Port=5432;Database=kestrel;Uid=line;Pwd=****"},
        MaskCase{"OdbcBracedPasswordWithSeparators", "ODBC:DSN=line; Pwd = {se;c}}r=et};Uid=line;",
                 "ODBC:DSN=line; Pwd = ****;Uid=line;"},
        MaskCase{"OdbcOtherKeysMasked", "odbc:DSN=line;Pasword=secret;pqopt={password=PW}",
                 "odbc:DSN=line;Pasword=****;pqopt=****"},
        MaskCase{"OdbcUnclosedBrace", "odbc:DSN=line;Pwd={secret", NOT_SHOWN, false},
        MaskCase{"OdbcWordWithoutValue", "odbc:DSN=line;secret", NOT_SHOWN, false},
        MaskCase{"OdbcTextAfterBrace", "odbc:DSN=line;Pwd={se}cret", NOT_SHOWN, false},
        MaskCase{"OdbcEmpty", "odbc:", NOT_SHOWN, false},
        MaskCase{"OdbcInsideDbname", "dbname='odbc:DSN=x;Pwd=PW'", NOT_SHOWN, false}),
    [](const ::testing::TestParamInfo<MaskCase>& tested) { return std::string(tested.param.name); });

struct SettingsCase {
    const char* name;
    const char* url;
    std::optional<std::vector<AddressSetting>> settings;
};

std::ostream& operator<<(std::ostream& out, const SettingsCase& c)
{
    return out << c.name;
}

class RecordUrlSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// The address as libpq would read it, for a link that is not libpq.
TEST_P(RecordUrlSettingsTest, ReadsTheAddressAsLibpqDoes)
{
    const SettingsCase& c = GetParam();
    const auto settings = RecordUrlSettings(c.url);
    ASSERT_EQ(settings.has_value(), c.settings.has_value());
    if (settings) {
        EXPECT_EQ(*settings, *c.settings);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RecordUrlSettingsTest,
    ::testing::Values(
        SettingsCase{"Url",
                     "postgresql://line:p%40ss:w@db:5433/kestrel?sslmode=require&application_name=st%203",
                     std::vector<AddressSetting>{{"user", "line"},
                                                 {"password", "p@ss:w"},
                                                 {"host", "db"},
                                                 {"port", "5433"},
                                                 {"dbname", "kestrel"},
                                                 {"sslmode", "require"},
                                                 {"application_name", "st 3"}}},
        SettingsCase{
            "SeveralHostsOneIpv6", "postgres://[::1]:5432,db2/kestrel",
            std::vector<AddressSetting>{{"host", "::1,db2"}, {"port", "5432,"}, {"dbname", "kestrel"}}},
        SettingsCase{"NoUserNoDatabase", "postgresql://db", std::vector<AddressSetting>{{"host", "db"}}},
        SettingsCase{
            "Keywords", "host=db dbname='kestrel line' password='a\\'b c'",
            std::vector<AddressSetting>{{"host", "db"}, {"dbname", "kestrel line"}, {"password", "a'b c"}}},
        SettingsCase{
            "DbnameThatIsAUrl", "dbname='postgresql://u:PW@h/d' sslmode=disable",
            std::vector<AddressSetting>{
                {"user", "u"}, {"password", "PW"}, {"host", "h"}, {"dbname", "d"}, {"sslmode", "disable"}}},
        SettingsCase{"OdbcIsNotLibpqs", "odbc:DSN=line", std::nullopt},
        SettingsCase{"NotAnAddress", "mysql://line:PW@host/db", std::nullopt}),
    [](const ::testing::TestParamInfo<SettingsCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kestrel
