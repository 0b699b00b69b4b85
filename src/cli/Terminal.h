#pragma once
// What the command line needs to know of the terminal it writes to.

#include <cstdio>

namespace kestrel::cli {

// Whether `stream` is an interactive terminal (not a file or a pipe).
bool IsTerminal(std::FILE* stream) noexcept;

// Columns of the terminal behind `stream`; 80 when it cannot be told.
unsigned TerminalWidth(std::FILE* stream) noexcept;

// Rows of the terminal behind `stream`; 0 when it cannot be told.
unsigned TerminalHeight(std::FILE* stream) noexcept;

// Lets the terminal behind `stream` interpret cursor movement escapes (needed
// on Windows consoles; nothing to do elsewhere). False when it cannot.
bool EnableCursorEscapes(std::FILE* stream) noexcept;

}  // namespace kestrel::cli
