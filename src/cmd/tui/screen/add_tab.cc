// The Add tab: a form that submits a page by URL, with an optional title
// and text, and shows how the last submission went.
#include <algorithm>

#include "base/ascii.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/tabs.h"

namespace vesko::cmd::tui::screen {

namespace {

// The focus index of the Submit button, right after the fields: 0 is the URL, 1 the title, 2 the
// text area.
constexpr int kAddTabSubmit = 3;

int AddTabLineBreaks(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Finds the field to blur through AddFocusIdx, so it has to run before AddTabFocus overwrites that
// index. On Submit there is nothing to blur.
void AddTabBlur(Model& m) {
  if (m.AddFocusIdx == 0 || m.AddFocusIdx == 1) {
    m.AddInputs[static_cast<std::size_t>(m.AddFocusIdx)].Blur();
  } else if (m.AddFocusIdx == 2) {
    m.AddText.Blur();
  }
}

// The field of `idx` takes the keyboard (the Submit button has no cursor).
void AddTabFocus(Model& m, int idx) {
  m.AddFocusIdx = idx;
  if (idx == 0 || idx == 1) {
    (void)m.AddInputs[static_cast<std::size_t>(idx)].Focus();
  } else if (idx == 2) {
    (void)m.AddText.Focus();
  }
}

}  // namespace

// Draws the form and in the same pass records the rows of each field and of the button in
// WorkspaceTargets, so the recorded rows follow the text. The list is emptied first, or the
// targets of earlier draws would pile up.
std::string AddTab(Model& m) {
  m.WorkspaceTargets.clear();
  std::string text;
  int line_count = 0;  // lines of `text` so far: the index of the next one
  auto add = [&](std::string_view line) {
    if (line_count > 0) text += '\n';
    text += line;
    // A piece may span several lines: one with two line feeds adds 3.
    line_count += AddTabLineBreaks(line) + 1;
  };
  add("");
  add(m.Styles.title.Render("  Add Document"));
  add("");
  auto field = [&](int idx, std::string_view label, const std::string& view) {
    const std::string label_line =
        "  " + (m.AddFocusIdx == idx ? m.Styles.sel_title : m.Styles.gray).Render(label) + ":";
    WorkspaceTarget t;
    // Read before the label is added, so it is the label's own row. Three lines stand above the
    // form when the title takes one row, which puts the URL label at row 3.
    t.Y = line_count;
    // Covers the label and the view but not the blank line after them. A one-line label and a view
    // with 4 line feeds give 0 + 4 + 2 = 6 rows.
    t.Height = AddTabLineBreaks(label_line) + AddTabLineBreaks(view) + 2;
    t.Kind = WorkspaceTargetKind::TargetAddField;
    t.Section = 0;
    t.Index = idx;
    if (m.AddFocusIdx == idx) m.WorkspaceSelectionY = t.Y;
    m.WorkspaceTargets.push_back(t);
    add(label_line);
    // Every line of a field is indented, the text area's later lines too.
    std::string indented = "    ";
    for (char c : view) {
      indented += c;
      if (c == '\n') indented += "    ";
    }
    add(indented);
    add("");
  };
  field(0, "URL", m.AddInputs[0].View());
  field(1, "Title", m.AddInputs[1].View());
  field(2, "Text", m.AddText.View());
  const bool on_submit = m.AddFocusIdx == kAddTabSubmit;
  const std::string submit = "  " + (on_submit ? m.Styles.cancel_btn_sel : m.Styles.cancel_btn).Render(" Submit ");
  WorkspaceTarget t;
  t.Y = line_count;
  t.Height = AddTabLineBreaks(submit) + 1;
  t.Kind = WorkspaceTargetKind::TargetAddSubmit;
  t.Section = 0;
  t.Index = kAddTabSubmit;
  if (on_submit) m.WorkspaceSelectionY = t.Y;
  m.WorkspaceTargets.push_back(t);
  add(submit);
  if (!m.AddStatus.empty()) {
    add("");
    add("  " + renderStatusMessage(m, m.AddStatus, m.AddStatusKind));
  }
  return text;
}

Cmd AddKeys(Model& m, const term::KeyEvent& key) {
  // In the text area Enter starts a new line.
  if (m.AddFocusIdx == 2 && key.name == "enter") return m.AddText.Update(Msg(key));
  const std::string action = m.Keys.Action(key);
  if (action == "open_result") {
    // Submit returns here, so the step to the next field below goes no further than index 3.
    if (m.AddFocusIdx == kAddTabSubmit) return submitAdd(m);
    AddTabBlur(m);
    AddTabFocus(m, m.AddFocusIdx + 1);
    return Cmd();
  }
  if (action == "toggle_focus") {
    // Esc leaves the form even when it is bound to toggle_focus like "tab"; the other keys of that
    // action go round the form.
    if (key.name == "esc") return SwitchTab(m, "tab_search");
    AddTabBlur(m);
    // Wraps from Submit to the URL: (3 + 1) % 4 is 0.
    AddTabFocus(m, (m.AddFocusIdx + 1) % 4);
    return m.FlashHint("toggle_focus");
  }
  // Other actions are not acted on in a field, so "j" is typed there even when it is bound to
  // scroll_down.
  if (m.AddFocusIdx >= 0 && m.AddFocusIdx < kAddTabSubmit) return updateAddInput(m, Msg(key));
  return Cmd();
}

Cmd updateAddInput(Model& m, const Msg& msg) {
  if (m.AddFocusIdx == 0 || m.AddFocusIdx == 1) return m.AddInputs[static_cast<std::size_t>(m.AddFocusIdx)].Update(msg);
  if (m.AddFocusIdx == 2) return m.AddText.Update(msg);
  return Cmd();
}

Cmd submitAdd(Model& m) {
  std::string url(TrimASCIISpace(m.AddInputs[0].Value()));
  if (url.empty()) {
    m.AddStatus = "URL is required";
    m.AddStatusKind = NoticeKind::NoticeError;
    // Blur first, then focus: the keyboard goes back to the field that has to be filled in.
    AddTabBlur(m);
    AddTabFocus(m, 0);
    return Cmd();
  }
  if (url.find("://") == std::string::npos) {
    url = "https://" + url;
    m.AddInputs[0].SetValue(url);
  }
  std::string title(TrimASCIISpace(m.AddInputs[1].Value()));
  std::string text(TrimASCIISpace(m.AddText.Value()));
  m.AddStatus = "Adding...";
  m.AddStatusKind = NoticeKind::NoticeInfo;
  return AddPageCmd(m, std::move(url), std::move(title), std::move(text));
}

}  // namespace vesko::cmd::tui::screen
