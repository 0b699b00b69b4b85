/*
 * Text is handled one character at a time: the functions that read UTF-8 call DecodeOne on what is
 * left, then drop either the character it found or the bad bytes it measured. Both steps are at
 * least one byte, so the loops end on whatever input they get. The functions differ in what they
 * do with bad input: replace it, escape it, count it or refuse it. Nothing is shared between calls
 * except constant tables.
 */
#include "device/Text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace kestrel {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// One character at the start of `text`: its code point and length; length 0
// when the bytes there are not UTF-8, `invalid` then the length of the
// maximal invalid sequence (at least 1).
struct Decoded {
    char32_t point = 0;
    std::size_t length = 0;
    std::size_t invalid = 0;
};

// `text` must not be empty: the first byte is read without a check, and the callers' loops make
// sure there is one.
Decoded DecodeOne(std::string_view text) noexcept
{
    const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, 0};
    }
    std::size_t length = 0;
    char32_t point = 0;
    // The range of the second byte, which rules out overlong forms,
    // surrogates and points above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of points below 0x80; C2
    // 80 is the first two-byte character, U+0080.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0FU;
        // E0 needs A0 or more, since E0 A0 80 is U+0800, the first point that needs three bytes.
        // ED stops at 9F, since ED 9F BF is U+D7FF, the last point before the surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07U;
        // F0 90 80 80 is U+10000, the first point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one there is.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // A continuation byte with no lead, or a byte that can never lead. It is skipped alone, so
        // decoding resumes at the very next byte.
        return {0, 0, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool inRange =
            i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
        if (!inRange) {
            // `i` bytes fitted before this one failed or was missing, and only those are dropped.
            // In E2 82 41 the result is 2, so the 41 is still decoded as "A".
            return {0, 0, i};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        point = (point << 6U) | (byte(i) & 0x3FU);
    }
    return {point, length, 0};
}

bool IsShownEscaped(char32_t point) noexcept
{
    return point < 0x20 || point == 0x7F || (point >= 0x80 && point <= 0x9F) || point == 0x2028 ||
           point == 0x2029 || (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

std::string Escape(char32_t point)
{
    switch (point) {
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    default:
        break;
    }
    std::array<char, 16> text{};
    // The points that reach this line end at U+2069, so four digits are enough and the longest
    // result is six characters.
    std::snprintf(text.data(), text.size(), point < 0x80 ? "\\x%02x" : "\\u%04x",
                  static_cast<unsigned>(point));
    return text.data();
}

}  // namespace

std::string ValidUtf8(std::string_view bytes)
{
    std::string valid;
    // Only a starting size: a single bad byte grows to the three bytes of the replacement, and the
    // string then reallocates.
    valid.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded one = DecodeOne(bytes);
        if (one.length > 0) {
            valid.append(bytes.substr(0, one.length));
            bytes.remove_prefix(one.length);
        } else {
            valid.append(REPLACEMENT);
            bytes.remove_prefix(one.invalid);
        }
    }
    return valid;
}

std::string DisplayText(std::string_view text, bool keepLineBreaks)
{
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const Decoded one = DecodeOne(text);
        if (one.length == 0) {
            // Each bad byte is shown by its value, so a truncated E2 82 reads "\xe2\x82", where
            // ValidUtf8 would put a single U+FFFD. The inner cast to an unsigned byte keeps a
            // negative char from printing as eight digits.
            for (std::size_t i = 0; i < one.invalid; ++i) {
                std::array<char, 8> escaped{};
                std::snprintf(escaped.data(), escaped.size(), "\\x%02x",
                              static_cast<unsigned>(static_cast<std::uint8_t>(text[i])));
                shown += escaped.data();
            }
            text.remove_prefix(one.invalid);
            continue;
        }
        // A backslash in the text is not escaped itself, so the result is for reading and cannot
        // be turned back into the original.
        if (IsShownEscaped(one.point) && !(keepLineBreaks && one.point == '\n')) {
            shown += Escape(one.point);
        } else {
            shown.append(text.substr(0, one.length));
        }
        text.remove_prefix(one.length);
    }
    return shown;
}

// A bad sequence counts as one character, which matches the single U+FFFD that ValidUtf8 makes of
// it.
std::size_t CharacterCount(std::string_view text) noexcept
{
    std::size_t count = 0;
    while (!text.empty()) {
        const Decoded one = DecodeOne(text);
        text.remove_prefix(one.length > 0 ? one.length : one.invalid);
        ++count;
    }
    return count;
}

namespace {

// Both ends are included, so a single character has the same value twice.
struct Range {
    char32_t first;
    char32_t last;
};

// Combining marks and zero-width characters.
constexpr std::array ZERO_WIDTH{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F}, Range{0x20D0, 0x20FF},
    Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xFEFF, 0xFEFF}, Range{0xE0100, 0xE01EF},
};
// East Asian wide and full-width characters, and emoji.
constexpr std::array WIDE{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},   Range{0x2648, 0x2653},   Range{0x26AA, 0x26AB},
    Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26F2, 0x26F5},   Range{0x2705, 0x2705},
    Range{0x270A, 0x270B},   Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x2753, 0x2755},
    Range{0x2795, 0x2797},   Range{0x2B1B, 0x2B1C},   Range{0x2E80, 0x303E},   Range{0x3041, 0x33FF},
    Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},   Range{0xA960, 0xA97F},
    Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},   Range{0xFE30, 0xFE6F},
    Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x18CFF}, Range{0x1B000, 0x1B2FF},
    Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF}, Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A},
    Range{0x1F200, 0x1F251}, Range{0x1F300, 0x1F64F}, Range{0x1F680, 0x1F6FF}, Range{0x1F7E0, 0x1F7EB},
    Range{0x1F90C, 0x1F9FF}, Range{0x1FA70, 0x1FAFF}, Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// The ranges must be in ascending order without overlap: the search gives up at the first range
// that begins above the point. A new range put in the wrong place could hide itself or others. For
// plain ASCII the first comparison already ends it.
template <std::size_t N> bool Within(const std::array<Range, N>& ranges, char32_t point) noexcept
{
    for (const Range& range : ranges) {
        if (point < range.first) {
            return false;  // in order
        }
        if (point <= range.last) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) noexcept
{
    // The wide table is asked first, so it wins for a point that is in both. "e" followed by
    // U+0301 gives 1 + 0 = 1, and U+4E2D gives 2.
    std::size_t width = 0;
    while (!text.empty()) {
        const Decoded one = DecodeOne(text);
        text.remove_prefix(one.length > 0 ? one.length : one.invalid);
        // An invalid byte is shown as an escape of its own: never wide, never nothing.
        const bool valid = one.length > 0;
        if (valid && Within(WIDE, one.point)) {
            width += 2;
        } else if (!valid || !Within(ZERO_WIDTH, one.point)) {
            ++width;
        }
    }
    return width;
}

// The result is a view into the caller's text and lives no longer than that text. A limit of 0
// gives an empty view, and one beyond the end gives the whole text. Combining marks count as
// characters, so a cut can part one from its base letter.
std::string_view CutAtCharacter(std::string_view text, std::size_t maxCharacters) noexcept
{
    std::size_t end = 0;
    for (std::size_t count = 0; count < maxCharacters && end < text.size(); ++count) {
        const Decoded one = DecodeOne(text.substr(end));
        end += one.length > 0 ? one.length : one.invalid;
    }
    return text.substr(0, end);
}

std::optional<std::u16string> Utf16FromUtf8(std::string_view utf8)
{
    std::u16string utf16;
    // Always enough: a character of one to three bytes becomes one unit, and one of four bytes
    // becomes two.
    utf16.reserve(utf8.size());
    while (!utf8.empty()) {
        const Decoded one = DecodeOne(utf8);
        if (one.length == 0) {
            // What was converted so far is dropped. Empty input does not come here: it gives an
            // empty string, not none.
            return std::nullopt;
        }
        if (one.point < 0x10000) {
            utf16 += static_cast<char16_t>(one.point);
        } else {
            // Beyond 16 bits a point is split into two halves of ten bits. U+1F600 leaves 0xF600,
            // whose upper half 0x3D gives D83D and lower half 0x200 gives DE00.
            const char32_t above = one.point - 0x10000;
            utf16 += static_cast<char16_t>(0xD800 + (above >> 10U));
            utf16 += static_cast<char16_t>(0xDC00 + (above & 0x3FFU));
        }
        utf8.remove_prefix(one.length);
    }
    return utf16;
}

std::string Utf8FromUtf16(std::u16string_view utf16)
{
    std::string utf8;
    utf8.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t point = utf16[i];
        // A pair needs a high half with a low half right after it; the length is tested before the
        // next unit is read.
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // The increment also consumes the low half, so the loop does not meet it again as an
            // unpaired one.
            point = 0x10000 + ((point - 0xD800) << 10U) + (utf16[++i] - 0xDC00U);
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            // Only this unit is replaced. After a high half with no partner, the next unit is
            // still converted in its own right.
            utf8 += REPLACEMENT;
            continue;
        }
        // The shortest form that fits is chosen, which is the only one DecodeOne accepts back.
        // U+20AC takes three bytes: E2, 82, AC.
        if (point < 0x80) {
            utf8 += static_cast<char>(point);
        } else if (point < 0x800) {
            utf8 += static_cast<char>(0xC0 | (point >> 6U));
            utf8 += static_cast<char>(0x80 | (point & 0x3FU));
        } else if (point < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (point >> 12U));
            utf8 += static_cast<char>(0x80 | ((point >> 6U) & 0x3FU));
            utf8 += static_cast<char>(0x80 | (point & 0x3FU));
        } else {
            utf8 += static_cast<char>(0xF0 | (point >> 18U));
            utf8 += static_cast<char>(0x80 | ((point >> 12U) & 0x3FU));
            utf8 += static_cast<char>(0x80 | ((point >> 6U) & 0x3FU));
            utf8 += static_cast<char>(0x80 | (point & 0x3FU));
        }
    }
    return utf8;
}

}  // namespace kestrel
