// What the workspace tabs share: switching tabs, the workspace viewport and
// its scrolling, the header status, key and paste routing, and the answers
// of the tabs' server commands.
#include "cmd/tui/screen/tabs.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/text.h"

namespace vesko::cmd::tui::screen {

namespace {

// The position of an action here is the tab number kept in m.ActiveTab, and the switches below
// depend on it: "tab_rules" stands at 2, so case 2 is the Rules tab. Reordering the array means
// renumbering them all.
constexpr std::array<std::string_view, 4> kTabsActions = {"tab_search", "tab_history", "tab_rules", "tab_add"};

// The plural only appends an "s", so the noun must form its plural that way; zero counts as plural
// ("0 rules").
std::string TabsCounted(std::size_t n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

}  // namespace

Cmd SwitchTab(Model& m, std::string_view action) {
  const auto it = std::find(kTabsActions.begin(), kTabsActions.end(), action);
  if (it == kTabsActions.end()) return Cmd();
  const int tab = static_cast<int>(it - kTabsActions.begin());
  // Returning before any state is touched keeps the scroll position and focus, and sends no new
  // fetch.
  if (tab == m.ActiveTab) return Cmd();
  m.ActiveTab = tab;
  m.ResetDetails();
  m.IsDragging = false;
  // RESULTS is the base state of the three workspace tabs; the Search case below replaces it with
  // INPUT.
  m.SetBaseState(ViewState::RESULTS);
  m.Workspace.GotoTop();
  m.TextInput.Blur();
  switch (tab) {
    case 0:
      m.SetBaseState(ViewState::INPUT);
      ResizeSearchViewports(m);
      RefreshViewport(m);
      return m.TextInput.Focus();
    case 1:
      // The flag is set here and cleared in TabsUpdate when the answer arrives, whether or not the
      // fetch succeeded.
      m.HistoryLoading = true;
      return BatchOf({FetchHistoryCmd(m), m.Spinner.Tick()});
    case 2:
      m.RulesLoading = true;
      // Focus 3 means the list, not a form field, has the keyboard; -1 means no entry is being
      // edited.
      m.RulesFormFocus = 3;
      m.RulesEditingIdx = -1;
      m.BlurAllRulesInputs();
      return BatchOf({FetchRulesCmd(m), m.Spinner.Tick()});
    default:
      // Only the focus moves: text typed on an earlier visit to this tab stays in the fields.
      m.AddInputs[1].Blur();
      m.AddText.Blur();
      m.AddFocusIdx = 0;
      (void)m.AddInputs[0].Focus();
      return Cmd();
  }
}

std::string workspaceEmptyState(const Model& m, std::string_view title, std::string_view hint) {
  return "\n  " + m.Styles.help_header.Render(title) + "\n  " + m.Styles.gray.Render(hint);
}

std::string WorkspaceTabText(Model& m) {
  switch (m.ActiveTab) {
    case 1: return HistoryTab(m);
    case 2: return RulesTab(m);
    case 3: return AddTab(m);
    default: return {};
  }
}

std::string WorkspaceView(Model& m) {
  // Drawing the text must come first, because it records the WorkspaceSelectionY that is read
  // below.
  m.Workspace.SetContent(WorkspaceTabText(m));
  // The selection stays in view; scrolling down leaves it second from the
  // bottom.
  const int y = m.WorkspaceSelectionY;
  const int h = m.Workspace.height;
  if (y < m.Workspace.YOffset()) {
    m.Workspace.SetYOffset(y);
  } else if (y >= m.Workspace.YOffset() + h) {
    m.Workspace.SetYOffset(std::max(y + 2 - h, 0));
  }
  return normalizeBlock(m.Workspace.View(), std::max(m.Width - 1, 1), std::max(h, 0));
}

std::string TabsWorkspaceStatus(const Model& m) {
  switch (m.ActiveTab) {
    case 1:
      if (m.HistoryLoading) return m.Styles.spin.Render(m.Spinner.View() + " loading history…");
      return m.Styles.status.Render(TabsCounted(m.HistoryItems.size(), "history item"));
    case 2: {
      if (m.RulesLoading) return m.Styles.spin.Render(m.Spinner.View() + " loading rules…");
      const client::RulesResponse& r = m.RulesData;
      const std::size_t n = r.Aliases.size() + r.Allow.size() + r.Skip.size() + r.Priority.size() + r.Versioning.size();
      return m.Styles.status.Render(TabsCounted(n, "rule"));
    }
    case 3:
      return m.Styles.status.Render("Add a document");
    default:
      return {};
  }
}

void ResizeTabWidgets(Model& m) {
  const int w = m.Width;
  // Room for the margins, held between 12 and 72 cells: a window 100 wide gives 72, 40 gives 28,
  // and 20 gives 12.
  const int add = std::max(std::min(w - 12, 72), 12);
  for (term::TextInput& in : m.AddInputs) in.width = add;
  m.AddText.width = add;
  const int rules = std::max(std::min(w - 24, 48), 12);
  for (term::TextInput& in : m.RulesPatternInputs) in.width = rules;
  m.Workspace.width = std::max(w - 1, 1);
  // The height is never below 2, which the scrolling in WorkspaceView needs: at height 1 its
  // offset would be y + 1, just past the selection.
  m.Workspace.height = std::max(m.Height - 6, 0) + 2;
}

bool TabsTyping(const Model& m) {
  // The focus indexes keep their values while a dialog or another overlay is open, so the state
  // must be checked before them.
  if (m.State != ViewState::INPUT && m.State != ViewState::RESULTS) return false;
  // On both tabs, indexes below 3 are text fields; 3 is the rules list or the Submit button.
  return (m.ActiveTab == 2 && m.RulesFormFocus < 3) || (m.ActiveTab == 3 && m.AddFocusIdx < 3);
}

Cmd TabKeys(Model& m, const term::KeyEvent& key) {
  // Keys that type a character lose their action while a field has the
  // keyboard, so that letters bound to actions can be typed.
  const std::string action = TabsTyping(m) && !key.text.empty() ? std::string() : m.Keys.Action(key);
  // These actions work the same on each workspace tab and go before its own keys; any other key
  // reaches the tab's handler unchanged.
  if (action == "quit" || action == "tab_search" || action == "tab_history" || action == "tab_rules" ||
      action == "tab_add" || action == "toggle_help" || action == "toggle_theme" || action == "toggle_settings") {
    return DispatchCommonAction(m, action).first;
  }
  switch (m.ActiveTab) {
    case 1: return HistoryKeys(m, key);
    case 2: return RulesKeys(m, key);
    case 3: return AddKeys(m, key);
    default: return Cmd();
  }
}

Cmd TabsPaste(Model& m, const std::string& text) {
  switch (m.ActiveTab) {
    case 2:
      if (m.RulesFormFocus >= 3) return Cmd();
      return updateRulesInput(m, Msg(term::PasteEvent{sanitizeOneRow(text)}));
    case 3:
      // Field 2 is the text area, the one field that keeps line breaks.
      if (m.AddFocusIdx == 2) return updateAddInput(m, Msg(term::PasteEvent{sanitizeTerminalText(text)}));
      return updateAddInput(m, Msg(term::PasteEvent{sanitizeOneRow(text)}));
    default:
      return Cmd();
  }
}

// `*out` is written only when the result is true.
bool TabsUpdate(Model& m, const Msg& msg, Cmd* out) {
  if (const auto* h = std::any_cast<HistoryFetchedMsg>(&msg)) {
    m.HistoryLoading = false;
    if (h->Err) {
      *out = m.NotifyError("Could not load history: " + h->Err->text());
      return true;
    }
    m.HistoryItems = h->Items;
    // The new list may be shorter than the old one, so the selection returns to the first entry.
    m.HistoryIdx = 0;
    *out = Cmd();
    return true;
  }
  if (const auto* r = std::any_cast<RulesFetchedMsg>(&msg)) {
    m.RulesLoading = false;
    if (r->Err) {
      *out = m.NotifyError("Could not load rules: " + r->Err->text());
      return true;
    }
    m.RulesData = r->Data;
    m.RulesIdx = 0;
    *out = Cmd();
    return true;
  }
  if (const auto* s = std::any_cast<RulesSavedMsg>(&msg)) {
    if (s->Err) {
      *out = m.NotifyError("Could not save rules: " + s->Err->text());
      return true;
    }
    // A save is followed by a fetch, so the list shows what the server now holds; the
    // RulesFetchedMsg it yields ends the loading state.
    m.RulesLoading = true;
    *out = BatchOf({FetchRulesCmd(m), m.NotifySuccess("Rules saved"), m.Spinner.Tick()});
    return true;
  }
  if (const auto* a = std::any_cast<AddResultMsg>(&msg)) {
    if (a->Err) {
      // The fields are left as they are, so that the user can correct the input and submit again.
      m.AddStatus = "Could not add document: " + a->Err->text();
      m.AddStatusKind = NoticeKind::NoticeError;
      *out = Cmd();
      return true;
    }
    m.AddStatus = "Document added";
    m.AddStatusKind = NoticeKind::NoticeSuccess;
    for (term::TextInput& in : m.AddInputs) {
      in.Reset();
      in.Blur();
    }
    m.AddText.Reset();
    m.AddText.Blur();
    // The index must match the field that is focused next, since key and paste routing go by the
    // index.
    m.AddFocusIdx = 0;
    *out = m.AddInputs[0].Focus();
    return true;
  }
  return false;
}

}  // namespace vesko::cmd::tui::screen
