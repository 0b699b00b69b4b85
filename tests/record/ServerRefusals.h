#pragma once
// The addresses that cannot work, as each of the record server's links
// must refuse them: what trying again cannot mend fails for good, a server
// that is not there is worth another try, and neither says the password.

#include "PgServer.h"

#include <ostream>
#include <string>
#include <vector>

namespace kestrel::test {

struct RefusalCase {
    const char* name;
    // The address, from the server's port and a password of the case's.
    std::string (*url)(const CPgServer& server);
    bool transient;
    const char* says;  // in the link's words
};

inline std::ostream& operator<<(std::ostream& out, const RefusalCase& c)
{
    return out << c.name;
}

enum class Link { Pq, Odbc };

// The cases of `link`.
inline std::vector<RefusalCase> Refusals(Link link)
{
    struct Row {
        RefusalCase refusal;
        const char* saysOverOdbc;  // none: a case of libpq's alone; `says` alone: of ODBC's alone
        bool pq = true;
    };
    const std::vector<Row> rows = {
        {{"WrongPassword", [](const CPgServer& s) { return s.Url("Hornet-9"); }, false,
          "password authentication failed"},
         "password authentication failed"},
        {{"NoPassword", [](const CPgServer& s) { return s.Url(std::nullopt); }, false, "password"},
         "password"},
        {{"UnknownDatabase",
          [](const CPgServer& s) {
              return std::string("postgresql://line:") + PG_STATION_PASSWORD +
                     "@127.0.0.1:" + std::to_string(s.Port()) + "/nowhere";
          },
          false, "nowhere"},
         "\"nowhere\" does not exist"},
        {{"UnknownHost",
          [](const CPgServer&) {
              return std::string("postgresql://line:Hornet-9@no-such-host.invalid/kestrel");
          },
          false, "unknown host \"no-such-host.invalid\""},
         "could not translate host name \"no-such-host.invalid\""},
        {{"NotAnAddress", [](const CPgServer&) { return std::string("postgresql://line:Hornet-9@[db"); },
          false, "not a PostgreSQL address"},
         nullptr},
        // A port of the test's own that nobody listens on.
        {{"NobodyListening",
          [](const CPgServer&) {
              return std::string("host=127.0.0.1 port=1 dbname=kestrel user=line password=Hornet-9");
          },
          true, "refused"},
         "refused"},
        // ODBC's connection strings: libpq's link takes none.
        {{"ConnectionString",
          [](const CPgServer& s) {
              return "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(s.Port()) +
                     ";Database=kestrel;Uid=line;PWD={Hornet-9}";
          },
          false, "an ODBC connection string is for the Windows build"},
         nullptr},
        {{"WrongPasswordInAConnectionString",
          [](const CPgServer& s) {
              return "odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(s.Port()) +
                     ";Database=kestrel;Uid=line;PWD={Hornet-9;}}x}";
          },
          false, "password authentication failed"},
         "password authentication failed",
         false},
        {{"NoSuchDriver",
          [](const CPgServer&) { return std::string("odbc:Driver={No Such Driver};PWD=Hornet-9"); }, false,
          "No Such Driver"},
         "No Such Driver",
         false},
        {{"NotAConnectionString",
          [](const CPgServer&) { return std::string("odbc:Driver={PostgreSQL Unicode;PWD=Hornet-9"); }, false,
          "not an ODBC connection string"},
         "not an ODBC connection string",
         false},
    };
    std::vector<RefusalCase> cases;
    for (const Row& row : rows) {
        if (link == Link::Pq && row.pq) {
            cases.push_back(row.refusal);
        } else if (link == Link::Odbc && row.saysOverOdbc != nullptr) {
            RefusalCase overOdbc = row.refusal;
            overOdbc.says = row.saysOverOdbc;
            cases.push_back(overOdbc);
        }
    }
    return cases;
}

}  // namespace kestrel::test
