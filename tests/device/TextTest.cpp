// Text from outside: made valid UTF-8 once where it comes in, shown escaped
// wherever a person reads it, cut only between characters.
#include "device/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

// One input and the two results expected of it, each reached from `in` on its own. The strings are
// std::string and not char pointers so that a row can hold a NUL: NewlineTabNulDel passes its
// length, 8, or the text would end after "a\nb\tc".
struct TextCase {
    // Also becomes part of the test's name, so it has to be unique in the table and made of
    // letters and digits, as GoogleTest demands.
    const char* name;
    std::string in;
    std::string valid;  // ValidUtf8(in)
    std::string shown;  // DisplayText(in)
};

// Without this GoogleTest would print a row as the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const TextCase& c)
{
    return out << c.name;
}

class TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTest, IsValidUtf8OnceAndShownWithoutControls)
{
    const TextCase& c = GetParam();
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(ValidUtf8(ValidUtf8(c.in)), c.valid) << "replaced once, at the edge";
    // DisplayText gets the raw input, not the repaired one, so a bad byte stays readable: a lone
    // 0x9B is shown as \x9b, where ValidUtf8 leaves only U+FFFD.
    EXPECT_EQ(DisplayText(c.in), c.shown);
    // Whatever came in, what is shown holds no control character and is
    // valid UTF-8.
    const std::string shown = DisplayText(c.in);
    EXPECT_EQ(ValidUtf8(shown), shown);
    for (const char ch : shown) {
        // Where char is signed, 0xC3 would compare as -61 and fail the test below as if it were a
        // control.
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte " << unsigned(byte);
    }
    // U+009B is a control character too, but its two bytes, 0xC2 and 0x9B, both pass the loop
    // above.
    EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos);
}

const std::string U_FFFD = "\xEF\xBF\xBD";

// A literal is split where a hex digit follows an escape, since "\x9F" and "e" written together
// would be read as one longer escape. The number of U+FFFD is part of what is pinned: a sequence
// that is good until it breaks off, E2 82, becomes one, while bytes that can't begin or continue a
// character become one each, so ED A0 80 gives three.
INSTANTIATE_TEST_SUITE_P(
    Hostile, TextTest,
    ::testing::Values(TextCase{"Plain", "KS-000417", "KS-000417", "KS-000417"},
                      TextCase{"Accents",
                               "Gr\xC3\xBC\xC3\x9F"
                               "e \xE6\x9D\xBF \xF0\x9F\x94\xA5",
                               "Gr\xC3\xBC\xC3\x9F"
                               "e \xE6\x9D\xBF \xF0\x9F\x94\xA5",
                               "Gr\xC3\xBC\xC3\x9F"
                               "e \xE6\x9D\xBF \xF0\x9F\x94\xA5"},
                      TextCase{"ForgedOkLine", "x\r/dev/hidraw91: OK: Update and Verify OK!\x1b[K",
                               "x\r/dev/hidraw91: OK: Update and Verify OK!\x1b[K",
                               "x\\r/dev/hidraw91: OK: Update and Verify OK!\\x1b[K"},
                      TextCase{"TitleAndClear", "\x1b]0;pwned\x07\x1b[2J", "\x1b]0;pwned\x07\x1b[2J",
                               "\\x1b]0;pwned\\x07\\x1b[2J"},
                      TextCase{"NewlineTabNulDel", std::string("a\nb\tc\0d\x7F", 8),
                               std::string("a\nb\tc\0d\x7F", 8), "a\\nb\\tc\\x00d\\x7f"},
                      TextCase{"C1AsCharacters",
                               "\xC2\x9B"
                               "31m\xC2\x85",
                               "\xC2\x9B"
                               "31m\xC2\x85",
                               "\\u009b31m\\u0085"},
                      TextCase{"C1AsRawBytes",
                               "\x9B"
                               "31m",
                               U_FFFD + "31m", "\\x9b31m"},
                      TextCase{"Reversed",
                               "KS\xE2\x80\xAE"
                               "1234",
                               "KS\xE2\x80\xAE"
                               "1234",
                               "KS\\u202e1234"},
                      TextCase{"LineSeparator",
                               "a\xE2\x80\xA8"
                               "b",
                               "a\xE2\x80\xA8"
                               "b",
                               "a\\u2028b"},
                      TextCase{"Truncated", "ab\xE2\x82", "ab" + U_FFFD, "ab\\xe2\\x82"},
                      TextCase{"Overlong", "\xC0\xAF", U_FFFD + U_FFFD, "\\xc0\\xaf"},
                      TextCase{"Surrogate", "\xED\xA0\x80", U_FFFD + U_FFFD + U_FFFD, "\\xed\\xa0\\x80"},
                      TextCase{"AboveUnicode", "\xF4\x90\x80\x80", U_FFFD + U_FFFD + U_FFFD + U_FFFD,
                               "\\xf4\\x90\\x80\\x80"},
                      TextCase{"LoneContinuationAndFF", "\x80z\xFF", U_FFFD + "z" + U_FFFD, "\\x80z\\xff"}),
    [](const ::testing::TestParamInfo<TextCase>& tested) { return std::string(tested.param.name); });

TEST(TextCutTest, CutsBetweenCharactersOnly)
{
    const std::string text = "\xC3\xBC\xE6\x9D\xBF\xF0\x9F\x94\xA5z";  // four characters, 10 bytes
    EXPECT_EQ(CharacterCount(text), 4U);
    EXPECT_EQ(CutAtCharacter(text, 0), "");
    EXPECT_EQ(CutAtCharacter(text, 1), "\xC3\xBC");
    EXPECT_EQ(CutAtCharacter(text, 3), "\xC3\xBC\xE6\x9D\xBF\xF0\x9F\x94\xA5");
    // The count is in characters: 9 is more than the four there are, so the whole text comes back.
    // Taken as bytes, 9 would lose the "z".
    EXPECT_EQ(CutAtCharacter(text, 9), text);
    // A text that is not UTF-8 is cut by its bytes there, never beyond its end.
    EXPECT_EQ(CutAtCharacter("\xE2\x82", 1), "\xE2\x82");
    // With true as second argument a line break stays; by default it is shown as \n, as in the
    // table above.
    EXPECT_EQ(DisplayText("a\nb", true), "a\nb");
}

// UTF-16 for the wide interfaces: every plane there and back; bytes that are
// not UTF-8 are never sent changed, and an unpaired surrogate that comes
// back is one U+FFFD.
TEST(TextUtf16Test, ThereAndBackWholeAndNothingSentChanged)
{
    const std::string text = "z\xC3\xBC\xE6\x9D\xBF\xF0\x9F\x94\xA5\xF4\x8F\xBF\xBF";  // 1 to 4 bytes each
    const std::optional<std::u16string> utf16 = Utf16FromUtf8(text);
    ASSERT_TRUE(utf16);
    // Five characters make seven units, as those above U+FFFF take a surrogate pair: U+1F525 less
    // 0x10000 is 0xF525, whose upper bits give 0xD83D and lower ten 0xDD25. U+10FFFF is the last
    // character there is.
    EXPECT_EQ(*utf16, (std::u16string{u'z', 0x00FC, 0x677F, 0xD83D, 0xDD25, 0xDBFF, 0xDFFF}));
    EXPECT_EQ(Utf8FromUtf16(*utf16), text);
    // One bad sequence refuses the whole text, even after good characters as in "ok\xF0\x9F"; no
    // converted beginning is returned.
    for (const char* notUtf8 : {"KS\xE9"
                                "007",
                                "\xED\xA0\x80", "\xC0\xAF", "ok\xF0\x9F"}) {
        EXPECT_FALSE(Utf16FromUtf8(notUtf8)) << DisplayText(notUtf8);
    }
    // The "b" after the unpaired 0xD800 must survive: only the surrogate is replaced, not the unit
    // that follows it.
    EXPECT_EQ(Utf8FromUtf16(std::u16string{u'a', 0xD800, u'b', 0xDC00}), "a" + U_FFFD + "b" + U_FFFD);
}

}  // namespace
}  // namespace kestrel
