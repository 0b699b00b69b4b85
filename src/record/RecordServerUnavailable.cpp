/*
 * Answers each connection attempt with a null server and an error text, and each call returning a
 * StoreResult with an error, without using the arguments.
 */
#include "record/RecordServer.h"

// The record server in a build without PostgreSQL's client library: it can
// never be reached, and says why.
namespace kestrel {

struct CRecordServer::Connection {};

CRecordServer::CRecordServer(std::unique_ptr<Connection> connection) : m_pConnection(std::move(connection)) {}

CRecordServer::~CRecordServer() = default;

bool CRecordServer::IsAvailable() noexcept
{
    return false;
}

int CRecordServer::SchemaVersion()
{
    return 0;
}

ServerConnection CRecordServer::Connect(const std::string& url, std::chrono::milliseconds timeout,
                                        std::optional<std::chrono::milliseconds> silence,
                                        const std::stop_token& stop)
{
    (void)stop;
    (void)url;
    (void)timeout;
    (void)silence;
    // The last value is transient: false, since trying again cannot help. The malformed flag keeps
    // its default of false, so the address is not blamed.
    return {nullptr, "this build cannot forward records to a server", false};
}

ServerConnection CRecordServer::ConnectToRead(const std::string& url, std::chrono::milliseconds timeout)
{
    return Connect(url, timeout, std::nullopt, {});
}

StoreResult<std::size_t> CRecordServer::ForEach(const HistoryFilter& filter,
                                                const std::function<void(const AttemptRecord&)>& row) const
{
    (void)filter;
    (void)row;
    return {{}, "this build cannot read records from a server"};
}

StoreResult<bool> CRecordServer::HasAttempts() const
{
    // The false beside the error is no answer: test the error first.
    return {{}, "this build cannot read records from a server"};
}

StoreResult<ForwardReport> CRecordServer::Forward(const std::vector<SpooledRecord>& records)
{
    (void)records;
    // The error has to be set: an empty refused list alone would mean the server holds every
    // record sent.
    return {{}, "this build cannot forward records to a server"};
}

// No statement ever runs here, so there is nothing to abandon.
void CRecordServer::Cancel() {}

}  // namespace kestrel
