#pragma once
// A real PostgreSQL server of the test's own: a new cluster in a temporary
// folder, run as an unprivileged user (nobody when the test runs as root),
// listening on 127.0.0.1 at a free port with password (SCRAM) logins only,
// and stopped when the object goes, or with the test's thread if the test
// is killed. Its database `kestrel` belongs to the station's user `line`.
// Passwords go to initdb in a file and to the server over the connection,
// never on a command line. Linux only.
//
// Debian's server (package postgresql) is looked for in
// /usr/lib/postgresql/<version>/bin, or $KESTREL_PG_BIN.

#include "ChildProcess.h"
#include "TempFolder.h"

#include "record/AttemptRecord.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrel::test {

inline constexpr const char* PG_STATION_USER = "line";
inline constexpr const char* PG_STATION_PASSWORD = "Wren-7!quartz";
inline constexpr const char* PG_DATABASE = "kestrel";
inline constexpr std::chrono::seconds PG_READY_LIMIT{60};

struct PgConnFinisher {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnFinisher>;
struct PgResultClearer {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

class CPgServer {
public:
    CPgServer()
    {
        m_bin = ServerBin();
        if (m_bin.empty()) {
            m_strError = "no PostgreSQL server: install Debian's postgresql (scripts/install-deps.sh --test)";
            return;
        }
        if (::geteuid() == 0) {
            // The server refuses to run as root.
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr) {
                m_strError = "no user nobody to run the server as";
                return;
            }
            m_runAs = RunAs{nobody->pw_uid, nobody->pw_gid};
            if (::chown(m_folder.Path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                m_strError = "cannot give the server's folder to nobody";
                return;
            }
        }
        m_nPort = FreePort();
        const std::filesystem::path passwordFile = m_folder.Path() / "admin-password";
        std::ofstream(passwordFile) << m_strAdminPassword << '\n';
        if (m_runAs && ::chown(passwordFile.c_str(), m_runAs->uid, m_runAs->gid) != 0) {
            m_strError = "cannot give the password file to nobody";
            return;
        }
        CChildProcess initdb((m_bin / "initdb").string(),
                             {"-D", DataDir().string(), "-U", "kestrel_admin",
                              "--pwfile=" + passwordFile.string(), "-A", "scram-sha-256", "-E", "UTF8",
                              "--locale=C", "-N"},
                             m_runAs);
        if (initdb.Finish(std::chrono::seconds(120)) != 0) {
            m_strError = "initdb failed: " + initdb.Out() + initdb.Err();
            return;
        }
        std::filesystem::remove(passwordFile);
        if (!Start()) {
            return;
        }
        const std::string setUp = std::string("CREATE ROLE ") + PG_STATION_USER + " LOGIN PASSWORD '" +
                                  PG_STATION_PASSWORD + "'; CREATE DATABASE " + PG_DATABASE + " OWNER " +
                                  PG_STATION_USER;
        // CREATE DATABASE cannot run inside the transaction a multi-statement
        // string is.
        const auto split = setUp.find("; ");
        if (!Execute("postgres", setUp.substr(0, split)) || !Execute("postgres", setUp.substr(split + 2))) {
            m_strError = "cannot create the station's user and database: " + m_strError;
        }
    }
    ~CPgServer() { Stop(); }
    CPgServer(const CPgServer&) = delete;
    CPgServer& operator=(const CPgServer&) = delete;

    // Empty while the server is usable.
    const std::string& Error() const noexcept { return m_strError; }
    int Port() const noexcept { return m_nPort; }

    // The station's address, with `password` (none: without one).
    std::string Url(std::optional<std::string> password = std::string(PG_STATION_PASSWORD)) const
    {
        return std::string("postgresql://") + PG_STATION_USER + (password ? ":" + *password : "") +
               "@127.0.0.1:" + std::to_string(m_nPort) + "/" + PG_DATABASE;
    }

    // Starts the cluster (again, on the same port) and waits until it takes
    // connections.
    bool Start()
    {
        if (m_pServer) {
            return true;
        }
        m_pServer = std::make_unique<CChildProcess>(
            (m_bin / "postgres").string(),
            std::vector<std::string>{"-D", DataDir().string(), "-p", std::to_string(m_nPort), "-c",
                                     "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c",
                                     "logging_collector=on", "-c", "log_directory=log", "-c", "fsync=off",
                                     "-c", "full_page_writes=off"},
            m_runAs, SIGQUIT);
        const auto giveUp = std::chrono::steady_clock::now() + PG_READY_LIMIT;
        const std::string ping = AdminConninfo("postgres") + " connect_timeout=2";
        // The server says it is ready only in its log: ask it, as pg_ctl does.
        while (PQping(ping.c_str()) != PQPING_OK) {
            if (std::chrono::steady_clock::now() > giveUp) {
                m_strError = "the server did not start within " + std::to_string(PG_READY_LIMIT.count()) +
                             " s; its log is in " + (DataDir() / "log").string();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Fast shutdown: clients are disconnected, the server ends.
    void Stop()
    {
        if (m_pServer) {
            m_pServer->Signal(SIGINT);
            m_pServer->Finish(std::chrono::seconds(60));
            m_pServer.reset();
        }
    }

    // The test's own connection to `database` as the cluster's superuser.
    PgConnection Admin(const std::string& database = PG_DATABASE) const
    {
        return PgConnection(PQconnectdb(AdminConninfo(database).c_str()));
    }

    // Runs statements without results; false (and Error() says why) if any fails.
    bool Execute(const std::string& database, const std::string& sql)
    {
        const PgConnection conn = Admin(database);
        if (PQstatus(conn.get()) != CONNECTION_OK) {
            m_strError = PQerrorMessage(conn.get());
            return false;
        }
        const PgResult result(PQexec(conn.get(), sql.c_str()));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            m_strError = PQresultErrorMessage(result.get());
            return false;
        }
        return true;
    }

    // The record tables dropped: a server that has never seen a station, as
    // a test or a benchmark run begins with. False (and Error() says why)
    // if they cannot be.
    bool ForgetStations()
    {
        return Execute(PG_DATABASE, "SET client_min_messages = warning; DROP TABLE IF EXISTS attempts, "
                                    "kestrel_schema, kestrel_schema_steps");
    }

    // Whether the database has a table of this name (asked in the test's
    // own words; no error is kept when it has none).
    bool HasTable(const std::string& name) const
    {
        const PgConnection conn = Admin();
        const std::string sql = "SELECT to_regclass('" + name + "') IS NOT NULL";
        const PgResult result(PQexec(conn.get(), sql.c_str()));
        return PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1 &&
               std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
    }

    // Every record the server holds, by id, read with the test's own query;
    // none when the table cannot be read (Error() says why).
    std::optional<std::vector<SpooledRecord>> Records()
    {
        const PgConnection conn = Admin();
        const PgResult result(PQexec(
            conn.get(),
            "SELECT id, station, started_at, ended_at, duration_ms, port, label, path, serial_number, "
            "product_code, release_before, release_after, image_release, outcome, message, "
            "failed_block, failure, checksum_total, program_version, owner_pid, owner_start, revision, "
            "work_order, operator_name FROM attempts ORDER BY id"));
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            m_strError = PQresultErrorMessage(result.get());
            return std::nullopt;
        }
        std::vector<SpooledRecord> records;
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            const auto text = [&](int column) { return std::string(PQgetvalue(result.get(), row, column)); };
            const auto number = [&](int column) { return std::stoll(text(column)); };
            const auto optional = [&]<typename T>(int column, T) -> std::optional<T> {
                if (PQgetisnull(result.get(), row, column) != 0) {
                    return std::nullopt;
                }
                return static_cast<T>(number(column));
            };
            SpooledRecord spooled;
            AttemptRecord& r = spooled.record;
            r.id = text(0);
            r.station = text(1);
            r.startedAt = text(2);
            r.endedAt = text(3);
            r.durationMs = number(4);
            r.port = text(5);
            r.label = text(6);
            r.path = text(7);
            r.serialNumber = text(8);
            r.productCode = optional(9, std::uint16_t{});
            r.releaseBefore = optional(10, std::uint16_t{});
            r.releaseAfter = optional(11, std::uint16_t{});
            r.imageRelease = static_cast<std::uint16_t>(number(12));
            r.outcome = text(13);
            r.message = text(14);
            r.failedBlock = optional(15, unsigned{});
            r.failure = text(16);
            r.checksumTotal = optional(17, std::uint32_t{});
            r.programVersion = text(18);
            r.ownerPid = number(19);
            r.ownerStart = text(20);
            spooled.revision = number(21);
            r.workOrder = text(22);
            r.operatorName = text(23);
            records.push_back(std::move(spooled));
        }
        return records;
    }

private:
    static std::filesystem::path ServerBin()
    {
        if (const char* bin = std::getenv("KESTREL_PG_BIN"); bin != nullptr && *bin != '\0') {
            return bin;
        }
        std::vector<std::filesystem::path> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
            if (std::filesystem::exists(entry.path() / "bin" / "postgres", ignored)) {
                found.push_back(entry.path() / "bin");
            }
        }
        if (found.empty()) {
            return {};
        }
        // The newest version installed.
        return *std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return std::stoi(a.parent_path().filename().string()) <
                   std::stoi(b.parent_path().filename().string());
        });
    }

    // A port nobody listens on now; the kernel picks it.
    static int FreePort()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return port;
    }

    std::filesystem::path DataDir() const { return m_folder.Path() / "data"; }

    std::string AdminConninfo(const std::string& database) const
    {
        return "host=127.0.0.1 port=" + std::to_string(m_nPort) + " dbname=" + database +
               " user=kestrel_admin password=" + m_strAdminPassword;
    }

    CTempFolder m_folder;
    std::filesystem::path m_bin;
    std::optional<RunAs> m_runAs;
    int m_nPort = 0;
    std::string m_strAdminPassword = "admin-" + std::to_string(::getpid());
    std::unique_ptr<CChildProcess> m_pServer;
    std::string m_strError;
};

}  // namespace kestrel::test
