#include "cli/CliOptions.h"

#include "cli/ExitCodes.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <ostream>

namespace kestrel::cli {
namespace {

constexpr const char* EXAMPLES = R"(Examples:
  kestrel-update-cli list
  kestrel-update-cli update --all --json > results.jsonl
  kestrel-update-cli watch               # production line: flash every Kestrel plugged in, Ctrl-C to end
)";

// --wait's value; none: WAIT_DEFAULT.
bool ParseWaitSeconds(const std::string& text, CliOptions& options, std::ostream& err)
{
    if (text.empty()) {
        options.wait = WAIT_DEFAULT;
        return true;
    }
    unsigned long seconds = 0;
    std::size_t used = 0;
    try {
        seconds = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    constexpr unsigned long LIMIT = 7UL * 24 * 3600;
    if (used != text.size() || text.front() == '-' || seconds > LIMIT) {
        err << "--wait: expected a number of seconds from 0 to " << LIMIT << ", not \"" << text << "\"\n"
            << "Run with --help for more information.\n";
        return false;
    }
    options.wait = std::chrono::seconds(seconds);
    return true;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CliOptions options;
    std::string waitText;

    CLI::App app{"Kestrel Update on the command line: lists Kestrels and writes the built-in firmware "
                 "image into one, all, or each one as it is plugged in.",
                 PROGRAM_NAME};
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + KESTREL_CLI_VERSION);
    app.footer(std::string("\n") + ExitStatusHelp() + "\n" + EXAMPLES);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--simulate", options.simulate,
                   "Use N virtual Kestrels (1 to 64, default 1) instead of the USB bus")
        ->expected(0, 1)
        ->default_str("1")
        ->check(CLI::Range(1U, SIMULATE_MAX))
        ->option_text("[=N]");
    app.add_flag("--verbose", options.verbose, "Trace every report on stderr (also KESTREL_TRACE=1)");

    CLI::App* list = app.add_subcommand("list", "List every attached Kestrel interface");
    list->add_flag("--json", options.json, "One JSON object per line for each interface");

    CLI::App* update =
        app.add_subcommand("update", "Update the first Kestrel, one (--device) or all (--all)");
    CLI::Option* device =
        update->add_option("--device", options.devicePath, "The Kestrel at this path")->option_text("PATH");
    update->add_flag("--all", options.all, "Every attached Kestrel at once")->excludes(device);
    update->add_flag("--allow-older", options.allowOlder,
                     "Also write the image into a device whose release is newer");
    CLI::Option* wait = update
                            ->add_option("--wait", waitText,
                                         "Wait for a Kestrel to appear, at most SECONDS (60 without a value)")
                            ->expected(0, 1)
                            ->option_text("[=SECONDS]");
    update->add_flag("--json", options.json, "One JSON object per line for each device's result");

    CLI::App* watch = app.add_subcommand(
        "watch", "Update every Kestrel as it is plugged in, until Ctrl-C (lets running updates finish)");
    watch->add_flag("--allow-older", options.allowOlder,
                    "Also write the image into a device whose release is newer");
    watch->add_flag("--force", options.force, "Also update a device already at the image's release");
    watch->add_flag("--json", options.json, "One JSON object per line for each device's result");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error, out, err);
        return {std::nullopt, code == 0 ? EXIT_OK : EXIT_USAGE};
    }

    if (list->parsed()) {
        options.command = Command::List;
    } else if (update->parsed()) {
        options.command = Command::Update;
        if (wait->count() > 0 && !ParseWaitSeconds(waitText, options, err)) {
            return {std::nullopt, EXIT_USAGE};
        }
    } else {
        options.command = Command::Watch;
    }
    return {options, EXIT_OK};
}

}  // namespace kestrel::cli
