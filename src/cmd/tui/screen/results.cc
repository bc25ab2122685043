// The text of the result list: history items, documents (optionally in
// domain groups), the load-more row, the did-you-mean line and the empty
// states; and the scrollbar beside it.
#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/text.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

int ResultsLineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The unit is appended whole, so a multi-byte character such as "─" stays intact. Zero or a
// negative count gives an empty string.
std::string ResultsRepeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

// `text` in the block style, every line cut to `w` cells.
std::string ResultsWrap(const term::Style& style, std::string_view text, int w) {
  // Rendering comes before measuring, so any cells the style adds count towards `w`.
  const std::string rendered = style.Render(text);
  if (term::BlockWidth(rendered) <= w) return rendered;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = rendered.find('\n', start);
    const std::string_view line =
        std::string_view(rendered).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Only lines that are too wide go through Truncate; the others are copied unchanged. The
    // number of lines stays the same, which the line offsets in Results depend on.
    out += term::StringWidth(line) > w ? term::Truncate(line, w) : std::string(line);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// The selected row keeps a look of its own when the keyboard is elsewhere, so the selection stays
// visible.
const term::Style& ResultsBlockStyle(const Model& m, bool selected) {
  if (!selected) return m.Styles.item;
  return listHasFocus(m) ? m.Styles.selected_item : m.Styles.selected_item_blur;
}

}  // namespace

// In the DETAILS state the list counts as focused only while the pane is docked beside it and does
// not hold the focus itself.
bool listHasFocus(const Model& m) {
  if (m.State == ViewState::RESULTS) return true;
  return m.State == ViewState::DETAILS && SearchSplit(m).docked && !m.DetailsFocused;
}

std::string emptyState(const Model& m, std::string_view title, std::string_view hint) {
  return "\n  " + m.Styles.help_header.Render(title) + "\n  " + m.Styles.gray.Render(hint);
}

// `c` is the width of the text inside the block. The title gets what remains after the four cells
// of "[H] " and the count tag with its gap: with c = 60 and a tag of 2 cells, t is 3 and r is 53,
// and 4 + 53 + 1 + 2 fills the 60.
std::string HistoryItemBlock(const Model& m, const client::SearchHistoryItem& item, bool selected, int c) {
  const term::Style& title_style = selected && listHasFocus(m) ? m.Styles.sel_title : m.Styles.title;
  std::string tag;
  int t = 0;
  if (item.Count > 0) {
    tag = m.Styles.count.Render(fmt::format("×{}", item.Count));
    t = term::StringWidth(tag) + 1;
  }
  // In a very narrow list this can drop to zero or below, hence the minimum of 1 for renderTitle.
  const int r = c - t - 4;
  const std::string title = rightPad(renderTitle(collapseSpace(item.Title), std::max(r, 1), title_style), r);
  std::string line1 = m.Styles.hist.Render("[H] ") + title +
                      std::string(static_cast<std::size_t>(std::max(t - term::StringWidth(tag), 0)), ' ') + tag;
  const std::string line2 = renderURL(item.URL, "", c, m.Styles);
  return ResultsWrap(ResultsBlockStyle(m, selected), line1 + "\n" + line2, c + 2);
}

// The domain and label tags carry their trailing space, so their measured widths include the gap;
// the age needs one cell more for the space before it. With c = 60, a domain tag of 14 cells, no
// label and an age of 6, the title gets 60 - 7 - 14 = 39 cells.
std::string DocumentBlock(const Model& m, const client::Document& doc, bool selected, int c) {
  const term::Style& title_style = selected && listHasFocus(m) ? m.Styles.sel_title : m.Styles.title;
  std::string domain_tag;
  const std::string domain = sanitizeTerminalLine(stripWWW(doc.Domain));
  if (!domain.empty()) domain_tag = m.Styles.domain_label.Render("[" + domain + "]") + " ";
  std::string label_tag;
  const std::string label = sanitizeTerminalLine(doc.Label);
  if (!label.empty()) label_tag = m.Styles.sugg_term.Render("[" + truncateEllipsis(label, 18) + "]") + " ";
  const std::string age_text = relativeTime(doc.Updated);
  const std::string age = age_text.empty() ? std::string() : m.Styles.time.Render(age_text);
  const int age_room = age_text.empty() ? 0 : term::StringWidth(age) + 1;
  const int r = c - age_room - term::StringWidth(domain_tag) - term::StringWidth(label_tag);
  const std::string title = rightPad(renderTitle(collapseSpace(doc.Title), std::max(r, 1), title_style), r);
  std::string block = label_tag + domain_tag + title;
  if (!age_text.empty()) block += " " + age;
  block += "\n" + renderURL(doc.URL, doc.Domain, c, m.Styles);
  // Only the selected document shows its text, so its block is taller than the others. Moving the
  // selection therefore shifts the rows below, and the list has to be built again for its offsets
  // to hold.
  if (selected && !doc.Text.empty() && c > 0) {
    block += "\n" + m.Styles.sec_text.Render(truncateEllipsis(sanitizeTerminalLine(doc.Text), c));
  }
  return ResultsWrap(ResultsBlockStyle(m, selected), block, c + 2);
}

// Builds the list text and, as it goes, records in LineOffsets the first line of each selectable
// row. Entry i belongs to the row with SelectedIdx i: history first, then documents, then the
// load-more row.
std::string Results(Model& m) {
  const auto docs = m.VisibleDocuments();
  // Reset before the early returns, so an empty state leaves no offsets from an earlier list
  // behind.
  m.LineOffsets.clear();
  m.SuggestionHeight = 0;
  // Past this branch m.Results is set, and the code below uses it without checking.
  const bool empty = !m.Results || (docs.empty() && m.Results->History.empty());
  if (empty) {
    const std::string input = sanitizeTerminalLine(m.TextInput.Value());
    // The order of these checks decides which message wins: a running search hides connection
    // trouble, and a refusal with a known cause comes before the general offline text.
    if (m.IsSearching) return m.Styles.gray.Render("  " + m.Spinner.View() + " searching…");
    if (!m.WsReady && m.AccessDenied()) {
      return emptyState(m, "Access denied",
                        "The server refused the search connection. Start again with an access token: "
                        "-t TOKEN on the command line, or app.access_token in the configuration file.");
    }
    if (!m.WsReady && m.ConnRefusedStatus != 0) {
      return emptyState(m, "Search unavailable",
                        "The server answered " + std::to_string(m.ConnRefusedStatus) +
                            " to the search connection. Vesko is retrying automatically.");
    }
    if (!m.WsReady) {
      return emptyState(m, "Search is offline", "Vesko is reconnecting automatically. Your query will stay here.");
    }
    if (m.Results && !m.Results->Error.empty()) {
      std::string hint = sanitizeTerminalLine(m.Results->Error);
      // The expanded query is shown only when it differs from what was typed.
      if (!m.Results->Query.Text.empty() && m.Results->Query.Text != m.TextInput.Value()) {
        hint += "\nExpanded query: " + sanitizeTerminalLine(m.Results->Query.Text);
      }
      return emptyState(m, "Invalid query", hint);
    }
    if (input.empty()) return emptyState(m, "Search your history", "Type above to search indexed content and past visits.");
    const std::string title =
        "No results for “" + truncateEllipsis(input, std::max(m.Viewport.width - 22, 8)) + "”";
    if (m.Results && !m.Results->QuerySuggestion.empty()) {
      return emptyState(m, title,
                        "Did you mean “" +
                            truncateEllipsis(sanitizeTerminalLine(m.Results->QuerySuggestion),
                                             std::max(m.Viewport.width - 24, 8)) +
                            "”? Press Enter to try it.");
    }
    return emptyState(m, title, "Try fewer words or check the spelling.");
  }

  const auto& hist = m.Results->History;
  // A viewport 80 cells wide gives w = 77 for a whole block and c = 75 for its text; the item
  // blocks are cut at c + 2, which is w again.
  const int w = std::max(m.Viewport.width - 3, 1);
  const int c = std::max(w - 2, 1);
  std::vector<std::string> blocks;
  int listed = 0;
  int line = 0;
  auto add = [&](std::string block, bool row) {
    if (row) m.LineOffsets.push_back(line);
    line += ResultsLineBreaks(block) + 2;
    blocks.push_back(std::move(block));
  };
  for (const client::SearchHistoryItem& item : hist) {
    if (listed >= m.Limit) break;
    add(HistoryItemBlock(m, item, listed == m.SelectedIdx, c), true);
    ++listed;
  }
  // The divider is added only when at least one document will follow it. Like the group lines it
  // moves the line count on but gets no offset, so it cannot be selected.
  if (listed > 0 && !docs.empty() && listed < m.Limit) add(sectionDivider(w, m.Styles), false);
  const bool grouped = m.SortMode == "domain";
  bool group_open = false;
  std::string group;
  auto close_group = [&] { add("  " + m.Styles.div.Render(ResultsRepeat("─", std::max(w - 3, 0))), false); };
  for (const client::Document* doc : docs) {
    if (listed >= m.Limit) break;
    // Compared only with the group before, so a domain gets a single header only if its documents
    // arrive next to each other. A document without a domain opens no group and is drawn under the
    // current one.
    if (grouped && !doc->Domain.empty() && doc->Domain != group) {
      if (group_open) close_group();
      group = doc->Domain;
      group_open = true;
      const std::string shown = sanitizeTerminalLine(stripWWW(doc->Domain));
      add("  " + m.Styles.domain_header.Render(shown) + " " +
              m.Styles.div.Render(ResultsRepeat("─", std::max(w - term::StringWidth(shown) - 3, 0))),
          false);
    }
    add(DocumentBlock(m, *doc, listed == m.SelectedIdx, c), true);
    ++listed;
  }
  if (grouped && group_open) close_group();
  const int total = static_cast<int>(docs.size() + hist.size());
  if (m.Limit < total) {
    // Here the loops have stopped at the limit, so `listed` is the index just after the last item
    // shown.
    const bool selected = m.SelectedIdx == listed;
    // With a Total of 240, 5 history items and a limit of 20, the row says 225 remaining. The
    // larger of the reported and the local count is used, so a low Total cannot hide items already
    // held.
    const long long remaining = std::max<long long>(
        std::max<long long>(static_cast<long long>(m.Results->Total + hist.size()), total) - m.Limit, 0);
    const term::Style& text_style =
        selected && listHasFocus(m) ? m.Styles.load_more_selected : m.Styles.load_more;
    const std::string row = text_style.Render(fmt::format("[ ▼ Load 10 more ({} remaining) ]", remaining));
    add(ResultsWrap(ResultsBlockStyle(m, selected), row, w), true);
  }
  std::string text;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += blocks[i];
  }
  if (!m.Results->QuerySuggestion.empty()) {
    const std::string sugg = "  " + m.Styles.sugg_label.Render("did you mean: ") +
                             m.Styles.sugg_term.Render(sanitizeTerminalLine(m.Results->QuerySuggestion));
    const int shift = ResultsLineBreaks(sugg) + 2;
    // The suggestion goes above the finished list, so every offset moves down by its lines and the
    // blank one after it: for a single line, offsets 0 and 3 become 2 and 5.
    for (int& off : m.LineOffsets) off += shift;
    m.SuggestionHeight = shift;
    text = sugg + "\n\n" + text;
  }
  return text;
}

void RefreshViewport(Model& m) {
  // Until the model is ready nothing is drawn, and LineOffsets stays as it was.
  if (!m.Ready) return;
  m.Viewport.SetContent(Results(m));
}

void RefreshAndScroll(Model& m) {
  // The redraw comes first, so that LineOffsets matches the current selection by the time
  // ScrollToSelected runs.
  RefreshViewport(m);
  m.ScrollToSelected();
}

std::string Scrollbar(const Model& m) {
  const int h = m.Viewport.height;
  // The scroll fraction is spread over rows 0 to h - 1 and rounded down: with h = 20, a fraction
  // of 0.5 puts the thumb on row 9, and only 1.0 reaches row 19.
  const int p = static_cast<int>(m.Viewport.ScrollPercent() * (h - 1));
  std::string out;
  for (int row = 0; row < h; ++row) {
    if (row > 0) out += '\n';
    out += row == p ? m.Styles.thumb.Render("█") : m.Styles.track.Render("│");
  }
  return out;
}

}  // namespace vesko::cmd::tui::screen
