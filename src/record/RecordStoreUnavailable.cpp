/*
 * Stands in for the store where there is no database: nothing is read or written, and each
 * operation returns an empty value with an error text, so Ok() is false and callers take their
 * ordinary failure path. Open is where they learn this first, since it returns a null pointer and
 * constructs no store.
 */
#include "record/RecordStore.h"

// The store in a build without SQLite: it can never be opened, and says why.
namespace kestrel {

// Has to be complete before the destructor below, because unique_ptr deletes a Connection there
// and the header only declares the type.
struct CRecordStore::Connection {};

CRecordStore::CRecordStore(std::filesystem::path path, std::unique_ptr<Connection> connection)
    : m_path(std::move(path)), m_pConnection(std::move(connection))
{
}

CRecordStore::~CRecordStore() = default;

bool CRecordStore::IsAvailable() noexcept
{
    return false;
}

int CRecordStore::SchemaVersion()
{
    return 0;
}

std::string CRecordStore::Failure(const std::string& reason) const
{
    return m_path.string() + ": " + reason;
}

StoreResult<std::unique_ptr<CRecordStore>> CRecordStore::Open(const std::filesystem::path& path)
{
    // Open is static and has no object to call Failure on, so it puts the path in front of the
    // reason itself.
    return {nullptr, path.string() + ": this build keeps no history of update attempts"};
}

StoreResult<StoreDone> CRecordStore::Begin(AttemptRecord& record)
{
    (void)record;
    return {{}, Failure("no history in this build")};
}

StoreResult<StoreDone> CRecordStore::Complete(const AttemptRecord& record)
{
    (void)record;
    return {{}, Failure("no history in this build")};
}

StoreResult<std::vector<AttemptRecord>> CRecordStore::Query(const HistoryFilter& filter) const
{
    (void)filter;
    return {{}, Failure("no history in this build")};
}

StoreResult<std::vector<SummaryRow>> CRecordStore::Summary(const HistoryFilter& filter) const
{
    (void)filter;
    return {{}, Failure("no history in this build")};
}

StoreResult<std::vector<SpooledRecord>> CRecordStore::Pending(std::size_t limit) const
{
    (void)limit;
    return {{}, Failure("no history in this build")};
}

StoreResult<StoreDone> CRecordStore::MarkForwarded(const std::vector<SpooledRecord>& records)
{
    (void)records;
    return {{}, Failure("no history in this build")};
}

StoreResult<std::int64_t> CRecordStore::PendingCount() const
{
    return {0, Failure("no history in this build")};
}

}  // namespace kestrel
