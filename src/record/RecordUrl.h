#pragma once
// The address of the record server as the station is given it: a
// PostgreSQL URL ("postgresql://line:secret@db/kestrel") or libpq's
// key=value form ("host=db dbname=kestrel user=line password=secret").
// Every place that shows it shows MaskRecordUrl's form, never the password.

#include <string>
#include <string_view>

namespace kestrel {

// The address with every password in it replaced by "****": the one after
// the user in a URL, a "password=" query parameter, a password= key.
std::string MaskRecordUrl(std::string_view url);

}  // namespace kestrel
