#include "cli/Terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kestrel::cli {
namespace {

constexpr unsigned DEFAULT_WIDTH = 80;

#ifdef _WIN32
HANDLE ConsoleOf(std::FILE* stream) noexcept
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}
#endif

// The terminal's size in characters; 0 where it does not say.
struct CharacterSize {
    unsigned columns = 0;
    unsigned rows = 0;
};

CharacterSize TerminalSize(std::FILE* stream) noexcept
{
    CharacterSize size;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(stream), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        size.columns = columns > 0 ? static_cast<unsigned>(columns) : 0;
        size.rows = rows > 0 ? static_cast<unsigned>(rows) : 0;
    }
#else
    winsize window{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &window) == 0) {
        size.columns = window.ws_col;
        size.rows = window.ws_row;
    }
#endif
    return size;
}

}  // namespace

bool IsTerminal(std::FILE* stream) noexcept
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

unsigned TerminalWidth(std::FILE* stream) noexcept
{
    const unsigned columns = TerminalSize(stream).columns;
    return columns > 0 ? columns : DEFAULT_WIDTH;
}

unsigned TerminalHeight(std::FILE* stream) noexcept
{
    return TerminalSize(stream).rows;
}

bool EnableCursorEscapes(std::FILE* stream) noexcept
{
#ifdef _WIN32
    const HANDLE console = ConsoleOf(stream);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) {
        return false;
    }
    // Adds one bit to the current mode, so the console's other settings stay.
    return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    (void)stream;
    return true;
#endif
}

}  // namespace kestrel::cli
