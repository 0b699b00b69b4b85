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
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0FU;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07U;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {0, 0, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool inRange =
            i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
        if (!inRange) {
            return {0, 0, i};
        }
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
    std::snprintf(text.data(), text.size(), point < 0x80 ? "\\x%02x" : "\\u%04x",
                  static_cast<unsigned>(point));
    return text.data();
}

}  // namespace

std::string ValidUtf8(std::string_view bytes)
{
    std::string valid;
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
            for (std::size_t i = 0; i < one.invalid; ++i) {
                std::array<char, 8> escaped{};
                std::snprintf(escaped.data(), escaped.size(), "\\x%02x",
                              static_cast<unsigned>(static_cast<std::uint8_t>(text[i])));
                shown += escaped.data();
            }
            text.remove_prefix(one.invalid);
            continue;
        }
        if (IsShownEscaped(one.point) && !(keepLineBreaks && one.point == '\n')) {
            shown += Escape(one.point);
        } else {
            shown.append(text.substr(0, one.length));
        }
        text.remove_prefix(one.length);
    }
    return shown;
}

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
    utf16.reserve(utf8.size());
    while (!utf8.empty()) {
        const Decoded one = DecodeOne(utf8);
        if (one.length == 0) {
            return std::nullopt;
        }
        if (one.point < 0x10000) {
            utf16 += static_cast<char16_t>(one.point);
        } else {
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
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10U) + (utf16[++i] - 0xDC00U);
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            utf8 += REPLACEMENT;
            continue;
        }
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
