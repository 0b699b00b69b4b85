#include "record/RecordForwarder.h"

#include <algorithm>
#include <utility>

namespace kestrel {

CRecordForwarder::CRecordForwarder(std::filesystem::path storePath, std::string url,
                                   std::unique_ptr<CRecordServer> server, IForwardEvents* events,
                                   ForwarderSettings settings)
    : m_storePath(std::move(storePath)), m_strUrl(std::move(url)), m_pEvents(events), m_settings(settings),
      m_pServer(std::move(server)),
      // What the store holds already counts as one write to forward.
      m_nWrites(1),
      // A server that could not be reached at the start was said to be so.
      m_bLost(!m_pServer), m_thread([this](const std::stop_token& stop) { Run(stop); })
{
}

CRecordForwarder::~CRecordForwarder()
{
    m_thread.request_stop();
    {
        const std::scoped_lock lock(m_mutex);
        if (m_pServer) {
            m_pServer->Cancel();
        }
    }
    m_wake.notify_all();
    m_thread.join();
}

void CRecordForwarder::Wake()
{
    {
        const std::scoped_lock lock(m_mutex);
        ++m_nWrites;
    }
    m_wake.notify_all();
}

bool CRecordForwarder::Flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_nWrites;
    const std::uint64_t round = m_nRounds;
    m_bUrgent = true;
    m_wake.notify_all();
    m_progress.wait_for(lock, limit, [&] { return m_nDoneWrites >= target || m_nFailedRound > round; });
    m_bUrgent = false;
    return m_nDoneWrites >= target;
}

std::uint64_t CRecordForwarder::Forwarded() const
{
    const std::scoped_lock lock(m_mutex);
    return m_nForwarded;
}

void CRecordForwarder::NoteFailure(const std::string& reason)
{
    bool tell = false;
    {
        const std::scoped_lock lock(m_mutex);
        tell = !std::exchange(m_bLost, true);
    }
    // Told before a waiting Flush() learns of the failure, so that whoever
    // flushed finds the loss already told when the flush returns.
    if (tell && m_pEvents != nullptr) {
        m_pEvents->OnServerLost(reason);
    }
    {
        const std::scoped_lock lock(m_mutex);
        m_nFailedRound = m_nRounds;
    }
    m_progress.notify_all();
}

void CRecordForwarder::NoteSuccess()
{
    bool tell = false;
    {
        const std::scoped_lock lock(m_mutex);
        tell = std::exchange(m_bLost, false);
    }
    if (tell && m_pEvents != nullptr) {
        m_pEvents->OnServerBack();
    }
}

// Everything pending, batch after batch; false at the first failure, which
// it notes.
bool CRecordForwarder::ForwardOnce(CRecordStore& store, const std::stop_token& stop)
{
    for (;;) {
        StoreResult<std::vector<SpooledRecord>> pending = store.Pending(m_settings.batch);
        if (!pending.Ok()) {
            NoteFailure(pending.error);
            return false;
        }
        if (pending.value.empty()) {
            return true;
        }
        if (stop.stop_requested()) {
            return false;
        }
        const StoreResult<ForwardReport> sent = m_pServer->Forward(pending.value);
        if (!sent.Ok()) {
            {
                // Its connection may be broken: a new one for the next try.
                const std::scoped_lock lock(m_mutex);
                m_pServer.reset();
            }
            NoteFailure(sent.error);
            return false;
        }
        std::vector<SpooledRecord> stored;
        for (const SpooledRecord& spooled : pending.value) {
            const auto refused = std::ranges::find(sent.value.refused, spooled.record.id, &RefusedRecord::id);
            if (refused == sent.value.refused.end()) {
                stored.push_back(spooled);
                continue;
            }
            const StoreResult<StoreDone> setAside = store.SetAside(spooled, refused->reason);
            if (!setAside.Ok()) {
                NoteFailure(setAside.error);
                return false;
            }
            // Each of its revisions is refused alike: said once.
            if (m_pEvents != nullptr && m_named.insert(spooled.record.id).second) {
                m_pEvents->OnRecordSetAside(spooled.record.id, refused->reason);
            }
        }
        // Only now: a failure before this line sends them again, harmlessly.
        const StoreResult<StoreDone> marked = store.MarkForwarded(stored);
        if (!marked.Ok()) {
            NoteFailure(marked.error);
            return false;
        }
        NoteSuccess();
        const std::scoped_lock lock(m_mutex);
        m_nForwarded += stored.size();
    }
}

void CRecordForwarder::Run(const std::stop_token& stop)
{
    std::unique_ptr<CRecordStore> store;
    auto pause = m_settings.firstRetry;
    while (!stop.stop_requested()) {
        std::uint64_t writes = 0;
        {
            const std::scoped_lock lock(m_mutex);
            ++m_nRounds;
            writes = m_nWrites;
        }
        bool done = false;
        if (!store) {
            StoreResult<std::unique_ptr<CRecordStore>> opened = CRecordStore::Open(m_storePath);
            if (opened.Ok()) {
                store = std::move(opened.value);
                // The server may take now what it refused before.
                store->Resend();
            } else {
                NoteFailure(opened.error);
            }
        }
        if (store && !m_pServer) {
            ServerConnection connection =
                CRecordServer::Connect(m_strUrl, m_settings.connectTimeout, std::nullopt, stop);
            if (connection.server) {
                const std::scoped_lock lock(m_mutex);
                m_pServer = std::move(connection.server);
            } else {
                NoteFailure(connection.error);
            }
        }
        if (store && m_pServer) {
            done = ForwardOnce(*store, stop);
        }

        std::unique_lock lock(m_mutex);
        if (done) {
            pause = m_settings.firstRetry;
            m_nDoneWrites = writes;
            m_progress.notify_all();
            m_wake.wait(lock, stop, [&] { return m_nWrites != writes; });
        } else {
            // A flush does not wait for the pause; everyone else does.
            m_wake.wait_for(lock, stop, pause, [&] { return m_bUrgent; });
            pause = std::min(pause * 2, m_settings.mostRetry);
        }
    }
}

}  // namespace kestrel
