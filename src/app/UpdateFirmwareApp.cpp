#include "app/UpdateFirmwareApp.h"

#include "device/HidapiBus.h"
#include "device/Trace.h"
#include "device/virtual/SimulatedBus.h"
#include "ui/AboutDlg.h"
#include "ui/Resource.h"
#include "ui/UpdateFirmwareDlg.h"
#include "update/FirmwareRelease.h"

#include <QCommandLineParser>
#include <QTimer>

#include <chrono>
#include <memory>

namespace kestrel {
namespace {

// The virtual Kestrel of --simulate is plugged in a moment after start, as
// a user would.
constexpr auto SIMULATED_PLUG_DELAY = std::chrono::milliseconds(1000);

}  // namespace

CUpdateFirmwareApp::CUpdateFirmwareApp(int& argc, char** argv) : QApplication(argc, argv)
{
    // The application's name stays the executable's; it is the caption of
    // the program's own boxes.
    setApplicationVersion(QString::fromUtf8(PROGRAM_VERSION));
    setWindowIcon(LoadIconResource(IDR_MAINFRAME));
    setDesktopFileName(QStringLiteral("kestrel-update"));
}

bool CUpdateFirmwareApp::InitInstance()
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kestrel Update: firmware updater for the Kestrel."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption simulate(
        QStringLiteral("simulate"), QStringLiteral("Run against a virtual Kestrel instead of the USB bus."));
    parser.addOption(simulate);
    const QCommandLineOption verbose(
        QStringLiteral("verbose"),
        QStringLiteral("Log every report written and read, and every discovery, to stderr."));
    parser.addOption(verbose);
    parser.process(*this);

    InitTraceFromEnvironment();
    if (parser.isSet(verbose)) {
        EnableTrace(true);
    }

    // Without access to the Kestrel's hidraw node (no udev rule installed)
    // the window says so in its Device field.
    std::unique_ptr<CSimulatedBus> simulated;
    std::unique_ptr<CHidapiBus> hidapi;
    IHidBus* bus = nullptr;
    if (parser.isSet(simulate)) {
        simulated = std::make_unique<CSimulatedBus>(1, FILE_RELEASE);
        bus = &simulated->Bus();
    } else {
        hidapi = std::make_unique<CHidapiBus>();
        bus = hidapi.get();
    }

    CUpdateFirmwareDlg dlg(*bus);
    if (simulated) {
        QTimer::singleShot(SIMULATED_PLUG_DELAY, &dlg, [&simulated] { simulated->PlugAll(); });
    }
    dlg.exec();
    return false;
}

}  // namespace kestrel
