// Host-side cost of one complete update: the Update click's discovery and
// the whole sequence against a virtual Kestrel that answers at once, so
// nothing is timed but the updater (and the model's own bookkeeping, which
// only makes the figure larger).

#include "BenchSetup.h"
#include "Figures.h"

#include "update/FirmwareUpdater.h"
#include "update/UpdateView.h"

namespace kestrel::bench {
namespace {

// A window without widgets: keeps what a progress bar would show.
class CProgressOnlyView final : public IUpdateView {
public:
    void SetProgressRange(int /*lower*/, int upper) override { m_nUpper = upper; }
    void SetProgressStep(int step) override { m_nStep = step; }
    void SetProgressPos(int position) override { m_nPos = position; }
    void StepProgress() override { m_nPos += m_nStep; }
    void SetDeviceVersionText(const std::string& text) override { m_strVersion = text; }
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    bool IsShiftKeyDown() override { return false; }
    void ShowMessage(const std::string& /*text*/, const std::string& caption) override { m_strCaption = caption; }

    int m_nUpper = 0;
    int m_nStep = 0;
    int m_nPos = 0;
    std::string m_strVersion;
    std::string m_strCaption;
};

void BM_UpdateHeadless(benchmark::State& state)
{
    CVirtualDeviceSetup setup;
    CProgressOnlyView view;
    CFirmwareUpdater updater(view);
    for (auto _ : state) {
        auto session = setup.link.Acquire();
        if (!session.FindDevice()) {
            state.SkipWithError("the virtual Kestrel was not found");
            break;
        }
        updater.UpdateFirmware(session, EmbeddedFirmware());

        state.PauseTiming();
        const bool bSucceeded = view.m_strCaption == CAPTION_OK && view.m_nPos == view.m_nUpper;
        view.m_strCaption.clear();
        setup.device->ClearLog();
        state.ResumeTiming();
        if (!bSucceeded) {
            state.SkipWithError("the update did not succeed");
            break;
        }
    }
}

}  // namespace

void RegisterUpdateBenchmarks()
{
    AddTimedFigure("BM_UpdateHeadless", BM_UpdateHeadless,
                   "update, host side (wall time, unpaced virtual Kestrel, progress through IUpdateView)",
                   UPDATE_GOAL_MS)
        ->UseRealTime();
}

}  // namespace kestrel::bench
