/*
 * Checks the mapping from palette to styles by listing the fields of a record under their names
 * and comparing or scanning the lists. One test changes single slots and looks at which fields
 * follow, while the others build from the terminal's own palette and from a palette without
 * colours. Failures can therefore name the field concerned.
 */
#include "cmd/tui/styles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/terminal/width.h"

namespace vesko::cmd::tui {
namespace {

namespace term = platform::terminal;

// Every field of Styles with its name: a style or one of the three colours.
struct StylesField {
  std::string name;
  // Exactly one of style and color is set, and code here tells the two kinds apart by testing
  // color.
  const Style* style = nullptr;
  const Color* color = nullptr;
};

// The entries point into `s`, which must outlive them. Their order is fixed, so the same index
// means the same field in the lists of two records.
std::vector<StylesField> StylesFields(const Styles& s) {
// #f turns the member's name into the entry's name, so the two cannot drift apart.
#define VESKO_STYLE(f) StylesField{#f, &s.f, nullptr}
#define VESKO_COLOR(f) StylesField{#f, nullptr, &s.f}
  return {VESKO_STYLE(text), VESKO_STYLE(brand), VESKO_STYLE(div), VESKO_STYLE(prompt_active),
          VESKO_STYLE(prompt_blur), VESKO_STYLE(title), VESKO_STYLE(sel_title), VESKO_STYLE(url),
          VESKO_STYLE(url_path), VESKO_STYLE(url_local), VESKO_STYLE(hist), VESKO_STYLE(gray),
          VESKO_STYLE(sec_text), VESKO_STYLE(time), VESKO_STYLE(count), VESKO_STYLE(section),
          VESKO_STYLE(sugg_label), VESKO_STYLE(sugg_term), VESKO_STYLE(dialog), VESKO_STYLE(help),
          VESKO_COLOR(dialog_border), VESKO_COLOR(help_border), VESKO_COLOR(theme_border), VESKO_STYLE(conn),
          VESKO_STYLE(disc), VESKO_STYLE(status), VESKO_STYLE(spin), VESKO_STYLE(hint_key), VESKO_STYLE(hint),
          VESKO_STYLE(hint_key_flash), VESKO_STYLE(hint_flash), VESKO_STYLE(thumb), VESKO_STYLE(track),
          VESKO_STYLE(item), VESKO_STYLE(selected_item), VESKO_STYLE(selected_item_blur), VESKO_STYLE(load_more),
          VESKO_STYLE(load_more_selected), VESKO_STYLE(theme_picker), VESKO_STYLE(theme_picker_item),
          VESKO_STYLE(theme_picker_selected), VESKO_STYLE(help_header), VESKO_STYLE(help_action),
          VESKO_STYLE(tab_active), VESKO_STYLE(tab_inactive), VESKO_STYLE(delete_btn), VESKO_STYLE(delete_btn_sel),
          VESKO_STYLE(cancel_btn), VESKO_STYLE(cancel_btn_sel), VESKO_STYLE(confirm_btn),
          VESKO_STYLE(confirm_btn_sel), VESKO_STYLE(placeholder), VESKO_STYLE(domain_label),
          VESKO_STYLE(domain_header)};
#undef VESKO_STYLE
#undef VESKO_COLOR
}

// A style counts as coloured if its text, background or border has a colour; padding and
// attributes do not count.
bool StylesFieldHasColor(const StylesField& f) {
  if (f.color) return !f.color->IsNone();
  return !f.style->fg.IsNone() || !f.style->bg.IsNone() || !f.style->border_fg.IsNone();
}

// Counts the entries listed above, 51 styles and 3 colours, not the members of Styles: a new
// member needs an entry there and a higher number here. The temporary record is gone after this
// statement, but only the size is read.
TEST(StylesTest, FiftyFourFields) { EXPECT_EQ(StylesFields(Styles{}).size(), 54u); }

TEST(StylesTest, Base0dColoursExactlyItsFields) {
  // A copy, so that single slots can be changed between builds.
  Palette p = *GetPalette("catppuccin-mocha");
  const Styles before = BuildStyles(p);
  p.base0d = "#ff0000";
  const Styles after = BuildStyles(p);
  const auto a = StylesFields(before), b = StylesFields(after);
  std::set<std::string> changed;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Compares the values pointed to; the pointers themselves differ, since the records are
    // separate objects.
    const bool same = a[i].color ? *a[i].color == *b[i].color : *a[i].style == *b[i].style;
    if (!same) changed.insert(a[i].name);
  }
  // Equality of sets fails both when an unlisted field follows base0d and when a listed one does
  // not.
  EXPECT_EQ(changed, (std::set<std::string>{"brand", "sel_title", "url", "hint_key_flash", "theme_picker_selected",
                                            "help_header", "tab_active", "domain_header", "selected_item",
                                            "help_border"}));
  // Being changed is not enough: these fields must hold the new colour itself, in the foreground
  // or in the border.
  const Color red = Color::RGB(0xff0000);
  EXPECT_EQ(after.brand.fg, red);
  EXPECT_EQ(after.selected_item.border_fg, red);
  EXPECT_EQ(after.help_border, red);
  EXPECT_EQ(after.domain_header.fg, red);

  // base0a and base0f change nothing.
  p.base0a = "#123456";
  p.base0f = "#654321";
  // base0d is still red here, so the comparison is with `after` and any difference could come only
  // from the two slots just set.
  const Styles third = BuildStyles(p);
  const auto c = StylesFields(third);
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_TRUE(c[i].color ? *c[i].color == *b[i].color : *c[i].style == *b[i].style) << c[i].name;
  }
}

// The terminal's palette uses its numbered colours, and none for plain text and the two
// backgrounds, which leaves the terminal's own defaults in place.
TEST(StylesTest, TerminalPalette) {
  const Styles s = BuildStyles(TerminalPalette());
  EXPECT_TRUE(s.text.fg.IsNone());
  EXPECT_EQ(s.brand.fg, Color::Ansi(4));
  EXPECT_EQ(s.url.fg, Color::Ansi(4));
  EXPECT_EQ(s.disc.fg, Color::Ansi(1));
  EXPECT_EQ(s.delete_btn.fg, Color::Ansi(1));
  EXPECT_EQ(s.conn.fg, Color::Ansi(2));
  EXPECT_EQ(s.confirm_btn.fg, Color::Ansi(2));
  EXPECT_EQ(s.thumb.fg, Color::Ansi(5));
  EXPECT_EQ(s.div.fg, Color::Ansi(8));
  EXPECT_EQ(s.hint.fg, Color::Ansi(8));
  EXPECT_TRUE(s.domain_header.bg.IsNone());
  EXPECT_TRUE(s.load_more_selected.bg.IsNone());
  // Bold is 1 and foreground colour 4 is 30 + 4 = 34, hence 1;34 before the text and a reset after
  // it.
  EXPECT_EQ(s.brand.Render("V", term::ColorProfile::kAnsi16), "\x1b[1;34mV\x1b[0m");
}

TEST(StylesTest, NoColourKeepsAttributesPaddingAndBorders) {
  // The colour slots keep their defaults, which must come out as no colour in every field.
  Palette none;
  none.name = "no-color";
  const Styles s = BuildStyles(none);
  for (const StylesField& f : StylesFields(s)) EXPECT_FALSE(StylesFieldHasColor(f)) << f.name;
  EXPECT_TRUE(s.brand.Has(term::kAttrBold));
  EXPECT_TRUE(s.sec_text.Has(term::kAttrFaint));
  EXPECT_TRUE(s.sec_text.Has(term::kAttrItalic));
  EXPECT_TRUE(s.delete_btn_sel.Has(term::kAttrReverse));
  EXPECT_EQ(s.dialog.pad_top, 1);
  EXPECT_EQ(s.dialog.pad_left, 2);
  EXPECT_EQ(s.item.pad_left, 2);
  // The selection bar: one bar column and one padding column, the width of
  // an item's two padding columns.
  EXPECT_EQ(term::StringWidth(s.selected_item.Render("abc")), term::StringWidth(s.item.Render("abc")));
  // Without escapes the bar's glyph and one space remain before the text: 1 + 1 + 3 = 5 cells, as
  // with the item's two spaces.
  EXPECT_EQ(term::StripEscapes(s.selected_item.Render("abc")), "┃ abc");
  EXPECT_EQ(term::StripEscapes(s.selected_item_blur.Render("abc")), "│ abc");
  EXPECT_EQ(term::StripEscapes(s.item.Render("abc")), "  abc");
  // Padding makes each row 2 + 2 + 2 = 6 cells wide, and the blank rows are filled to that width
  // too.
  EXPECT_EQ(term::StripEscapes(s.help.Render("ab")), "      \n  ab  \n      ");
}

}  // namespace
}  // namespace vesko::cmd::tui
