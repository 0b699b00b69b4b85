// The same update driven through the real window on Qt's offscreen
// platform: the Update click, the run on the window's worker thread, every
// progress step posted to the UI thread and painted, until the box.
//
// The figure is the CPU time the whole process spends from the click until
// the box has come and the window is idle again (UI thread, update thread,
// monitor); "ui_ms" is the UI thread's share. Wall time would mostly count
// the runner's fixed stand-aside pause before the first report, which
// is waiting, not work; it is shown beside, less that pause, as "wall_ms".
// "paints" counts the progress bar's paints per run.
//
// Against a device that answers at once, the update's changes arrive in
// bursts and the UI thread takes many per wake-up. The paced variant runs at
// the wire's pace (one report per millisecond), as a user sees it: the UI
// thread is woken for the changes one by one. There the process's CPU time
// is mostly the update's own thread and the virtual device's pacing, which
// are the same without a window; so each paced run is paired with the same
// update by the core alone on a device paced alike, and the figure is what
// the window adds: the process's CPU time through the window less the
// core's ("window_ms" and "core_ms" beside it).

#include "BenchSetup.h"
#include "Figures.h"

#include "qt/Resource.h"
#include "qt/UpdateFirmwareDlg.h"
#include "update/FirmwarePackage.h"
#include "update/UpdateRun.h"
#include "update/UpdateView.h"

#include "FlashDifference.h"
#include "RecordingObserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>

namespace kestrel::bench {
namespace {

constexpr int WAIT_DEADLINE_MS = 20000;

std::unique_ptr<QApplication> g_pApplication;

// The real window, but the box is noted instead of run modally.
class CBenchDialog final : public CUpdateFirmwareDlg {
public:
    using CUpdateFirmwareDlg::CUpdateFirmwareDlg;

    // Clicks Update and runs the event loop until the box has come and the
    // window is idle again; false on the deadline.
    bool RunUpdate(QAbstractButton& update)
    {
        QEventLoop loop;
        m_pLoop = &loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
        deadline.start(WAIT_DEADLINE_MS);
        update.click();
        bool bEnded = loop.exec() == 0;
        m_pLoop = nullptr;
        // The update's thread ends after the box and posts its end.
        while (bEnded && IsBusy()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            bEnded = deadline.isActive();
        }
        return bEnded;
    }

    QString m_strCaption;

protected:
    void ShowMessageBox(const QString& /*text*/, const QString& caption, QMessageBox::Icon /*icon*/) override
    {
        m_strCaption = caption;
        if (m_pLoop != nullptr) {
            m_pLoop->exit(0);
        }
    }

private:
    QEventLoop* m_pLoop = nullptr;
};

// Counts paints of one widget, to show that the progress was drawn.
class CPaintCounter final : public QObject {
public:
    int m_nPaints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++m_nPaints;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Runs the event loop until `done()` holds, looking every few milliseconds;
// false on the deadline. Only for setting up, never inside a timed run.
template <typename Predicate> bool RunEventsUntil(Predicate done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.exit(0);
        }
    });
    check.start(5);
    QTimer::singleShot(WAIT_DEADLINE_MS, &loop, [&loop] { loop.exit(1); });
    return done() || loop.exec() == 0;
}

double ThreadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's CPU time of the same update by the core alone, on the
// bench's thread; negative if it failed.
double CoreUpdateCpuMs(CVirtualDeviceSetup& setup)
{
    test::CRecordingObserver observer;
    const double cpuStart = ProcessCpuMs();
    const UpdateResult result = RunUpdate(setup.link, EmbeddedFirmware(), {}, observer);
    const double cpuMs = ProcessCpuMs() - cpuStart;
    setup.device->ClearLog();
    return result.Succeeded() ? cpuMs : -1.0;
}

void RunDialogUpdates(benchmark::State& state, std::chrono::microseconds perReport)
{
    const bool bPaced = perReport.count() > 0;
    CVirtualDeviceSetup setup;
    setup.device->SetPacing(perReport, std::chrono::microseconds(0));
    CVirtualDeviceSetup coreSetup;  // the core alone's own device, paced alike
    coreSetup.device->SetPacing(perReport, std::chrono::microseconds(0));
    CBenchDialog dlg(setup.bus);
    dlg.show();
    auto* update = qobject_cast<QAbstractButton*>(dlg.GetDlgItem(IDC_UPDATE));
    auto* progress = qobject_cast<QProgressBar*>(dlg.GetDlgItem(IDC_PROGRESS));
    if (update == nullptr || progress == nullptr) {
        state.SkipWithError("the window has no Update button or progress bar");
        return;
    }
    CPaintCounter paints;
    progress->installEventFilter(&paints);
    if (!RunEventsUntil([&] { return update->isEnabled(); })) {
        state.SkipWithError("the monitor did not find the virtual Kestrel");
        return;
    }

    double wallMs = 0;
    double uiMs = 0;
    double windowMs = 0;
    double coreMs = 0;
    for (auto _ : state) {
        const double coreCpuMs = bPaced ? CoreUpdateCpuMs(coreSetup) : 0.0;
        if (coreCpuMs < 0) {
            state.SkipWithError("the update by the core alone did not succeed");
            break;
        }
        dlg.m_strCaption.clear();
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuMs();
        const double uiStart = ThreadCpuMs();
        const bool bEnded = dlg.RunUpdate(*update);
        const double windowCpuMs = ProcessCpuMs() - cpuStart;
        state.SetIterationTime(std::max(0.0, windowCpuMs - coreCpuMs) / 1e3);
        uiMs += ThreadCpuMs() - uiStart;
        windowMs += windowCpuMs;
        coreMs += coreCpuMs;
        wallMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();

        if (!bEnded || dlg.m_strCaption != QString::fromUtf8(CAPTION_OK) ||
            progress->value() != static_cast<int>(PROGRESS_STEPS)) {
            state.SkipWithError("the update through the window did not succeed");
            break;
        }
        if (const auto difference =
                test::FlashDifference(setup.device->State().flash, EmbeddedFirmware().image)) {
            state.SkipWithError(
                ("the update through the window left the flash wrong: " + *difference).c_str());
            break;
        }
        setup.device->ClearLog();
    }
    const auto runs = static_cast<double>(state.iterations());
    const auto perRun = [runs](double total) { return runs > 0 ? total / runs : 0.0; };
    state.counters["wall_ms"] = perRun(wallMs) - static_cast<double>(STAND_ASIDE_DELAY.count());
    state.counters["ui_ms"] = perRun(uiMs);
    state.counters["paints"] = perRun(paints.m_nPaints);
    if (bPaced) {
        state.counters["window_ms"] = perRun(windowMs);
        state.counters["core_ms"] = perRun(coreMs);
    }
    dlg.close();
}

void BM_UpdateDialog(benchmark::State& state)
{
    RunDialogUpdates(state, std::chrono::microseconds(0));
}

void BM_UpdateDialogPaced(benchmark::State& state)
{
    RunDialogUpdates(state, std::chrono::microseconds(1000));
}

}  // namespace

void StartDialogBenchmarks()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "kestrel_bench";
    static char* argv[] = {name, nullptr};
    g_pApplication = std::make_unique<QApplication>(argc, argv);
}

void RegisterDialogBenchmarks()
{
    // Each run waits out the window's settle time, so a fixed, small number
    // of runs per repetition.
    AddTimedFigure("BM_UpdateDialog", BM_UpdateDialog,
                   "update through the window (CPU time, offscreen, progress painted)", UPDATE_GOAL_MS, 10)
        ->Iterations(5)
        ->UseManualTime();
    // Two runs of two seconds each: few of them.
    AddTimedFigure("BM_UpdateDialogPaced", BM_UpdateDialogPaced,
                   "what the window adds at wire pace (CPU time over the ~2 s run, less the core alone's)",
                   UPDATE_GOAL_MS, 5)
        ->Iterations(2)
        ->UseManualTime();
}

void FinishDialogBenchmarks()
{
    g_pApplication.reset();
}

}  // namespace kestrel::bench
