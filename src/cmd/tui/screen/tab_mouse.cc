// The mouse on the History, Rules and Add tabs: clicks on the blocks their
// renderers recorded (history entries, the Rules forms and rows, the Add
// fields and Submit button) and the wheel.
#include <cstddef>

#include "cmd/tui/screen/commands.h"
#include "cmd/tui/screen/mouse.h"
#include "cmd/tui/screen/tabs.h"
#include "logging/log.h"

namespace vesko::cmd::tui::screen::mouse {

namespace {

// The workspace is drawn from screen row 2 to row Height - 3.
constexpr int kTabMouseWorkspaceTop = 2;
// Lines the Add form moves per wheel notch.
constexpr int kTabMouseAddWheelLines = 3;
constexpr int kTabMouseAddSubmit = 3;

bool TabMouseNamesHistoryEntry(const Model& m, int idx) {
  return idx >= 0 && static_cast<std::size_t>(idx) < m.HistoryItems.size();
}

}  // namespace

const WorkspaceTarget* workspaceTargetAt(const Model& m, int y) {
  if (y < kTabMouseWorkspaceTop || y > m.Height - 3) return nullptr;
  const int line = y - kTabMouseWorkspaceTop + m.Workspace.YOffset();
  for (const WorkspaceTarget& t : m.WorkspaceTargets) {
    if (line >= t.Y && line < t.Y + t.Height) return &t;
  }
  return nullptr;
}

void focusAddField(Model& m, int i) {
  if (m.AddFocusIdx == 0 || m.AddFocusIdx == 1) {
    m.AddInputs[static_cast<std::size_t>(m.AddFocusIdx)].Blur();
  } else if (m.AddFocusIdx == 2) {
    m.AddText.Blur();
  }
  m.AddFocusIdx = i;
  // The Submit button has no cursor.
  if (i == 0 || i == 1) {
    (void)m.AddInputs[static_cast<std::size_t>(i)].Focus();
  } else if (i == 2) {
    (void)m.AddText.Focus();
  }
}

void focusRulesInput(Model& m, int section, int form_focus) {
  m.RulesSection = section;
  m.RulesEditingIdx = -1;  // a new entry
  m.RulesEditingSection = section;
  m.BlurAllRulesInputs();
  m.RulesFormFocus = form_focus;
  if (form_focus == 1) {
    (void)m.RulesAliasKeyInput.Focus();
  } else if (form_focus == 2) {
    (void)m.RulesAliasValInput.Focus();
  } else if (form_focus == 0 && section >= 0 && section < kRulesAliasSection) {
    (void)m.RulesPatternInputs[section].Focus();
  }
}

Cmd historyClick(Model& m, const Event& e) {
  const WorkspaceTarget* t = workspaceTargetAt(m, e.y);
  if (t == nullptr || t->Kind != WorkspaceTargetKind::TargetHistoryItem || !TabMouseNamesHistoryEntry(m, t->Index)) {
    return Cmd();
  }
  if (t->Index != m.HistoryIdx) {
    // A first click highlights, a second one on the same entry opens it.
    m.HistoryIdx = t->Index;
    return Cmd();
  }
  // The visit was recorded when the entry was first opened: nothing is
  // posted to the history again.
  if (auto st = OpenURL(m.HistoryItems[static_cast<std::size_t>(t->Index)].URL); !st) {
    logging::Warn().Err(st.error()).Msg("failed to open URL in browser");
  }
  return Cmd();
}

Cmd rulesClick(Model& m, const Event& e) {
  if (m.RulesLoading) return Cmd();
  const WorkspaceTarget* t = workspaceTargetAt(m, e.y);
  if (t == nullptr) return Cmd();
  if (t->Kind == WorkspaceTargetKind::TargetRulesSection) {
    focusRulesInput(m, t->Section, t->Section == kRulesAliasSection ? 1 : 0);
  } else if (t->Kind == WorkspaceTargetKind::TargetRulesEntry) {
    m.BlurAllRulesInputs();
    m.RulesFormFocus = 3;
    m.RulesSection = t->Section;
    m.RulesIdx = t->Index;
  }
  return Cmd();
}

Cmd addClick(Model& m, const Event& e) {
  const WorkspaceTarget* t = workspaceTargetAt(m, e.y);
  if (t == nullptr) return Cmd();
  if (t->Kind == WorkspaceTargetKind::TargetAddField) {
    focusAddField(m, t->Index);
  } else if (t->Kind == WorkspaceTargetKind::TargetAddSubmit) {
    focusAddField(m, kTabMouseAddSubmit);
    return submitAdd(m);
  }
  return Cmd();
}

Cmd tabScroll(Model& m, const Event& e) {
  switch (m.ActiveTab) {
    case 1:
      if (!m.HistoryItems.empty()) handleScroll(e, m.HistoryIdx, 0, static_cast<int>(m.HistoryItems.size()) - 1);
      break;
    case 2: {
      // The wheel moves within the current section only; the keys change
      // sections.
      if (m.RulesLoading || m.RulesFormFocus != 3) break;
      const int len = m.RulesSectionLen(m.RulesSection);
      if (len > 0) handleScroll(e, m.RulesIdx, 0, len - 1);
      break;
    }
    case 3:
      if (wheelDelta(e) < 0) {
        m.Workspace.LineUp(kTabMouseAddWheelLines);
      } else if (wheelDelta(e) > 0) {
        m.Workspace.LineDown(kTabMouseAddWheelLines);
      }
      break;
    default:
      break;
  }
  return Cmd();
}

}  // namespace vesko::cmd::tui::screen::mouse
