// The text styles of the interactive search screen, every colour taken
// from one slot of the palette in force, so that a theme changes the whole
// screen at once and each role keeps its slot in every theme.
#ifndef VESKO_CMD_TUI_STYLES_H_
#define VESKO_CMD_TUI_STYLES_H_

#include "cmd/tui/theme.h"
#include "platform/terminal/style.h"

namespace vesko::cmd::tui {

using platform::terminal::Color;
using platform::terminal::Style;

struct Styles {
  Style text;
  Style brand;
  Style div;
  Style prompt_active;
  Style prompt_blur;
  Style title;
  Style sel_title;
  Style url;
  Style url_path;
  Style url_local;
  Style hist;
  Style gray;
  Style sec_text;
  Style time;
  Style count;
  Style section;
  Style sugg_label;
  Style sugg_term;
  Style dialog;
  Style help;
  Color dialog_border;
  Color help_border;
  Color theme_border;
  Style conn;
  Style disc;
  Style status;
  Style spin;
  Style hint_key;
  Style hint;
  Style hint_key_flash;
  Style hint_flash;
  Style thumb;
  Style track;
  Style item;
  Style selected_item;
  Style selected_item_blur;
  Style load_more;
  Style load_more_selected;
  Style theme_picker;
  Style theme_picker_item;
  Style theme_picker_selected;
  Style help_header;
  Style help_action;
  Style tab_active;
  Style tab_inactive;
  Style delete_btn;
  Style delete_btn_sel;
  Style cancel_btn;
  Style cancel_btn_sel;
  Style confirm_btn;
  Style confirm_btn_sel;
  Style placeholder;
  Style domain_label;
  Style domain_header;
};

// The styles of `palette`. Pure: the same palette always gives the same
// record.
Styles BuildStyles(const Palette& palette);

}  // namespace vesko::cmd::tui

#endif  // VESKO_CMD_TUI_STYLES_H_
