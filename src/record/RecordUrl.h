#pragma once
// The address of the record server as the station is given it: a
// PostgreSQL URL ("postgresql://line:secret@db/kestrel") or libpq's
// key=value form ("host=db dbname=kestrel user=line password=secret").
// Every place that shows it shows MaskRecordUrl's form, never the password;
// an address in neither form is never shown at all, since where its
// password is cannot be told.

#include <string>
#include <string_view>

namespace kestrel {

// The two forms, as a person is told them.
inline constexpr const char* RECORD_URL_FORMS = "postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, or "
                                                "libpq's key=value pairs (host=HOST dbname=DATABASE)";

// Whether `url` has one of the two forms with only keys libpq knows: a
// misspelt scheme or key ("postgressql://", "pasword=") is where a password
// would otherwise be shown in clear.
bool IsRecordUrlForm(std::string_view url);

// The address with every password in it replaced by "****": the one after
// the user in a URL, and the value of every password key (matched after
// percent-decoding and case-folding), also inside a dbname that is itself
// an address. An address in neither form is replaced whole by a text that
// says which forms were expected.
std::string MaskRecordUrl(std::string_view url);

}  // namespace kestrel
