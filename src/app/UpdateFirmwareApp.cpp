#include "app/UpdateFirmwareApp.h"

#include "device/HidapiBus.h"
#include "device/Trace.h"
#include "device/virtual/VirtualHidBus.h"
#include "device/virtual/VirtualKestrel.h"
#include "ui/AboutDlg.h"
#include "ui/Resource.h"
#include "ui/UpdateFirmwareDlg.h"
#include "update/FirmwareRelease.h"

#include <QCommandLineParser>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// The virtual Kestrel of --simulate: an older release that takes the image,
// plugged in a moment after start, paced like a full-speed device (one
// report per 1 ms frame, a few milliseconds per flash erase or program).
constexpr std::uint16_t SIMULATED_RELEASE = 0x0120;
constexpr auto SIMULATED_PLUG_DELAY = 1000ms;
constexpr auto SIMULATED_REPORT_TIME = 1000us;
constexpr auto SIMULATED_FLASH_TIME = 5000us;

class CSimulatedBus {
public:
    CSimulatedBus() : m_kestrel(std::make_shared<CVirtualKestrel>())
    {
        m_kestrel->SetRelease(SIMULATED_RELEASE);
        m_kestrel->SetReleaseAfterUpdate(FILE_RELEASE);
        m_kestrel->SetPacing(SIMULATED_REPORT_TIME, SIMULATED_FLASH_TIME);
        m_kestrel->Unplug();
        m_bus.Add("/dev/hidraw-kestrel-simulated", m_kestrel);
    }

    IHidBus& Bus() noexcept { return m_bus; }
    void PlugLater(QObject* context)
    {
        QTimer::singleShot(SIMULATED_PLUG_DELAY, context, [kestrel = m_kestrel] { kestrel->Plug(); });
    }

private:
    std::shared_ptr<CVirtualKestrel> m_kestrel;
    CVirtualHidBus m_bus;
};

// The program's command line. Parse() prints the help or the version and
// ends the program when asked for, and on an unknown option.
struct CProgramOptions {
    const QCommandLineOption m_simulate{
        QStringLiteral("simulate"), QStringLiteral("Run against a virtual Kestrel instead of the USB bus.")};
    const QCommandLineOption m_verbose{
        QStringLiteral("verbose"),
        QStringLiteral("Write a diagnostic trace on standard error (the same as KESTREL_TRACE=1).")};
    QCommandLineParser m_parser;

    const QCommandLineParser& Parse(const QCoreApplication& app)
    {
        m_parser.setApplicationDescription(
            QStringLiteral("Kestrel Update: firmware updater for the Kestrel."));
        m_parser.addHelpOption();
        m_parser.addVersionOption();
        m_parser.addOption(m_simulate);
        m_parser.addOption(m_verbose);
        m_parser.process(app);
        return m_parser;
    }
};

} // namespace

CUpdateFirmwareApp::CUpdateFirmwareApp(int& argc, char** argv) : QApplication(argc, argv)
{
    // The application's name stays the executable's; it is the caption of
    // the program's own boxes.
    setApplicationVersion(QString::fromUtf8(PROGRAM_VERSION));
    setWindowIcon(LoadIconResource(IDR_MAINFRAME));
    setDesktopFileName(QStringLiteral("kestrel-update"));
}

void CUpdateFirmwareApp::HandleTextOptions(int& argc, char** argv)
{
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    const bool asked = std::ranges::any_of(args.subspan(1), [](const char* arg) {
        const std::string_view text(arg);
        return text == "-h" || text == "--help" || text == "--help-all" || text == "-v" ||
               text == "--version";
    });
    if (!asked) {
        return;
    }
    const QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QString::fromUtf8(PROGRAM_VERSION));
    CProgramOptions options;
    options.Parse(app);
}

bool CUpdateFirmwareApp::InitInstance()
{
    CProgramOptions options;
    const QCommandLineParser& parser = options.Parse(*this);

    InitTraceFromEnvironment();
    if (parser.isSet(options.m_verbose)) {
        EnableTrace(true);
    }

    // Without access to hidraw (no rule installed) the bus finds nothing and
    // the window simply shows no device.
    std::unique_ptr<CSimulatedBus> simulated;
    std::unique_ptr<CHidapiBus> hidapi;
    IHidBus* bus = nullptr;
    if (parser.isSet(options.m_simulate)) {
        simulated = std::make_unique<CSimulatedBus>();
        bus = &simulated->Bus();
    } else {
        hidapi = std::make_unique<CHidapiBus>();
        bus = hidapi.get();
    }

    CUpdateFirmwareDlg dlg(*bus);
    if (simulated) {
        simulated->PlugLater(&dlg);
    }
    dlg.exec();
    return false;
}

} // namespace kestrel
