// The Rules tab: the server's skip, priority, versioning and allow patterns
// and the query aliases, each section with a form to add or edit an entry.
// Its keys move through the sections, edit, save, reload and delete.
#include <algorithm>

#include "base/ascii.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tabs.h"
#include "cmd/tui/screen/text.h"

namespace vesko::cmd::tui::screen {

namespace {

// Sections numbered below this one hold plain pattern lists; this one holds the alias map and is
// the last section that scroll_down can reach.
constexpr int kRulesTabAliases = kRulesAliasSection;

// Counts breaks, not lines: a piece of text with n breaks takes n + 1 screen lines, so callers add
// 1.
int RulesTabLineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Null for the alias section and for a number out of range. The pointer refers into the model's
// own array, so edits through it change the form directly.
term::TextInput* RulesTabPatternInput(Model& m, int section) {
  if (section < 0 || section >= kRulesTabAliases) return nullptr;
  return &m.RulesPatternInputs[static_cast<std::size_t>(section)];
}

// Kept apart from RulesTabToList because only Esc throws the typed text away; leaving a form with
// the other focus key keeps it.
void RulesTabEmptyInputs(Model& m) {
  for (term::TextInput& in : m.RulesPatternInputs) in.Reset();
  m.RulesAliasKeyInput.Reset();
  m.RulesAliasValInput.Reset();
}

// Back to the list after the form was saved or left.
void RulesTabToList(Model& m) {
  m.BlurAllRulesInputs();
  // Focus values: 0 is the pattern field, 1 the alias keyword, 2 the alias value and 3 the list.
  // RulesKeys sends everything below 3 to the form.
  m.RulesFormFocus = 3;
  // -1 means no entry is being edited, so the next save adds one instead of replacing.
  m.RulesEditingIdx = -1;
}

// The reload of the rules, with the spinner.
Cmd RulesTabReload(Model& m) {
  // While this is set, RulesTab draws the spinner line alone and registers no mouse targets.
  m.RulesLoading = true;
  return BatchOf({FetchRulesCmd(m), m.Spinner.Tick()});
}

// What confirming "Delete Rule" does. The dialog showed `text`; the lists
// may have been reloaded since it opened, so the entry is found by its
// text (at the remembered row when it is still there). When it is gone,
// nothing is deleted and the rules are loaded again.
Cmd RulesTabDelete(Model& m, int section, int row, const std::string& text) {
  if (section == kRulesTabAliases) {
    if (!m.RulesData.Aliases.contains(text)) return RulesTabReload(m);
    return DeleteAliasCmd(m, text);
  }
  std::vector<std::string>* list = m.RulesPatterns(section);
  if (list == nullptr) return Cmd();
  // The remembered row is tried first so that, among equal patterns, the one the user picked goes.
  // If a reload moved "a" from row 2 to row 0, row 2 no longer matches and the search finds row 0.
  auto it = row >= 0 && static_cast<std::size_t>(row) < list->size() && (*list)[static_cast<std::size_t>(row)] == text
                ? list->begin() + row
                : std::find(list->begin(), list->end(), text);
  if (it == list->end()) return RulesTabReload(m);
  list->erase(it);
  return SaveRulesCmd(m);
}

// The entry's text at `row` of `section`: the pattern, or the keyword in
// ascending order; empty when the row names none.
std::string RulesTabEntry(const Model& m, int section, int row) {
  if (row < 0) return {};
  if (section == kRulesTabAliases) {
    // Rows are numbered in the same sorted order that RulesTab draws, so an index from the screen
    // names the same keyword here.
    const std::vector<std::string> keys = m.SortedAliasKeys();
    return static_cast<std::size_t>(row) < keys.size() ? keys[static_cast<std::size_t>(row)] : std::string();
  }
  const std::vector<std::string>* list = m.RulesPatterns(section);
  if (list == nullptr || static_cast<std::size_t>(row) >= list->size()) return {};
  return (*list)[static_cast<std::size_t>(row)];
}

// Saves the pattern form. It needs RulesEditingIdx as it was while the form was open, so the
// caller may reset that only afterwards. A blank pattern empties the field and sends nothing.
Cmd RulesTabSavePattern(Model& m) {
  term::TextInput* input = RulesTabPatternInput(m, m.RulesSection);
  if (input == nullptr) return Cmd();
  const std::string pattern(TrimASCIISpace(input->Value()));
  input->Reset();
  std::vector<std::string>* list = m.RulesPatterns(m.RulesSection);
  if (pattern.empty() || list == nullptr) return Cmd();
  // Replaces in place only if the edit began in this section and its row still exists. With index
  // 4 and a list that a reload cut to 3 entries, the pattern is appended instead of written past
  // the end.
  if (m.RulesEditingIdx >= 0 && m.RulesEditingSection == m.RulesSection &&
      static_cast<std::size_t>(m.RulesEditingIdx) < list->size()) {
    (*list)[static_cast<std::size_t>(m.RulesEditingIdx)] = pattern;
  } else {
    list->push_back(pattern);
  }
  return SaveRulesCmd(m);
}

// Saves the alias form. Both fields are emptied even when one of them is blank, and in that case
// no command is sent.
Cmd RulesTabSaveAlias(Model& m) {
  std::string keyword(TrimASCIISpace(m.RulesAliasKeyInput.Value()));
  std::string value(TrimASCIISpace(m.RulesAliasValInput.Value()));
  m.RulesAliasKeyInput.Reset();
  m.RulesAliasValInput.Reset();
  if (keyword.empty() || value.empty()) return Cmd();
  if (m.RulesEditingIdx < 0 || m.RulesEditingSection != kRulesTabAliases) {
    return AddAliasCmd(m, std::move(keyword), std::move(value));
  }
  std::string old = RulesTabEntry(m, kRulesTabAliases, m.RulesEditingIdx);
  // The row being edited no longer names a keyword, so there is nothing to rename and nothing is
  // sent.
  if (old.empty()) return Cmd();
  // An unchanged keyword only needs its value set, so it takes the same command as a new alias. A
  // changed one also has to pass the old keyword along.
  if (old == keyword) return AddAliasCmd(m, std::move(keyword), std::move(value));
  return RenameAliasCmd(m, std::move(old), std::move(keyword), std::move(value));
}

}  // namespace

// Draws the tab and, in the same pass, records where each form and entry lies, so the text and the
// mouse targets cannot drift apart. Targets of the previous frame are dropped first, also when
// only the spinner is drawn.
std::string RulesTab(Model& m) {
  m.WorkspaceTargets.clear();
  if (m.RulesLoading) return m.Styles.gray.Render("  " + m.Spinner.View() + " loading…");
  const bool list_focus = m.RulesFormFocus == 3;
  std::string text;
  int line_count = 0;  // lines of `text` so far: the index of the next one
  // The separator depends on line_count, not on text being empty: after the opening add(""), text
  // is still empty but one line exists. The first title then becomes "\n  Title" at index 1, and
  // its form gets index 2.
  auto add = [&](std::string_view line) {
    if (line_count > 0) text += '\n';
    text += line;
    line_count += RulesTabLineBreaks(line) + 1;
  };
  add("");
  for (const auto& def : RulesSections) {
    const int id = def.ID;
    const bool current = m.RulesSection == id;
    add("  " + (current && list_focus ? m.Styles.sel_title : m.Styles.title).Render(def.Title));
    // The button reads Save only in the section whose entry is being edited; the other sections
    // keep Add.
    const bool editing_here = m.RulesEditingIdx >= 0 && m.RulesEditingSection == id;
    const std::string button = m.Styles.cancel_btn.Render(editing_here ? " Save " : " + Add ");
    auto label = [&](std::string_view text, int focus) {
      return (current && m.RulesFormFocus == focus ? m.Styles.sel_title : m.Styles.gray).Render(text);
    };
    std::string form;
    if (def.Aliases) {
      form = "  " + label("Keyword:", 1) + " " + m.RulesAliasKeyInput.View() + "  " + label("Value:", 2) + " " +
             m.RulesAliasValInput.View() + "  " + button;
    } else {
      // Dereferenced without a check, so a section without Aliases must have an ID below
      // kRulesTabAliases.
      form = "  " + label("Pattern:", 0) + " " + RulesTabPatternInput(m, id)->View() + "  " + button;
    }
    WorkspaceTarget section_target;
    // Taken before add(form), while line_count is still the index of the line the form will start
    // on.
    section_target.Y = line_count;
    section_target.Height = RulesTabLineBreaks(form) + 1;
    section_target.Kind = WorkspaceTargetKind::TargetRulesSection;
    section_target.Section = id;
    section_target.Index = 0;
    // With a form field focused, the selection position follows the form and not the entry at
    // RulesIdx.
    if (current && !list_focus) m.WorkspaceSelectionY = section_target.Y;
    m.WorkspaceTargets.push_back(section_target);
    add(form);

    std::vector<std::string> entries;
    if (def.Aliases) {
      for (const std::string& k : m.SortedAliasKeys()) {
        // Keyword and value are sanitized for display only; the map is looked up with the raw
        // keyword.
        entries.push_back(sanitizeTerminalLine(k) + " → " + sanitizeTerminalLine(m.RulesData.Aliases.at(k)));
      }
    } else if (const std::vector<std::string>* list = m.RulesPatterns(id)) {
      for (const std::string& p : *list) entries.push_back(sanitizeTerminalLine(p));
    }
    if (entries.empty()) {
      // An empty section has no row to select, so its form line stands in as the selection
      // position.
      if (current && list_focus) m.WorkspaceSelectionY = section_target.Y;
      add(m.Styles.gray.Render("    No entries yet — use the form above to add one."));
    }
    for (std::size_t j = 0; j < entries.size(); ++j) {
      // RulesIdx counts within the current section, so the same index in another section must not
      // light up.
      const bool selected = current && list_focus && static_cast<int>(j) == m.RulesIdx;
      std::string row = selected ? m.Styles.selected_item.Render("  ▸ " + entries[j])
                                 : m.Styles.item.Render("    " + entries[j]);
      WorkspaceTarget t;
      t.Y = line_count;
      t.Height = RulesTabLineBreaks(row) + 1;
      t.Kind = WorkspaceTargetKind::TargetRulesEntry;
      t.Section = id;
      t.Index = static_cast<int>(j);
      if (selected) m.WorkspaceSelectionY = t.Y;
      m.WorkspaceTargets.push_back(t);
      add(row);
    }
    add("");
  }
  return text;
}

// Handles keys while the list has the focus; with a form field focused, rulesFormKeys gets the key
// before any list action is looked at.
Cmd RulesKeys(Model& m, const term::KeyEvent& key) {
  if (m.RulesFormFocus < 3) return rulesFormKeys(m, key);
  const std::string action = m.Keys.Action(key);
  const int len = m.RulesSectionLen(m.RulesSection);
  if (action == "scroll_up") {
    if (m.RulesIdx > 0) {
      --m.RulesIdx;
    } else if (m.RulesSection > 0) {
      --m.RulesSection;
      // Moving up past the first row lands on the last row of the section above: 3 entries give
      // index 2, and an empty section gives 0 instead of -1.
      m.RulesIdx = std::max(m.RulesSectionLen(m.RulesSection) - 1, 0);
    }
    return m.FlashHint(action);
  }
  if (action == "scroll_down") {
    // In an empty section len - 1 is -1, so the test fails at index 0 and the key moves straight
    // on to the next section.
    if (m.RulesIdx < len - 1) {
      ++m.RulesIdx;
    } else if (m.RulesSection < kRulesTabAliases) {
      ++m.RulesSection;
      m.RulesIdx = 0;
    }
    return m.FlashHint(action);
  }
  if (action == "open_result") {
    if (len <= 0) return Cmd();
    m.RulesEditingIdx = m.RulesIdx;
    m.RulesEditingSection = m.RulesSection;
    const std::string entry = RulesTabEntry(m, m.RulesSection, m.RulesIdx);
    if (entry.empty()) return Cmd();
    if (m.RulesSection == kRulesTabAliases) {
      m.RulesAliasKeyInput.SetValue(entry);
      m.RulesAliasKeyInput.CursorEnd();
      (void)m.RulesAliasKeyInput.Focus();
      m.RulesAliasValInput.SetValue(m.RulesData.Aliases.at(entry));
      m.RulesAliasValInput.CursorEnd();
      m.RulesFormFocus = 1;
    } else {
      term::TextInput* input = RulesTabPatternInput(m, m.RulesSection);
      input->SetValue(entry);
      input->CursorEnd();
      (void)input->Focus();
      m.RulesFormFocus = 0;
    }
    return Cmd();
  }
  if (action == "toggle_sort") return RulesTabReload(m);
  if (action == "toggle_focus") {
    // Esc and the focus key share one action and are told apart by the key's name: in the list,
    // Esc leaves the tab.
    if (key.name == "esc") return SwitchTab(m, "tab_search");
    if (m.RulesSection == kRulesTabAliases) {
      m.RulesFormFocus = 1;
      (void)m.RulesAliasKeyInput.Focus();
    } else if (term::TextInput* input = RulesTabPatternInput(m, m.RulesSection)) {
      m.RulesFormFocus = 0;
      (void)input->Focus();
    }
    // Clears any earlier edit, so that saving this form adds an entry.
    m.RulesEditingIdx = -1;
    m.RulesEditingSection = m.RulesSection;
    return Cmd();
  }
  if (action == "delete_result") {
    std::string text = len > 0 ? RulesTabEntry(m, m.RulesSection, m.RulesIdx) : std::string();
    if (!text.empty()) {
      const int section = m.RulesSection;
      const int row = m.RulesIdx;
      // Section, row and text are copied into the callback because the selection may move before
      // the dialog is confirmed; the model is held by reference, so the delete works on the lists
      // as they are then.
      m.OpenDeleteDialog("Delete Rule", text, 2,
                         [&m, section, row, text] { return RulesTabDelete(m, section, row, text); });
    }
    return m.FlashHint("delete_result");
  }
  return Cmd();
}

Cmd rulesFormKeys(Model& m, const term::KeyEvent& key) {
  const std::string action = m.Keys.Action(key);
  if (action == "toggle_focus") {
    if (key.name == "esc") {
      RulesTabToList(m);
      RulesTabEmptyInputs(m);
      return Cmd();
    }
    // The focus key walks keyword, value, list in the alias form, and pattern, list in the others.
    const bool to_value = m.RulesSection == kRulesTabAliases && m.RulesFormFocus == 1;
    m.BlurAllRulesInputs();
    if (to_value) {
      m.RulesFormFocus = 2;
      (void)m.RulesAliasValInput.Focus();
    } else {
      // Back to the list; what was typed stays in the field.
      m.RulesFormFocus = 3;
    }
    return Cmd();
  }
  if (action == "open_result") {
    // The save must run before RulesTabToList, which sets RulesEditingIdx to -1; the other way
    // round an edited entry would be added as a second one.
    Cmd cmd = m.RulesFormFocus == 0 ? RulesTabSavePattern(m) : RulesTabSaveAlias(m);
    RulesTabToList(m);
    return cmd;
  }
  return updateRulesInput(m, Msg(key));
}

// Passes a message to the field that has the focus. With the list focused it is dropped.
Cmd updateRulesInput(Model& m, const Msg& msg) {
  switch (m.RulesFormFocus) {
    case 0:
      if (term::TextInput* input = RulesTabPatternInput(m, m.RulesSection)) return input->Update(msg);
      return Cmd();
    case 1:
      return m.RulesAliasKeyInput.Update(msg);
    case 2:
      return m.RulesAliasValInput.Update(msg);
    default:
      return Cmd();
  }
}

}  // namespace vesko::cmd::tui::screen
