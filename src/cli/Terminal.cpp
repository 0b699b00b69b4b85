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
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(stream), &info) != 0) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) {
            return static_cast<unsigned>(columns);
        }
    }
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    return DEFAULT_WIDTH;
}

unsigned TerminalHeight(std::FILE* stream) noexcept
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(stream), &info) != 0) {
        const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (rows > 0) {
            return static_cast<unsigned>(rows);
        }
    }
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
        return size.ws_row;
    }
#endif
    return 0;
}

bool EnableCursorEscapes(std::FILE* stream) noexcept
{
#ifdef _WIN32
    const HANDLE console = ConsoleOf(stream);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0) {
        return false;
    }
    return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    (void)stream;
    return true;
#endif
}

}  // namespace kestrel::cli
