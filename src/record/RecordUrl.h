#pragma once
// The address of the record server as the station is given it: a
// PostgreSQL URL ("postgresql://line:secret@db/kestrel"), libpq's
// key=value form ("host=db dbname=kestrel user=line password=secret"), or,
// for the Windows build, which reaches the server through ODBC, an ODBC
// connection string after "odbc:" ("odbc:DSN=line;Uid=line;Pwd=secret").
// Every place that shows it shows MaskRecordUrl's form, never the password;
// an address in none of the forms is never shown at all, since where its
// password is cannot be told.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The forms, as a person is told them.
#ifdef _WIN32
inline constexpr const char* RECORD_URL_FORMS = "postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, "
                                                "libpq's key=value pairs (host=HOST dbname=DATABASE), or "
                                                "odbc:ODBC-CONNECTION-STRING";
#else
inline constexpr const char* RECORD_URL_FORMS = "postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, or "
                                                "libpq's key=value pairs (host=HOST dbname=DATABASE)";
#endif

// What starts an ODBC connection string given as the address: neither a
// URL's scheme nor a path (a drive is one letter), nor a libpq key.
inline constexpr std::string_view ODBC_ADDRESS_PREFIX = "odbc:";

struct AddressSetting {
    std::string key;
    std::string value;
    bool operator==(const AddressSetting&) const = default;
};

// The settings of an address in libpq's forms, each under libpq's key
// (a URL's user, password, hosts, ports and database as user, password,
// host, port and dbname), values decoded, in the order written; a dbname
// that is itself an address as that address's settings. None for an ODBC
// connection string and for what is in no form.
std::optional<std::vector<AddressSetting>> RecordUrlSettings(std::string_view url);

// The attributes of an ODBC connection string (the text after
// ODBC_ADDRESS_PREFIX): keys as written, values without their braces. None
// when it is not one.
std::optional<std::vector<AddressSetting>> OdbcAttributes(std::string_view connectionString);

// Whether `url` has one of the two forms with only keys libpq knows: a
// misspelt scheme or key ("postgressql://", "pasword=") is where a password
// would otherwise be shown in clear.
bool IsRecordUrlForm(std::string_view url);

// The address with every password in it replaced by "****": the one after
// the user in a URL, and the value of every password key (matched after
// percent-decoding and case-folding), also inside a dbname that is itself
// an address. An ODBC connection string shows only the values of the keys
// that name the driver, the server, its port, the database, the user and
// sslmode: a driver takes keys of its own, and a misspelt password key is
// one of them. An address in no form is replaced whole by a text that says
// which forms were expected.
std::string MaskRecordUrl(std::string_view url);

}  // namespace kestrel
