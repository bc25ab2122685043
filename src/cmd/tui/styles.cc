/*
 * Builds the complete style record in a single pass over a palette, each field assigned once. A
 * foreground style comes from StylesFg, and attributes, a background, padding or a border are
 * chained onto it or onto an empty Style. Nothing is cached here, so a changed palette shows only
 * in a record built afterwards.
 */
#include "cmd/tui/styles.h"

#include "platform/terminal/color.h"

namespace vesko::cmd::tui {
namespace {

using platform::terminal::ParseColor;

// When ParseColor yields no colour, the foreground stays none and attributes chained afterwards
// still apply.
Style StylesFg(const std::string& slot) { return Style().Foreground(ParseColor(slot)); }

}  // namespace

Styles BuildStyles(const Palette& p) {
  namespace term = platform::terminal;
  // A field left out below would silently keep its default style, so a new member of Styles needs
  // its own line here.
  Styles s;
  s.text = StylesFg(p.base05);
  s.brand = StylesFg(p.base0d).Bold();
  s.div = StylesFg(p.base03);
  s.prompt_active = StylesFg(p.base09).Bold();
  s.prompt_blur = StylesFg(p.base03);
  s.title = StylesFg(p.base05).Bold();
  s.sel_title = StylesFg(p.base0d).Bold();
  s.url = StylesFg(p.base0d);
  s.url_path = StylesFg(p.base03);
  s.url_local = StylesFg(p.base0c);
  s.hist = StylesFg(p.base09);
  s.gray = StylesFg(p.base04);
  s.sec_text = StylesFg(p.base04).Faint().Italic();
  s.time = StylesFg(p.base03);
  s.count = StylesFg(p.base09).Bold();
  s.section = StylesFg(p.base03);
  s.sugg_label = StylesFg(p.base03).Italic();
  s.sugg_term = StylesFg(p.base09).Bold().Italic();
  // One blank row above and below, two blank columns on either side. The style has no border; the
  // frame's colour is the separate dialog_border.
  s.dialog = Style().Padding(1, 2, 1, 2);
  s.help = Style().Padding(1, 2, 1, 2);
  s.dialog_border = ParseColor(p.base08);
  s.help_border = ParseColor(p.base0d);
  s.theme_border = ParseColor(p.base0e);
  s.conn = StylesFg(p.base0b).Bold();
  s.disc = StylesFg(p.base08).Bold();
  s.status = StylesFg(p.base04);
  s.spin = StylesFg(p.base09);
  s.hint_key = StylesFg(p.base04).Bold();
  s.hint = StylesFg(p.base03);
  // Reverse swaps foreground and background, so the flash stays visible when the palette has no
  // colours.
  s.hint_key_flash = StylesFg(p.base0d).Bold().Reverse();
  s.hint_flash = StylesFg(p.base06);
  s.thumb = StylesFg(p.base0e).Bold();
  s.track = StylesFg(p.base03);
  s.item = Style().PaddingLeft(2);
  // One bar column and one padding column take the place of the two
  // padding columns of an unselected item.
  s.selected_item =
      Style().BorderStyle(term::ThickBorder(), term::kEdgeLeft).BorderForeground(ParseColor(p.base0d)).PaddingLeft(1);
  // Same width as selected_item, so text does not shift when the two are swapped; only the bar's
  // weight and colour differ.
  s.selected_item_blur =
      Style().BorderStyle(term::NormalBorder(), term::kEdgeLeft).BorderForeground(ParseColor(p.base03)).PaddingLeft(1);
  s.load_more = StylesFg(p.base09).Bold();
  s.load_more_selected = StylesFg(p.base09).Background(ParseColor(p.base02)).Bold();
  s.theme_picker = Style().Padding(1, 2, 1, 2);
  s.theme_picker_item = StylesFg(p.base04);
  s.theme_picker_selected = StylesFg(p.base0d).Bold();
  s.help_header = StylesFg(p.base0d).Bold();
  s.help_action = StylesFg(p.base04);
  s.tab_active = StylesFg(p.base0d).Bold();
  s.tab_inactive = StylesFg(p.base04);
  s.delete_btn = StylesFg(p.base08).Bold();
  s.delete_btn_sel = StylesFg(p.base08).Bold().Reverse();
  s.cancel_btn = StylesFg(p.base05);
  s.cancel_btn_sel = StylesFg(p.base05).Reverse();
  s.confirm_btn = StylesFg(p.base0b).Bold();
  s.confirm_btn_sel = StylesFg(p.base0b).Bold().Reverse();
  s.placeholder = StylesFg(p.base03);
  s.domain_label = StylesFg(p.base0c).Faint();
  s.domain_header = StylesFg(p.base0d).Background(ParseColor(p.base01)).Bold();
  return s;
}

}  // namespace vesko::cmd::tui
