// The GAMENAME rewrite on decoded text, and the UTF-8 forms around it.
#include <gtest/gtest.h>

#include "gamename.h"

namespace quorvane {
namespace {

// The match is exact: a CRLF, 4 spaces, the keyword, 24 spaces and the opening quote, 39
// characters in all. The cases below that change one of these pieces expect the text back
// unchanged.
const WorkingText kPrefix = U"\r\n    GAMENAME" + WorkingText(24, U' ') + U"\"";
// A whole line as the rewrite matches it, with the closing quote, the comma and the CRLF directly
// after the value.
WorkingText Line(const WorkingText& value) { return kPrefix + value + U"\",\r\n"; }

// The first line found gives the current value, and the lines identical to it are rewritten with
// it: v, mid, v becomes n, mid, n, but v, m, w becomes n, m, w. The value ends at the first quote
// followed by a comma, and a CRLF must come next. So a"b is replaced, while a",b is refused; with
// ",old" the opening quote and the comma already form that pair, and nothing is replaced.
TEST(ReplaceGameName, Cases) {
    // 496 characters is the longest value accepted; one more and the line counts as not found.
    const WorkingText v496(496, U'a');
    const WorkingText v497(497, U'a');
    // In UTF-8 these 496 characters take 1488 bytes, so a limit counted in bytes would fail the
    // case.
    const WorkingText c496(496, U'游');  // one position per character, whatever its UTF-8 length
    const WorkingText c497(497, U'游');
    struct Case {
        const char* what;
        WorkingText text;
        WorkingText name;
        WorkingText expected;
        // Needed beside the expected text, which equals the input both when nothing matched and
        // when the new name is the same as the old.
        bool replaced;
    } cases[] = {
        {"a plain line", U"head" + Line(U"old") + U"tail", U"new", U"head" + Line(U"new") + U"tail",
         true},
        {"an empty current value", U"x" + Line(U"") + U"y", U"new", U"x" + Line(U"new") + U"y",
         true},
        {"the same value again counts as replaced", U"x" + Line(U"same") + U"y", U"same",
         U"x" + Line(U"same") + U"y", true},
        {"a name with a comma, a quote and %s is inserted as it is", U"x" + Line(U"old"),
         U"a,\"b\" %s", U"x" + Line(U"a,\"b\" %s"), true},
        {"Chinese text", U"x" + Line(U"当地局域网内的游戏 (%s)"), U"新名字", U"x" + Line(U"新名字"),
         true},
        {"no prefix", U"nothing here\r\n", U"new", U"nothing here\r\n", false},
        {"tabs instead of spaces", U"\r\n\tGAMENAME\t\"old\",\r\n", U"new",
         U"\r\n\tGAMENAME\t\"old\",\r\n", false},
        {"23 spaces", U"\r\n    GAMENAME" + WorkingText(23, U' ') + U"\"old\",\r\n", U"new",
         U"\r\n    GAMENAME" + WorkingText(23, U' ') + U"\"old\",\r\n", false},
        {"LF line ends", U"\n    GAMENAME" + WorkingText(24, U' ') + U"\"old\",\n", U"new",
         U"\n    GAMENAME" + WorkingText(24, U' ') + U"\"old\",\n", false},
        {"trailing spaces after the comma", kPrefix + U"old\",  \r\n", U"new",
         kPrefix + U"old\",  \r\n", false},
        {"a value starting with a comma", U"x" + Line(U",old"), U"new", U"x" + Line(U",old"),
         false},
        {"a value holding quote-comma", U"x" + Line(U"a\",b"), U"new", U"x" + Line(U"a\",b"),
         false},
        {"a value holding a lone quote is replaced", U"x" + Line(U"a\"b"), U"new",
         U"x" + Line(U"new"), true},
        {"496 characters", U"x" + Line(v496), U"n", U"x" + Line(U"n"), true},
        {"497 characters", U"x" + Line(v497), U"n", U"x" + Line(v497), false},
        {"496 Chinese characters", U"x" + Line(c496), U"n", U"x" + Line(U"n"), true},
        {"497 Chinese characters", U"x" + Line(c497), U"n", U"x" + Line(c497), false},
        // Characters of four bytes in UTF-8, where the value's end lies beyond 496 bytes.
        {"496 characters beyond the first plane", U"x" + Line(WorkingText(496, U'\U0001F3AE')),
         U"n", U"x" + Line(U"n"), true},
        {"497 characters beyond the first plane", U"x" + Line(WorkingText(497, U'\U0001F3AE')),
         U"n", U"x" + Line(WorkingText(497, U'\U0001F3AE')), false},
        {"a mark past the window after a short line", Line(U"é") + WorkingText(600, U'é') + U"\",",
         U"n", Line(U"n") + WorkingText(600, U'é') + U"\",", true},
        {"identical lines apart are all replaced", Line(U"v") + U"mid" + Line(U"v"), U"n",
         Line(U"n") + U"mid" + Line(U"n"), true},
        // Neighbours share the line break between them, which belongs to the earlier match.
        {"identical neighbours: only the first",
         U"x" + Line(U"v") + kPrefix.substr(2) + U"v\",\r\n", U"n",
         U"x" + Line(U"n") + kPrefix.substr(2) + U"v\",\r\n", true},
        {"a line with another value stays", Line(U"v") + U"m" + Line(U"w"), U"n",
         Line(U"n") + U"m" + Line(U"w"), true},
        {"the line at the very start of the text", Line(U"v"), U"n", Line(U"n"), true},
        {"text ending inside the line", kPrefix + U"old", U"n", kPrefix + U"old", false},
        {"empty text", U"", U"n", U"", false},
        {"a short text without the prefix", U"abc", U"n", U"abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of what is expected, so the check fails if the call leaves the
        // flag unset.
        bool replaced = !c.replaced;
        EXPECT_EQ(ReplaceGameName(c.text, c.name, replaced), c.expected);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_EQ(ReplaceGameName(c.text, c.name), c.expected);
        // A current value is found exactly when a replacement would take place, so the two
        // functions must agree on what a matching line is.
        EXPECT_EQ(CurrentGameName(c.text).has_value(), c.replaced);
        // The UTF-8 form, which counts characters as the working text does.
        const std::string utf8 = EncodeUtf8(c.text);
        // The first call has already left the expected value here, so the flag is turned round
        // again before the UTF-8 call.
        replaced = !c.replaced;
        EXPECT_EQ(ReplaceGameName(utf8, EncodeUtf8(c.name), replaced), EncodeUtf8(c.expected));
        EXPECT_EQ(replaced, c.replaced);
        const std::optional<WorkingText> current = CurrentGameName(c.text);
        const std::optional<std::string> currentUtf8 = CurrentGameName(utf8);
        // Ends the test on a mismatch, since the line below reads currentUtf8 once current holds a
        // value.
        ASSERT_EQ(currentUtf8.has_value(), current.has_value());
        if (current) {
            EXPECT_EQ(*currentUtf8, EncodeUtf8(*current));
        }
    }
}

TEST(ReplaceGameName, CurrentValue) {
    EXPECT_EQ(CurrentGameName(U"x" + Line(U"当地 (%s)") + U"y"), WorkingText(U"当地 (%s)"));
    // An empty name is still a value: the result must hold an empty text, which differs from
    // holding nothing, as in the next check.
    EXPECT_EQ(CurrentGameName(U"x" + Line(U"")), WorkingText());
    EXPECT_FALSE(CurrentGameName(U"x" + Line(U",v")).has_value());
}

TEST(Utf8, RoundTripAndRejects) {
    // One character of each UTF-8 length from 1 to 4 bytes, then a byte order mark, which is kept
    // as a character and not dropped: 13 bytes become 5 positions.
    const std::string good = "a\xC3\xA9\xE6\xB8\xB8\xF0\x9F\x8E\xAE\xEF\xBB\xBF";  // a é 游 🎮 BOM
    auto decoded = DecodeUtf8(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, WorkingText(U"a\u00E9\u6E38\U0001F3AE\uFEFF"));
    EXPECT_EQ(EncodeUtf8(*decoded), good);
    // The length is given because a plain literal would end at the NUL; a NUL inside the text has
    // to survive decoding.
    EXPECT_EQ(DecodeUtf8(std::string("a\0b", 3)), WorkingText(U"a\0b", 3));

    // Each entry breaks one rule of UTF-8. C0 AF and E0 80 AF both spell the slash, 2F, in more
    // bytes than it needs; ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000, one past
    // the last code point. The GBK bytes fail at once, because B5 can only continue a sequence.
    struct {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"a lone continuation byte", "\x80"}, {"a truncated sequence", "\xE6\xB8"},
        {"an overlong form", "\xC0\xAF"},     {"an overlong three-byte form", "\xE0\x80\xAF"},
        {"a surrogate", "\xED\xA0\x80"},      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"an invalid lead byte", "\xFF"},     {"GBK bytes", "\xB5\xB1\xB5\xD8"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(DecodeUtf8(c.bytes).has_value());
        // IsUtf8 has to give the same verdict as DecodeUtf8, here and on the valid texts below.
        EXPECT_FALSE(IsUtf8(c.bytes));
    }
    EXPECT_TRUE(IsUtf8(good));
    EXPECT_TRUE(IsUtf8(std::string("a\0b", 3)));
    EXPECT_TRUE(IsUtf8(""));
}

}  // namespace
}  // namespace quorvane
