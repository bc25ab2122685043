// The frame of the search screen: size guard, header, search line, body
// (result list and details pane), hint line and overlay boxes.
#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "cmd/tui/screen/dialogs.h"
#include "cmd/tui/screen/picker.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tabs.h"
#include "cmd/tui/screen/text.h"
#include "platform/terminal/canvas.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

// One entry of the tab bar: the text drawn, and the action stored with its clickable range.
struct LayoutTab {
  std::string_view label;
  std::string_view action;
};
// The position in this table is the value of ActiveTab, on which keyContext and MainView also
// rely, so reordering it means changing them too. Labels must begin with a single-byte character,
// because a narrow header shows just their first byte.
constexpr LayoutTab kLayoutTabs[] = {
    {"Search", "tab_search"}, {"History", "tab_history"}, {"Rules", "tab_rules"}, {"Add", "tab_add"}};

// A count of zero or less gives an empty string. The unit may be several bytes long, as the
// box-drawing characters are.
std::string LayoutRepeat(std::string_view unit, int n) {
  std::string out;
  out.reserve(unit.size() * static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Returns at least one line, and a closing line break yields an empty last one: "a\n" gives "a"
// and "". The lines are views, so the text must outlive them.
std::vector<std::string_view> LayoutLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Lines longer than `width` cells broken at blanks (a word longer than the
// width stays whole), so that a message shows whole on a narrow window.
std::string LayoutWrap(std::string_view text, int width) {
  std::string out;
  for (std::string_view line : LayoutLines(text)) {
    if (!out.empty()) out += '\n';
    int used = 0;
    std::size_t start = 0;
    // `<=` lets an empty line through once; after the last word, start lies one past the end and
    // the loop stops.
    while (start <= line.size()) {
      std::size_t sp = line.find(' ', start);
      if (sp == std::string_view::npos) sp = line.size();
      const std::string_view word = line.substr(start, sp - start);
      const int ww = term::StringWidth(word);
      // The 1 is the blank before the word. At width 10, "hello world" needs 5 + 1 + 5 = 11 cells,
      // so "world" moves to the next line.
      if (used > 0 && used + 1 + ww > width) {
        out += '\n';
        used = 0;
      } else if (used > 0) {
        out += ' ';
        ++used;
      }
      out.append(word);
      used += ww;
      start = sp + 1;
    }
  }
  return out;
}

// Six rows belong to the frame: header, search line, hints and three dividers. A window of 24 rows
// leaves 18.
int LayoutBodyHeight(const Model& m) { return std::max(m.Height - 6, 1); }

// The content and border colour of the overlay of the visible state; false
// when the state has none.
bool LayoutOverlay(Model& m, std::string* content, term::Color* border) {
  // A helper that returns true has supplied both outputs; help is the case left over.
  if (PickerOverlay(m, content, border)) return true;
  if (DialogsOverlay(m, content, border)) return true;
  if (m.State != ViewState::HELP) return false;
  *content = HelpOverlay(m);
  *border = m.Styles.help_border;
  return true;
}

}  // namespace

// Decides the columns of list and pane, and is the common source for drawing, sizing, mouse bounds
// and focus rules. The last column of the window stays unused.
SplitWidths SearchSplit(const Model& m) {
  SplitWidths s;
  const int full = std::max(m.Width - 1, 1);
  const bool shown = m.ActiveTab == 0 && !m.DetailsURL.empty();
  if (shown && m.Width >= 88) {
    s.docked = true;
    // The pane takes 46 percent within limits. A width of 88 gives 87 * 46 / 100 = 40 for the pane
    // and 47 for the list; a width of 200 would give 91, which is cut to 68 and leaves 131.
    s.details = std::clamp(full * 46 / 100, 38, 68);
    s.list = full - s.details;
  } else if (shown) {
    // Too narrow for both: the pane takes the whole body and the list gets nothing.
    s.details = full;
    s.list = 0;
  } else {
    s.list = full;
  }
  return s;
}

// Applies the split to the widgets. It must run after a change of window size, tab or DetailsURL,
// before content is wrapped or drawn.
void ResizeSearchViewports(Model& m) {
  const SplitWidths s = SearchSplit(m);
  const int full = std::max(m.Width - 1, 1);
  const int b = LayoutBodyHeight(m);
  // Two cells are kept back for the blank and the scrollbar that resultsViewport adds.
  m.Viewport.width = std::max((s.docked ? s.list : full) - 2, 1);
  m.Viewport.height = b;
  m.Viewport.SetYOffset(m.Viewport.YOffset());
  if (!m.DetailsURL.empty() && m.ActiveTab == 0) {
    m.Details.width = std::max((s.docked ? s.details : full) - 2, 1);
    // The heading and the rule take two of the pane's rows; at least one is left for the text.
    m.Details.height = b - 2 < 2 ? 1 : b - 2;
  }
}

// Where the pane is on screen. Row 4 is the first below header, divider, search line and divider.
// At width 100 the pane has 45 columns and starts at 100 - 45 - 1 = 54, which is also the width of
// the list.
Bounds DetailsPaneBounds(const Model& m) {
  const SplitWidths s = SearchSplit(m);
  const int full = std::max(m.Width - 1, 1);
  return Bounds{s.docked ? m.Width - s.details - 1 : 0, 4, s.docked ? s.details : full, LayoutBodyHeight(m)};
}

// Brings a block to exactly `height` rows: surplus lines are dropped, missing ones are added, and
// none is wider than `width`. The frame depends on this, since an extra row would push the hints
// off the screen.
std::string normalizeBlock(std::string_view text, int width, int height) {
  std::vector<std::string_view> lines = LayoutLines(text);
  std::string out;
  for (int i = 0; i < height; ++i) {
    if (i > 0) out += '\n';
    out += truncateAnsi(i < static_cast<int>(lines.size()) ? lines[i] : std::string_view(), width);
  }
  return out;
}

std::string resultsViewport(Model& m, int width, int height) {
  std::string list = normalizeBlock(m.Viewport.View(), m.Viewport.width, height);
  // A scrollbar is drawn only when there are more lines than rows.
  if (m.Viewport.height > 0 && m.Viewport.height < m.Viewport.TotalLineCount()) {
    const std::vector<std::string_view> rows = LayoutLines(list);
    // Held in a variable because the views in `bars` point into it.
    const std::string bar = Scrollbar(m);
    const std::vector<std::string_view> bars = LayoutLines(bar);
    std::string joined;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) joined += '\n';
      joined.append(rows[i]);
      joined += ' ';
      if (i < bars.size()) joined.append(bars[i]);
    }
    list = std::move(joined);
  }
  return normalizeBlock(list, width, height);
}

// Draws the pane in `w` columns, two of which go to the bar and blank at the left of each row.
std::string DetailsPane(Model& m, int w, int h) {
  const int a = std::max(w - 2, 1);
  // An undocked pane has no list beside it to hold the focus, so it counts as focused.
  const bool focused = m.DetailsFocused || !SearchSplit(m).docked;
  std::string title = focused ? m.Styles.help_header.Render("▶ Preview") : m.Styles.gray.Render("  Preview");
  if (m.DetailsLoading) title += " " + m.Spinner.View();
  const std::string close = m.Styles.hint_key.Render("×");
  std::string heading = truncateAnsi(title, std::max(a - 2, 1));
  // The title is padded so that the close mark ends at the right edge: for w = 45 the inner width
  // is 43, the title is padded to 42 and the mark takes the last cell.
  heading = rightPad(heading, std::max(a - term::StringWidth(close), 1)) + close;
  const std::string rule = m.Styles.div.Render(LayoutRepeat("─", a));
  const std::string body = normalizeBlock(m.Details.View(), a, std::max(h - 2, 1));
  const std::string block = normalizeBlock(heading + "\n" + rule + "\n" + body, a, h);
  const std::string bar = m.Styles.div.Render("│") + " ";
  std::string out;
  for (std::string_view line : LayoutLines(block)) {
    if (!out.empty()) out += '\n';
    out += bar;
    out.append(line);
  }
  return out;
}

std::string SearchBody(Model& m) {
  const SplitWidths s = SearchSplit(m);
  const int b = LayoutBodyHeight(m);
  // With no room for both, an open preview replaces the list.
  if (!s.docked && s.details > 0) return DetailsPane(m, s.details, b);
  const std::string list = resultsViewport(m, s.list, b);
  if (!s.docked) return list;
  const std::string pane = DetailsPane(m, s.details, b);
  return term::JoinHorizontal({list, pane});
}

// Cases are tested from the most pressing to the least: a running search hides the old count, and
// blank input is reported before missing results.
std::string workspaceStatus(const Model& m) {
  auto counted = [](std::size_t n, std::string_view noun) {
    return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
  };
  if (m.ActiveTab != 0) return TabsWorkspaceStatus(m);
  if (m.IsSearching) return m.Styles.spin.Render(m.Spinner.View() + " searching…");
  const bool blank = IsBlankASCII(m.TextInput.Value());
  if (blank) return m.Styles.status.Render("Type to search");
  if (!m.Results) return m.Styles.status.Render("No results");
  if (!m.Results->Error.empty()) return m.Styles.status.Render("Invalid query");
  const std::size_t h = m.Results->History.size();
  // The total can be smaller than the number of documents at hand, so the larger count wins. With
  // a total of 5, 2 history entries and 8 visible documents, this is max(7, 10) = 10.
  const std::size_t n = std::max<std::size_t>(m.Results->Total + h, h + m.VisibleDocuments().size());
  std::string text = counted(n, "result");
  if (!m.Results->SearchDuration.empty()) text += "  " + sanitizeTerminalLine(m.Results->SearchDuration);
  return m.Styles.status.Render(text);
}

std::string renderStatusMessage(const Model& m, std::string_view text, NoticeKind kind) {
  // Notices can contain error text from elsewhere, so control characters mustn't reach the
  // terminal. A message is also held to one line to keep the header one row high.
  const std::string clean = sanitizeTerminalLine(text);
  switch (kind) {
    case NoticeKind::NoticeSuccess: return m.Styles.conn.Render("✓ " + clean);
    case NoticeKind::NoticeWarning: return m.Styles.spin.Render("! " + clean);
    case NoticeKind::NoticeError: return m.Styles.disc.Render("! " + clean);
    default: return m.Styles.status.Render("◆ " + clean);
  }
}

// Draws the header row and records where each tab lies in it. Both happen in one pass, so the
// click ranges follow the narrow or wide form just drawn.
std::string Header(Model& m) {
  const int w = std::max(m.Width - 1, 1);
  const bool narrow = w < 64;
  m.TabTargets.clear();
  std::string left = narrow ? std::string(" ") : " " + m.Styles.brand.Render("vesko") + "  ";
  // Widths are measured in cells, not bytes, because the text contains colour sequences.
  int x = term::StringWidth(left);
  for (std::size_t i = 0; i < std::size(kLayoutTabs); ++i) {
    const std::string_view label = narrow ? kLayoutTabs[i].label.substr(0, 1) : kLayoutTabs[i].label;
    const std::string tab = static_cast<int>(i) == m.ActiveTab
                                ? m.Styles.tab_active.Render("[" + std::string(label) + "]")
                                : m.Styles.tab_inactive.Render(" " + std::string(label) + " ");
    const int tw = term::StringWidth(tab);
    // The end is exclusive. If a tab at x = 1 is 3 cells wide it covers 1 to 4, and the next
    // begins at 5 after the blank.
    m.TabTargets.push_back(HintRegion{x, x + tw, std::string(kLayoutTabs[i].action)});
    x += tw + 1;
    if (i > 0) left += ' ';
    left += tab;
  }
  auto flag = [&](std::string_view wide, std::string_view small) {
    const std::string f = "  " + m.Styles.conn.Render(narrow ? small : wide);
    // A flag that would fill the row to its edge is left out rather than cut.
    if (term::StringWidth(left) + term::StringWidth(f) < w) left += f;
  };
  if (m.SortMode == "domain") flag("[domain]", "D");
  if (m.SemanticOn) flag("[semantic]", "S");
  std::string right;
  // A notice comes before the connection state. Of the failures, denied access is tested before
  // the general refusal, since it has a status too but isn't retried.
  if (!m.Notice.empty()) {
    right = renderStatusMessage(m, m.Notice, m.NoticeKind);
  } else if (m.WsReady) {
    right = m.Styles.conn.Render("●") + "  " + workspaceStatus(m);
  } else if (m.AccessDenied()) {
    right = m.Styles.disc.Render("● access denied · pass a token with -t or app.access_token");
  } else if (m.ConnRefusedStatus != 0) {
    right = m.Styles.disc.Render("● server answered " + std::to_string(m.ConnRefusedStatus) + " · retrying…");
  } else {
    right = m.Styles.disc.Render("● offline · retrying…");
  }
  const int lw = term::StringWidth(left);
  const int room = std::max(w - lw, 0);
  // The right part gives way: it is shortened to what the tabs leave, and the padding below puts
  // its end at the row's edge.
  if (term::StringWidth(right) > room) right = truncateAnsi(right, room);
  return left + std::string(static_cast<std::size_t>(std::max(w - lw - term::StringWidth(right), 0)), ' ') + right;
}

// Chooses the key list for the hint line, the click ranges and the help box, so all three describe
// the same context. The preview comes first because it has keys of its own.
KeyContext keyContext(const Model& m) {
  if (m.State == ViewState::DETAILS) return KeyContext::kDetails;
  if (m.ActiveTab == 1) return KeyContext::kHistory;
  if (m.ActiveTab == 2) return KeyContext::kRules;
  if (m.ActiveTab == 3) return KeyContext::kAdd;
  if (m.State != ViewState::INPUT) return KeyContext::kResults;
  // Tested before the empty case: a query without hits may still have a suggestion to accept.
  if (m.Results && !m.Results->QuerySuggestion.empty()) return KeyContext::kSuggestion;
  if (m.GetTotalResults() == 0) return KeyContext::kSearchEmpty;
  return KeyContext::kSearch;
}

namespace {

term::Help LayoutShortHelp(const Model& m) {
  // Works on a copy, leaving the model's help settings as they are.
  term::Help h = m.Help;
  h.width = std::max(m.Width - 4, 1);
  h.short_separator = m.ThemeName == "no-color" ? " | " : " · ";
  return h;
}

}  // namespace

std::string Hints(const Model& m) {
  const term::Help h = LayoutShortHelp(m);
  const std::vector<Hint> hints = m.Keys.For(keyContext(m)).ShortHints();
  // The hand-made drawing is used only if the flashed action is among the hints; otherwise the
  // help view draws the line.
  const bool flashing = !m.HintFlash.empty() &&
                        std::any_of(hints.begin(), hints.end(), [&](const Hint& x) { return x.action == m.HintFlash; });
  if (!flashing) {
    std::vector<term::Binding> bindings;
    bindings.reserve(hints.size());
    for (const Hint& x : hints) bindings.push_back(x.binding);
    return "  " + h.ShortHelpView(bindings);
  }
  // The hint of the action just used is drawn highlighted; the layout is
  // the help view's, item for item.
  std::string out = "  ";
  int used = 0;
  bool first = true;
  for (const Hint& x : hints) {
    if (!x.binding.enabled) continue;
    const bool lit = x.action == m.HintFlash;
    // The separator belongs to the item after it, so its width counts when deciding whether that
    // item fits.
    const std::string sep = first ? std::string() : h.separator_style.Render(h.short_separator);
    const std::string item = (lit ? m.Styles.hint_key_flash : h.key_style).Render(x.binding.help_key) + " " +
                             (lit ? m.Styles.hint_flash : h.desc_style).Render(x.binding.help_desc);
    const int w = term::StringWidth(sep) + term::StringWidth(item);
    if (h.width > 0 && used + w > h.width) {
      const std::string tail = " " + h.separator_style.Render(h.ellipsis);
      // The ellipsis is added only where it still fits, so the line doesn't outgrow its width.
      if (used + term::StringWidth(tail) <= h.width) out += tail;
      break;
    }
    out += sep;
    out += item;
    used += w;
    first = false;
  }
  return out;
}

std::vector<HintRegion> ComputeHintRegions(const Model& m) {
  const term::Help h = LayoutShortHelp(m);
  const int sep = term::StringWidth(h.separator_style.Render(h.short_separator));
  std::vector<HintRegion> out;
  // Skips the two blanks that Hints puts at the start of the line.
  int x = 2;
  bool first = true;
  for (const Hint& hint : m.Keys.For(keyContext(m)).ShortHints()) {
    if (!first) x += sep;
    first = false;
    HintRegion r;
    r.X0 = x;
    // The 1 is the blank between key and description. A 5-cell key with a 4-cell description makes
    // a range of 10 cells.
    x += term::StringWidth(h.key_style.Render(hint.binding.help_key)) +
         term::StringWidth(h.desc_style.Render(hint.binding.help_desc)) + 1;
    r.X1 = x;
    r.Action = hint.action;
    out.push_back(std::move(r));
  }
  return out;
}

std::string HelpOverlay(const Model& m) {
  term::Help h = m.Help;
  h.width = std::max(m.Width - 13, 20);
  h.key_style = m.Styles.hint_key;
  h.desc_style = m.Styles.help_action;
  h.separator_style = m.Styles.div;
  const std::string text = m.Styles.help_header.Render("Keyboard shortcuts") + "\n\n" +
                           h.FullHelpView(m.Keys.For(keyContext(m)).FullHelp());
  return m.Styles.help.Render(text);
}

// Puts a border around the content, sized by its widest line. A `max_width` of 0 or less sets no
// limit; otherwise longer lines are cut to it.
std::string renderOverlayBox(std::string_view content, term::Color border, int max_width) {
  std::vector<std::string> lines;
  for (std::string_view l : LayoutLines(content)) lines.emplace_back(l);
  int a = 0;
  for (const std::string& l : lines) a = std::max(a, term::StringWidth(l));
  if (max_width > 0 && a > max_width) {
    for (std::string& l : lines) {
      if (term::StringWidth(l) > max_width) l = truncateAnsi(l, max_width);
    }
    a = max_width;
  }
  term::Style bs;
  bs.Foreground(border);
  term::Style close_style;
  close_style.Foreground(border).Bold();
  // The top edge is made of four parts that add up to the inner width. For a = 40 these are 18
  // dashes, 3 cells for the handle, 16 dashes and 3 for the close button.
  const int d = std::max((a - 3) / 2, 0);
  std::string top("╭");
  top += LayoutRepeat("─", d);
  top += " ≡ ";
  top += LayoutRepeat("─", std::max(a - 3 - d - 3, 0));
  std::string out = bs.Render(top);
  out += close_style.Render("[x]");
  out += bs.Render("╮");
  const std::string bar = bs.Render("│");
  for (const std::string& l : lines) {
    out += '\n';
    out += bar;
    out += l;
    // Shorter lines are filled up so that the right border stays straight.
    out.append(static_cast<std::size_t>(std::max(a - term::StringWidth(l), 0)), ' ');
    out += bar;
  }
  std::string bottom("╰");
  bottom += LayoutRepeat("─", a);
  bottom += "╯";
  out += '\n';
  out += bs.Render(bottom);
  return out;
}

std::string renderOverlay(std::string_view base, std::string_view box, int cw, int ch, int ox, int oy) {
  term::Canvas canvas(std::max(cw, 1), std::max(ch, 1));
  canvas.Draw(base, 0, 0);
  // Must come between the two drawings: it dims the screen behind, and the box drawn afterwards
  // keeps its full strength.
  canvas.AddAttrs(term::kAttrFaint);
  const int bw = term::BlockWidth(box);
  const int bh = static_cast<int>(LayoutLines(box).size());
  // Centred, then shifted, then held inside. With 99 columns, a box of 40 and a shift of 50, 29 +
  // 50 = 79 is limited to 59. A box wider than the canvas starts at 0 and loses its right side.
  const int x = std::max(std::min(ox + (cw - bw) / 2, cw - bw), 0);
  const int y = std::max(std::min(oy + (ch - bh) / 2, ch - bh), 0);
  canvas.Draw(box, x, y);  // clipped to the canvas
  return canvas.Render();
}

// Gives the mouse code the place of the box by building it again and repeating the arithmetic of
// renderOverlay. The width limit and the position formula must stay the same as in View and
// renderOverlay, or clicks would miss the box. Without an overlay the result is empty.
Bounds OverlayBounds(Model& m) {
  std::string content;
  term::Color border;
  if (!LayoutOverlay(m, &content, &border)) return Bounds{};
  const std::string box = renderOverlayBox(content, border, std::max(m.Width - 5, 20));
  const int bw = term::BlockWidth(box);
  const int bh = static_cast<int>(LayoutLines(box).size());
  const int cw = m.Width - 1;
  const int a = cw - bw;
  const int x = std::max(std::min(a / 2 + m.OverlayOffX, a), 0);
  const int c = m.Height - bh;
  const int y = std::max(std::min(c / 2 + m.OverlayOffY, c), 0);
  // The box as drawn: clipped to the canvas.
  return Bounds{x, y, std::max(std::min(bw, cw - x), 0), std::max(std::min(bh, m.Height - y), 0)};
}

std::string MainView(Model& m) {
  const std::string divider = m.Styles.div.Render(LayoutRepeat("─", std::max(m.Width - 1, 0)));
  const std::string header = Header(m);
  // These tabs draw their own body and have no search line.
  if (m.ActiveTab >= 1 && m.ActiveTab <= 3) {
    return header + "\n" + divider + "\n" + WorkspaceView(m) + "\n" + divider + "\n" + Hints(m);
  }
  const std::string prompt = m.State == ViewState::INPUT ? m.Styles.prompt_active.Render("▶")
                                                         : m.Styles.prompt_blur.Render("·");
  const std::string search_line = "  " + prompt + " " + m.TextInput.View();
  // Repeated for each frame, before SearchBody reads the viewport sizes.
  ResizeSearchViewports(m);
  std::string frame;
  // A starting guess of four bytes per cell, to spare repeated growth; a longer frame still fits.
  frame.reserve(static_cast<std::size_t>(m.Width) * static_cast<std::size_t>(m.Height) * 4);
  frame += header;
  frame += '\n';
  frame += divider;
  frame += '\n';
  frame += search_line;
  frame += '\n';
  frame += divider;
  frame += '\n';
  frame += SearchBody(m);
  frame += '\n';
  frame += divider;
  frame += '\n';
  frame += Hints(m);
  return frame;
}

std::string View(Model& m) {
  if (!m.Ready) return "Starting Vesko…";
  // Below this size the frame isn't attempted; the message is wrapped to the window instead.
  if (m.Width < 20 || m.Height < 14) {
    return LayoutWrap(
        fmt::format("Terminal too small\nNeed at least 20×14; current size is {}×{}.", m.Width, m.Height),
        std::max(m.Width - 1, 1));
  }
  // The screen is drawn in full even under an overlay, because it stays visible, dimmed, around
  // the box.
  std::string base = MainView(m);
  std::string content;
  term::Color border;
  if (!LayoutOverlay(m, &content, &border)) return base;
  const std::string box = renderOverlayBox(content, border, std::max(m.Width - 5, 20));
  return renderOverlay(base, box, m.Width - 1, m.Height, m.OverlayOffX, m.OverlayOffY);
}

}  // namespace vesko::cmd::tui::screen
