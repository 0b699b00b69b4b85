#pragma once
// Text that comes from outside (a board's serial number, a file, an option,
// a store) is made valid UTF-8 once, where it comes in; and whatever is shown
// to a person, in a terminal or a window, is shown as text: no control
// character from outside ever reaches a terminal or a field.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

// `bytes` as valid UTF-8: each maximal invalid sequence becomes one U+FFFD,
// everything else is kept as it is (control characters included: they are
// text, and escaped only for display).
std::string ValidUtf8(std::string_view bytes);

// `text` for a person to read: C0 controls, DEL and the C1 controls as
// escapes ("\r", "\n", "\t", "\x1b", "\u009b"), and so the characters that
// reverse or break a line (U+2028, U+2029, U+202A to U+202E, U+2066 to
// U+2069); a byte that is not UTF-8 as "\xff". With `keepLineBreaks`, '\n'
// stays: the text is lines of its own making.
std::string DisplayText(std::string_view text, bool keepLineBreaks = false);

// How many characters `text` holds (each a terminal column for the texts
// shown here).
std::size_t CharacterCount(std::string_view text) noexcept;

// How many terminal columns `text` takes: two for each wide character (East
// Asian wide and full-width forms, emoji), none for combining marks and
// zero-width characters, one for every other character (an invalid byte
// too). For text already shown as DisplayText makes it.
std::size_t DisplayWidth(std::string_view text) noexcept;

// The first `maxCharacters` characters of `text`: never cut inside a UTF-8
// sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t maxCharacters) noexcept;

// `utf8` in UTF-16, for the interfaces that speak it (Windows', ODBC's
// wide calls); none when it is not UTF-8: nothing is sent changed.
std::optional<std::u16string> Utf16FromUtf8(std::string_view utf8);

// UTF-16 from such an interface as UTF-8; an unpaired surrogate becomes
// U+FFFD.
std::string Utf8FromUtf16(std::u16string_view utf16);

}  // namespace kestrel
