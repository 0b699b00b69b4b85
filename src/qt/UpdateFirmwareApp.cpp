#include "qt/UpdateFirmwareApp.h"

#include "device/Trace.h"
#include "frontend/ProgramBus.h"
#include "qt/AboutDlg.h"
#include "qt/Resource.h"
#include "qt/UpdateFirmwareDlg.h"
#include "update/FirmwareRelease.h"

#include <QCommandLineParser>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace kestrel {
namespace {

// The program's command line. Parse() prints the help or the version and
// ends the program when asked for, and on an unknown option.
struct CProgramOptions {
    const QCommandLineOption m_simulate{
        QStringLiteral("simulate"),
        QStringLiteral("Run against a virtual Kestrel instead of the USB bus; --simulate=KIND,... one "
                       "board of each kind (%1), --simulate=N that many healthy ones.")
            .arg(QString::fromStdString(SimulatedKindNames()))};
    const QCommandLineOption m_verbose{
        QString::fromUtf8(VERBOSE_OPTION),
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
        // The parser has no optional values: --simulate=KINDS is taken
        // out here, and the parser sees a plain --simulate.
        QStringList arguments = app.arguments();
        for (QString& argument : arguments) {
            const QByteArray text = argument.toUtf8();
            const std::optional<std::string_view> value = SimulateArgumentValue(
                std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
            if (value) {
                m_simulation = ParseSimulation(*value);
                argument = QStringLiteral("--simulate");
            }
        }
        m_parser.process(arguments);
        if (!m_simulation.Ok()) {
            std::fprintf(stderr, "%s: --simulate: %s\n", qPrintable(QCoreApplication::applicationName()),
                         m_simulation.error.c_str());
            std::exit(EXIT_FAILURE);
        }
        return m_parser;
    }

    // --simulate's boards; none: the USB bus.
    ParsedSimulation m_simulation;
};

}  // namespace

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

    // Without access to the Kestrel's hidraw node (no udev rule installed)
    // the window says so in its Device field.
    CProgramBus bus(options.m_simulation.kinds, FILE_RELEASE);
    CUpdateFirmwareDlg dlg(bus.Bus());
    if (CSimulatedBus* simulated = bus.Simulated()) {
        simulated->PlugAllAfter(SIMULATED_PLUG_DELAY);
    }
    dlg.exec();
    return false;
}

}  // namespace kestrel
