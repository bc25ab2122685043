// The History tab: the pages opened from search results, newest first as
// the server lists them, with the query each was found by; its keys open,
// copy and delete entries.
#include <algorithm>

#include "cmd/tui/screen/commands.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tabs.h"
#include "cmd/tui/screen/text.h"
#include "logging/log.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

// Turns text already built into a row number, so that targets are measured from what is really
// drawn.
int HistoryTabLineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The index can be 0 while the list is empty, so it must be checked before it is used.
bool HistoryTabNamesEntry(const Model& m) {
  return m.HistoryIdx >= 0 && static_cast<std::size_t>(m.HistoryIdx) < m.HistoryItems.size();
}

}  // namespace

std::string HistoryTab(Model& m) {
  // Targets are rebuilt with each drawing. Clearing them before the early returns keeps a loading
  // or empty tab from holding rows of an earlier list.
  m.WorkspaceTargets.clear();
  if (m.HistoryLoading) return m.Styles.gray.Render("  " + m.Spinner.View() + " loading…");
  if (m.HistoryItems.empty()) {
    return workspaceEmptyState(m, "No history yet", "Open a search result and it will appear here.");
  }
  const int room = std::max(m.Width - 5, 1);
  std::string text;
  for (std::size_t i = 0; i < m.HistoryItems.size(); ++i) {
    const client::HistoryItem& item = m.HistoryItems[i];
    const bool selected = static_cast<int>(i) == m.HistoryIdx;
    std::string tag;
    const std::string query = sanitizeTerminalLine(item.Query);
    if (!query.empty()) tag = m.Styles.gray.Render(" [" + truncateEllipsis(query, 20) + "]");
    const int tag_width = term::StringWidth(tag);
    std::string shown;
    // The query tag is measured first and the title gets what is left. If no title remains,
    // because it is empty or there is no room, the URL stands in.
    if (room - tag_width > 0) shown = truncateEllipsis(sanitizeTerminalLine(item.Title), room - tag_width);
    if (shown.empty()) shown = truncateEllipsis(sanitizeTerminalLine(item.URL), room);
    const std::string line1 = (selected ? m.Styles.sel_title : m.Styles.title).Render(shown) + tag;
    const std::string line2 = renderURL(item.URL, "", room, m.Styles);
    const std::string block = (selected ? m.Styles.selected_item : m.Styles.item).Render(line1 + "\n" + line2);
    WorkspaceTarget t;
    // Each block follows two line breaks, so the first starts at row 2. If a block is two rows
    // high, the text then holds 3 breaks and the second starts at 5, with row 4 blank between
    // them.
    t.Y = HistoryTabLineBreaks(text) + 2;
    t.Height = HistoryTabLineBreaks(block) + 1;
    t.Kind = WorkspaceTargetKind::TargetHistoryItem;
    t.Section = 0;
    t.Index = static_cast<int>(i);
    if (selected) m.WorkspaceSelectionY = t.Y;
    m.WorkspaceTargets.push_back(t);
    text += "\n\n";
    text += block;
  }
  return text;
}

Cmd HistoryKeys(Model& m, const term::KeyEvent& key) {
  const std::string action = m.Keys.Action(key);
  const int n = static_cast<int>(m.HistoryItems.size());
  if (action == "scroll_up" || action == "scroll_down") {
    const int step = action == "scroll_up" ? -1 : 1;
    // Stays within the list: with 5 entries, down from 4 remains 4. With none, the upper limit is
    // -1 and the outer max gives 0.
    m.HistoryIdx = std::max(std::min(m.HistoryIdx + step, n - 1), 0);
    return m.FlashHint(action);
  }
  if (action == "copy_result") return copySelectedURL(m);
  if (action == "open_result") {
    // The visit was recorded when the entry was first opened.
    if (HistoryTabNamesEntry(m)) {
      if (auto st = OpenURL(m.HistoryItems[static_cast<std::size_t>(m.HistoryIdx)].URL); !st) {
        logging::Warn().Err(st.error()).Msg("failed to open URL in browser");
      }
    }
    return m.FlashHint("open_result");
  }
  if (action == "toggle_focus") return SwitchTab(m, "tab_search");
  if (action == "delete_result") {
    if (HistoryTabNamesEntry(m)) {
      const client::HistoryItem& item = m.HistoryItems[static_cast<std::size_t>(m.HistoryIdx)];
      // The dialog runs this later, when the list may have been reloaded, so query and URL are
      // copied. The model is held by reference and must outlive the dialog.
      m.OpenDeleteDialog("Delete History Entry", item.URL, 1,
                         [&m, query = item.Query, url = item.URL] { return DeleteHistoryEntryCmd(m, query, url); });
    }
    return m.FlashHint("delete_result");
  }
  return Cmd();
}

}  // namespace vesko::cmd::tui::screen
