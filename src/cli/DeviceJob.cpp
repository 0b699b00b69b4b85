#include "cli/DeviceJob.h"

#include <chrono>

namespace kestrel::cli {
namespace {

constexpr std::chrono::milliseconds ACCESS_RETRY_PAUSE{250};

}  // namespace

CDeviceJob::CDeviceJob(CliContext& context, JobSettings settings)
    : m_context(context), m_settings(std::move(settings)), m_link(context.bus, context.readTimeout),
      m_slot(context.board.Add(m_settings.path.value_or("Kestrel"))), m_thread([this] { Run(); })
{
}

CDeviceJob::~CDeviceJob() = default;

void CDeviceJob::Run()
{
    if (m_settings.skipCurrent && IsAlreadyCurrent()) {
        m_report.skipped = true;
        m_report.result.devicePath = m_settings.path.value_or("");
        m_report.result.release = m_context.package.release;
    } else {
        if (m_context.listener != nullptr) {
            m_context.listener->OnUpdateStarting(m_settings.path.value_or(""));
        }
        UpdateRequest request;
        request.allowOlder = m_settings.allowOlder;
        request.devicePath = m_settings.path;
        // Nobody else uses this link: no one to stand aside for.
        CUpdateRunner::RunNow(m_link, m_context.package, request, *this,
                              {nullptr, std::chrono::milliseconds{0}});
    }
    m_context.board.Remove(m_slot);
    m_bDone.store(true);
    m_context.stop.Wake();
}

bool CDeviceJob::IsAlreadyCurrent()
{
    if (!m_settings.path) {
        return false;
    }
    m_context.board.SetStage(m_slot, UpdateStage::CheckRelease, 0);
    auto session = m_link.Acquire();
    const auto giveUp = std::chrono::steady_clock::now() + m_settings.accessGrace;
    Discovery found = session.OpenDevice(*m_settings.path);
    while (found.status == Discovery::Status::NoAccess && std::chrono::steady_clock::now() < giveUp &&
           !m_context.stop.IsStopRequested()) {
        std::this_thread::sleep_for(ACCESS_RETRY_PAUSE);
        found = session.OpenDevice(*m_settings.path);
    }
    // Whatever stands in the way of an update is the update's to report.
    if (!found.Found()) {
        return false;
    }
    const std::optional<DeviceIdentity> identity = IdentifyDevice(session);
    session.CloseDevice();
    return identity && identity->IsKestrel() && identity->release == m_context.package.release;
}

void CDeviceJob::OnStage(UpdateStage stage, unsigned block)
{
    m_context.board.SetStage(m_slot, stage, block);
}

void CDeviceJob::OnProgress(unsigned done, unsigned total)
{
    m_context.board.SetProgress(m_slot, done, total);
}

void CDeviceJob::OnDeviceRelease(std::uint16_t release)
{
    (void)release;
}

void CDeviceJob::OnRunEnded(const UpdateResult& result)
{
    m_report.result = result;
}

}  // namespace kestrel::cli
