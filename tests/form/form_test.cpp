// The form description against the design, and the small decoders the front ends share.

#include "form.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "designed_form.h"

namespace quorvane::test {
namespace {

namespace d = designed;

// EXPECT_STREQ is used for the texts because both sides are char pointers, which EXPECT_EQ would
// compare by address. None of these checks stops the test, so one run lists all the settings that
// differ.
TEST(FormDescription, SettingsAreTheDesignedOnes) {
    const form::Form& f = form::MainForm;
    EXPECT_STREQ(f.name, d::kFormName);
    EXPECT_STREQ(f.caption, d::kCaption);
    EXPECT_EQ(f.border, form::Border::ToolWindow);
    EXPECT_EQ(f.left, d::kLeft);
    EXPECT_EQ(f.top, d::kTop);
    EXPECT_EQ(f.clientWidth, d::kClientWidth);
    EXPECT_EQ(f.clientHeight, d::kClientHeight);
    EXPECT_EQ(f.color, d::kColor);
    EXPECT_STREQ(f.font.family, d::kFormFont);
    EXPECT_EQ(f.font.height, d::kFormFontHeight);
    EXPECT_EQ(f.font.charset, form::Charset::Default);
    EXPECT_FALSE(f.font.bold);
    EXPECT_STREQ(form::ApplicationTitle, d::kTitle);
    EXPECT_STREQ(form::BrowseFilter, d::kBrowseFilter);
    EXPECT_STREQ(form::ProgressText, d::kProgressText);
    EXPECT_STREQ(form::OkButtonText, d::kOkButtonText);
}

TEST(FormDescription, ControlsAreTheDesignedTable) {
    const form::Form& f = form::MainForm;
    // Must stop here on a mismatch: the loop indexes both tables with the same i, and a shorter
    // form would be read past its end.
    ASSERT_EQ(f.controls.size(), std::size(d::kControls));
    for (std::size_t i = 0; i < std::size(d::kControls); ++i) {
        const d::Control& want = d::kControls[i];
        const form::Control& got = f.controls[i];
        SCOPED_TRACE(want.name);
        EXPECT_STREQ(got.name, want.name);
        // The two Kind enums are separate types, so they are matched by number: Label 0, Edit 1,
        // Button 2, OpenDialog 3. Reordering or inserting an enumerator on one side breaks this,
        // and the same holds for Click below.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind));
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_STREQ(got.text, want.text);
        EXPECT_EQ(got.bold, want.bold);
        EXPECT_EQ(got.tabOrder, want.tabOrder);
        EXPECT_EQ(static_cast<int>(got.onClick), static_cast<int>(want.onClick));
        EXPECT_EQ(got.autoSize, want.autoSize);
        EXPECT_EQ(got.Visible(), want.kind != d::Kind::OpenDialog);
        // Find has to return the element inside controls, not a copy. This also catches duplicate
        // names, since two elements cannot both be the answer for one name.
        EXPECT_EQ(f.Find(want.name), &got);
        // Every visible control: 宋体, 12 pixels, ANSI character set, bold where designed.
        const form::Font font = f.FontOf(got);
        // FontOf cannot simply hand back the form's font, which differs in family, height (-11
        // against -12) and charset. The checks run for OpenDialog1 too.
        EXPECT_STREQ(font.family, d::kControlFont);
        EXPECT_EQ(font.height, d::kControlFontHeight);
        EXPECT_EQ(font.charset, form::Charset::Ansi);
        EXPECT_EQ(font.bold, want.bold);
    }
    EXPECT_EQ(f.Find("Button3"), nullptr);

    std::vector<std::string> stops;
    // Controls with tabOrder -1 are left out, here both labels and the dialog. The rest come in
    // the order 0, 1, 2, 3.
    for (const form::Control* c : f.TabOrder()) stops.push_back(c->name);
    EXPECT_EQ(stops, (std::vector<std::string>{"Edit1", "Button1", "Edit2", "Button2"}));
}

// Pieces between bars are taken two at a time, so four pieces give two pairs and a last piece
// without a partner is dropped. A semicolon stays inside its pattern text.
TEST(FormDescription, FilterPairs) {
    static const struct {
        const char* filter;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"War3Patch.MPQ|War3Patch.MPQ", {{"War3Patch.MPQ", "War3Patch.MPQ"}}},
        {"Archives|*.mpq;*.MPQ|All|*", {{"Archives", "*.mpq;*.MPQ"}, {"All", "*"}}},
        {"Dangling|*.x|Alone", {{"Dangling", "*.x"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<std::pair<std::string, std::string>> got;
        for (const form::FilterPair& p : form::FilterPairs(c.filter))
            got.emplace_back(std::string(p.description), std::string(p.patterns));
        EXPECT_EQ(got, c.pairs);
    }
}

// The icon: one 32 x 32 picture in at most 16 opaque colours, transparent elsewhere.
TEST(FormDescription, IconIsOne32By32PictureIn16Colours) {
    const form::Picture& icon = form::IconPicture();
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.pixels.size(), 32u * 32u);
    EXPECT_LE(icon.palette.size(), 16u);
    std::set<int> used;
    int transparent = 0;
    for (int index : icon.pixels) {
        // Pixels are palette indexes, with -1 for transparent. With 16 colours the highest valid
        // index is 15.
        ASSERT_GE(index, -1);
        ASSERT_LT(index, static_cast<int>(icon.palette.size()));
        if (index < 0)
            ++transparent;
        else
            used.insert(index);
    }
    EXPECT_GE(used.size(), 4u);  // a picture, not a blank
    EXPECT_GT(transparent, 0);
    EXPECT_LT(transparent, 32 * 32);
}

TEST(FormDescription, DecodeXpmReadsColoursAndRefusesDamage) {
    // The header reads width 3, height 2, three colour keys, one character per key. Three colour
    // lines and two pixel rows follow.
    static const char* const good[] = {"3 2 3 1",     "  c None", "a c #FF0000",
                                       "b c #0000ff", "ab ",      " ba"};
    const auto picture = form::DecodeXpm(good);
    ASSERT_TRUE(picture.has_value());
    // None takes no palette slot, so a is 0 and b is 1 although they are the second and third
    // keys. Hex digits are read in either case.
    EXPECT_EQ(picture->palette, (std::vector<std::uint32_t>{0xFF0000, 0x0000FF}));
    EXPECT_EQ(picture->pixels, (std::vector<int>{0, 1, -1, -1, 1, 0}));
    // Column first, then row: 1 * 3 + 2 is index 5, the final a.
    EXPECT_EQ(picture->At(2, 1), 0);

    static const char* const shortRow[] = {"3 2 1 1", "a c #FF0000", "aaa", "aa"};
    static const char* const unknownKey[] = {"1 1 1 1", "a c #FF0000", "b"};
    static const char* const namedColour[] = {"1 1 1 1", "a c red", "a"};
    static const char* const badHeader[] = {"1 x 1 1", "a c #FF0000", "a"};
    static const char* const missingRow[] = {"1 2 1 1", "a c #FF0000", "a", nullptr};
    // The loop passes bare pointers, so DecodeXpm gets no array length and must go by the header's
    // counts. In missingRow it meets the null where the second row is due and has to test for it
    // before reading.
    for (const char* const* bad : {shortRow, unknownKey, namedColour, badHeader, missingRow}) {
        SCOPED_TRACE(bad[0]);
        EXPECT_FALSE(form::DecodeXpm(bad).has_value());
    }
}

}  // namespace
}  // namespace quorvane::test
