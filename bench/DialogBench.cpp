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
// thread wakes for each change on its own, and the CPU time also holds the
// virtual device's pacing sleeps on the update's thread.

#include "BenchSetup.h"
#include "Figures.h"

#include "ui/Resource.h"
#include "ui/UpdateFirmwareDlg.h"
#include "update/UpdateRunner.h"
#include "update/UpdateView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>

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

void RunDialogUpdates(benchmark::State& state, std::chrono::microseconds perReport)
{
    CVirtualDeviceSetup setup;
    setup.device->SetPacing(perReport, std::chrono::microseconds(0));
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
    for (auto _ : state) {
        dlg.m_strCaption.clear();
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = ProcessCpuMs();
        const double uiStart = ThreadCpuMs();
        const bool bEnded = dlg.RunUpdate(*update);
        state.SetIterationTime((ProcessCpuMs() - cpuStart) / 1e3);
        uiMs += ThreadCpuMs() - uiStart;
        wallMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart).count();

        if (!bEnded || dlg.m_strCaption != QString::fromUtf8(CAPTION_OK) ||
            progress->value() != static_cast<int>(PROGRESS_STEPS)) {
            state.SkipWithError("the update through the window did not succeed");
            break;
        }
        setup.device->ClearLog();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = runs > 0 ? wallMs / runs - static_cast<double>(STAND_ASIDE_DELAY.count()) : 0;
    state.counters["ui_ms"] = runs > 0 ? uiMs / runs : 0;
    state.counters["paints"] = runs > 0 ? paints.m_nPaints / runs : 0;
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
    // Two seconds a run: few of them.
    AddTimedFigure("BM_UpdateDialogPaced", BM_UpdateDialogPaced,
                   "update through the window at wire pace (CPU time over the ~2 s run)", UPDATE_GOAL_MS, 3)
        ->Iterations(2)
        ->UseManualTime();
}

void FinishDialogBenchmarks()
{
    g_pApplication.reset();
}

}  // namespace kestrel::bench
