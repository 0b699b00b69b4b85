#pragma once
// What the user asked for on the command line.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

namespace kestrel::cli {

inline constexpr const char* PROGRAM_NAME = "kestrel-update-cli";
inline constexpr unsigned SIMULATE_MAX = 64;
// --wait without a value.
inline constexpr std::chrono::seconds WAIT_DEFAULT{60};

enum class Command : unsigned char { List, Update, Watch };

struct CliOptions {
    Command command = Command::List;
    bool json = false;
    bool verbose = false;
    unsigned simulate = 0;  // virtual Kestrels; 0: the USB bus

    // update
    std::optional<std::string> devicePath;
    bool all = false;
    bool allowOlder = false;  // update, watch
    // --wait: how long to wait for a Kestrel to appear; none: not at all.
    std::optional<std::chrono::seconds> wait;

    // watch
    bool force = false;
};

struct ParsedCommandLine {
    std::optional<CliOptions> options;  // none: nothing to run, exit with exitCode
    int exitCode = 0;
};

// Parses argv; --help, --version and usage errors are answered here (help
// and version on `out`, errors on `err`).
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace kestrel::cli
