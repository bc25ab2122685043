/*
 * Draws the overlays that cover the search view (context menu, delete confirmation, priority
 * pattern and label editor), handles their keys and carries out what they decide. The model holds
 * what they share: the state that names the top overlay, the selected button or entry, and the URL
 * being acted on. A key either changes that state or closes the overlay and returns a command.
 * Server calls run inside such commands and report back with a message, and the model's results
 * are changed when that message is handled. An overlay is closed before its follow-up action
 * starts, so that the action sees the view underneath.
 */
#include "cmd/tui/screen/dialogs.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "cmd/tui/screen/commands.h"
#include "cmd/tui/screen/details.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/text.h"
#include "logging/log.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

constexpr std::string_view kDialogsButtonHint = "←/→ select  ↵ confirm  esc cancel";

// Newlines go between the lines and not after the last, since a trailing one would add an empty
// row to the box.
std::string DialogsJoin(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Centres the button row (`lines[row]`) under the widest other line, so that
// the gap between the two buttons sits at the middle of the box: a click on
// the left half of a dialog cancels and on the right half confirms, and each
// button must lie wholly in its half.
void DialogsCentreButtons(std::vector<std::string>& lines, std::size_t row) {
  int widest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != row) widest = std::max(widest, term::BlockWidth(lines[i]));
  }
  // With a widest line of 33 cells and a 19-cell button row the lead is (33 - 19) / 2 = 7. When
  // the button row is itself the widest, the lead is zero or negative and the row stays as it is;
  // a negative value must not reach the cast, where it would become a huge count.
  const int lead = (widest - term::StringWidth(lines[row])) / 2;
  if (lead > 0) lines[row].insert(0, static_cast<std::size_t>(lead), ' ');
}

// The action of a key press; keys that type a character lose theirs, so
// that every letter reaches the text field.
std::string DialogsTypingAction(const Model& m, const term::KeyEvent& key) {
  // For example, "j" may be bound to scrolling, but in a text field it has to type a j. Keys
  // without text, such as the arrows, keep their action.
  if (!key.text.empty()) return {};
  return m.Keys.Action(key);
}

// Closes the top overlay; the search input gets the focus back when it is
// visible again.
Cmd DialogsClose(Model& m) {
  m.IsDragging = false;
  m.DismissOverlay();
  // The state is read after DismissOverlay, because before it the state still names the overlay
  // being closed.
  if (m.State == ViewState::INPUT) return m.TextInput.Focus();
  return Cmd();
}

// The delete dialog of `url`, a result of the Search tab.
void DialogsOpenDelete(Model& m, const std::string& url) {
  // The lambda holds its own copy of the URL, so the result named in the dialog is the one
  // deleted, even if the selection changes before the answer.
  Model* model = &m;
  // Confirming runs on the update loop, while the model lives.
  m.OpenDeleteDialog("Delete Result", url, -1, [model, url] { return DeleteURLCmd(*model, url); });
  m.TextInput.Blur();
}

Cmd DialogsOpenInBrowser(Model& m, const std::string& url) {
  // A browser that does not start is logged and nothing more: the history command is returned
  // either way.
  if (auto st = OpenURL(url); !st) logging::Warn().Err(st.error()).Msg("failed to open URL in browser");
  return PostHistoryCmd(m, url);
}

}  // namespace

// --- contents ---

std::string ContextMenu(const Model& m) {
  std::vector<std::string> lines;
  lines.reserve(kContextMenuItemCount);
  for (int i = 0; i < kContextMenuItemCount; ++i) {
    const std::string_view label = kContextMenuItems[i];
    // The marker and the two blanks have the same width, so labels do not shift as the selection
    // moves.
    lines.push_back(i == m.MenuSelIdx ? m.Styles.theme_picker_selected.Render("▸ " + std::string(label))
                                      : m.Styles.theme_picker_item.Render("  " + std::string(label)));
  }
  return m.Styles.dialog.Render(DialogsJoin(lines));
}

std::string DeleteDialog(const Model& m) {
  const std::string buttons =
      (m.DialogBtnIdx == 0 ? m.Styles.cancel_btn_sel : m.Styles.cancel_btn).Render(" Cancel ") + "   " +
      (m.DialogBtnIdx == 1 ? m.Styles.delete_btn_sel : m.Styles.delete_btn).Render(" Delete ");
  // The URL is sanitised before it is shortened, so that the cut is made in the text as it will be
  // shown.
  std::vector<std::string> lines = {
      m.Styles.title.Render(m.DialogMsg),
      "",
      m.Styles.url.Render(truncateEllipsis(sanitizeOneRow(m.DialogURL), 35)),
      "",
      buttons,
      "",
      m.Styles.hint.Render(std::string(kDialogsButtonHint)),
  };
  // 4 is the index of the button row in the list above and has to follow when lines are added or
  // removed; PrioritizeInput does the same with 5.
  DialogsCentreButtons(lines, 4);
  return m.Styles.dialog.Render(DialogsJoin(lines));
}

std::string PrioritizeInput(const Model& m) {
  const std::string buttons =
      (m.PrioritizeBtnIdx == 0 ? m.Styles.cancel_btn_sel : m.Styles.cancel_btn).Render(" Cancel ") + "   " +
      (m.PrioritizeBtnIdx == 1 ? m.Styles.confirm_btn_sel : m.Styles.confirm_btn).Render(" Confirm ");
  std::vector<std::string> lines = {
      m.Styles.title.Render("Add Priority Pattern"),
      "",
      m.Styles.gray.Render("Pattern:"),
      "  " + m.PrioritizeInput.View(),
      "",
      buttons,
      "",
      m.Styles.hint.Render(std::string(kDialogsButtonHint)),
  };
  DialogsCentreButtons(lines, 5);
  return m.Styles.dialog.Render(DialogsJoin(lines));
}

std::string LabelInput(const Model& m) {
  // The URL is cut to the width of the text field, but never below 20 cells, so it stays
  // recognisable in a narrow window.
  const int width = std::max(m.LabelInput.width, 20);
  const std::vector<std::string> lines = {
      m.Styles.title.Render("Edit label"),
      "",
      m.Styles.url.Render(truncateEllipsis(sanitizeOneRow(m.LabelURL), width)),
      "",
      m.LabelInput.View(),
      "",
      m.Styles.hint.Render("↵ save  ⎋ cancel  empty label clears it"),
  };
  return m.Styles.dialog.Render(DialogsJoin(lines));
}

// Returns false for a state without a dialog here and then leaves both outputs untouched, so the
// caller must check the result before using them.
bool DialogsOverlay(const Model& m, std::string* content, term::Color* border) {
  switch (m.State) {
    case ViewState::DIALOG:
      *content = DeleteDialog(m);
      *border = m.Styles.dialog_border;
      return true;
    case ViewState::CONTEXT_MENU:
      *content = ContextMenu(m);
      *border = m.Styles.dialog_border;
      return true;
    case ViewState::PRIORITIZE_INPUT:
      *content = PrioritizeInput(m);
      *border = m.Styles.dialog_border;
      return true;
    case ViewState::LABEL_INPUT:
      *content = LabelInput(m);
      *border = m.Styles.theme_border;
      return true;
    default:
      return false;
  }
}

// Gives the shift from the centred position to the point where the menu was opened. With a width
// of 100 and a box of 20, the centred left edge is (100 - 20 - 1) / 2 = 39, so a menu at column 50
// gets a shift of 11. The shift is negative left of or above the centre. The box is rendered here
// because its size is needed first.
std::pair<int, int> MenuOverlayOffset(Model& m) {
  const std::string box = renderOverlayBox(ContextMenu(m), m.Styles.dialog_border, std::max(m.Width - 5, 20));
  const int bw = term::BlockWidth(box);
  const int bh = static_cast<int>(std::count(box.begin(), box.end(), '\n')) + 1;
  return {m.MenuX - (m.Width - bw - 1) / 2, m.MenuY - (m.Height - bh) / 2};
}

// --- keys ---

Cmd DialogKeys(Model& m, const term::KeyEvent& key) {
  const std::string& k = key.name;
  // These names are tested before the configured hotkeys, so they choose a button whatever they
  // are bound to, as with "l" for "edit_label".
  if (k == "left" || k == "h" || k == "shift+tab") {
    m.DialogBtnIdx = 0;
    return Cmd();
  }
  if (k == "right" || k == "l" || k == "tab") {
    m.DialogBtnIdx = 1;
    return Cmd();
  }
  const std::string a = m.Keys.Action(key);
  // Every answer clears the confirm function; a key that answers nothing
  // puts it back.
  std::function<Cmd()> confirm = std::exchange(m.DialogConfirm, nullptr);
  if (a == "open_result") {
    // Activating Cancel gives an empty command. For the delete dialog, calling the confirm
    // function just builds the command; the request itself is made when the command runs.
    Cmd cmd = m.DialogBtnIdx == 1 && confirm ? confirm() : Cmd();
    m.DismissDialog();
    return cmd;
  }
  // "y" confirms whichever button is selected, and "n" below cancels in the same way.
  if (k == "y") {
    Cmd cmd = confirm ? confirm() : Cmd();
    m.DismissDialog();
    return cmd;
  }
  if (k == "n" || (a == "toggle_focus" && k == "esc")) {
    m.DismissDialog();
    return Cmd();
  }
  m.DialogConfirm = std::move(confirm);  // not answered yet
  return Cmd();
}

Cmd ContextMenuKeys(Model& m, const term::KeyEvent& key) {
  const std::string a = m.Keys.Action(key);
  if (a == "scroll_up") {
    // The selection stops at the first and last entries instead of wrapping round.
    m.MenuSelIdx = std::max(m.MenuSelIdx - 1, 0);
    return Cmd();
  }
  if (a == "scroll_down") {
    m.MenuSelIdx = std::min(m.MenuSelIdx + 1, kContextMenuItemCount - 1);
    return Cmd();
  }
  if (a == "open_result") return executeContextMenuAction(m);
  // Tab can share the "toggle_focus" action, so the name check keeps it from closing the menu.
  if (a == "toggle_focus" && key.name == "esc") return DialogsClose(m);
  return Cmd();
}

Cmd executeContextMenuAction(Model& m) {
  // The menu closes first, so an entry that opens another overlay puts it over the view underneath
  // and not over the menu.
  Cmd refocus = DialogsClose(m);
  if (m.MenuSelIdx < 0 || m.MenuSelIdx >= kContextMenuItemCount) return refocus;
  const std::string url = m.GetSelectedURL();
  Cmd effect;
  // The cases follow the order of kContextMenuItems; a change to that list has to be made here as
  // well.
  switch (m.MenuSelIdx) {
    case 0:  // Open
      if (!url.empty()) effect = DialogsOpenInBrowser(m, url);
      break;
    case 1:  // Copy URL
      effect = copySelectedURL(m);
      break;
    case 2:  // Details
      effect = loadDetails(m, /*focus=*/true, /*open=*/true);
      break;
    case 3:  // Edit label
      effect = OpenLabelEditor(m);
      break;
    case 4:  // Prioritize
      if (!url.empty()) {
        // Clears the pattern left from the last time. Confirm is selected from the start, so
        // typing a pattern and pressing Enter is enough.
        m.PrioritizeInput.Reset();
        (void)m.PrioritizeInput.Focus();
        m.PrioritizeBtnIdx = 1;
        m.OpenOverlay(ViewState::PRIORITIZE_INPUT);
        m.TextInput.Blur();
      }
      break;
    case 5:  // Delete
      if (!url.empty()) DialogsOpenDelete(m, url);
      break;
  }
  // An entry that opened another view took the focus from the input.
  if (m.State != ViewState::INPUT) refocus = Cmd();
  return BatchOf({std::move(refocus), std::move(effect)});
}

Cmd PrioritizeInputKeys(Model& m, const term::KeyEvent& key) {
  const std::string& k = key.name;
  // Left and right choose a button here and do not move the text cursor. "h" and "l", which work
  // in DialogKeys, are left out because they must reach the field.
  if (k == "left" || k == "shift+tab") {
    m.PrioritizeBtnIdx = 0;
    return Cmd();
  }
  if (k == "right" || k == "tab") {
    m.PrioritizeBtnIdx = 1;
    return Cmd();
  }
  if (k == "esc") {
    m.PrioritizeInput.Blur();
    return DialogsClose(m);
  }
  if (DialogsTypingAction(m, key) == "open_result") {
    const std::string pattern(TrimASCIISpace(m.PrioritizeInput.Value()));
    const bool confirm = m.PrioritizeBtnIdx == 1;
    m.PrioritizeInput.Blur();
    Cmd refocus = DialogsClose(m);
    // Cancel and a blank pattern both just close the overlay; " a " is saved as "a".
    if (!confirm || pattern.empty()) return refocus;
    return BatchOf({std::move(refocus), PrioritizeRuleCmd(m, pattern)});
  }
  return m.PrioritizeInput.Update(Msg(key));
}

Cmd LabelInputKeys(Model& m, const term::KeyEvent& key) {
  const std::string a = DialogsTypingAction(m, key);
  if (key.name == "esc") {
    m.LabelInput.Blur();
    return CloseOverlay(m);
  }
  // Enter saves even when no hotkey binds it. An empty label is sent too, since that is how a
  // label is cleared.
  if (a == "open_result" || key.name == "enter") {
    std::string label(TrimASCIISpace(m.LabelInput.Value()));
    m.LabelInput.Blur();
    Cmd refocus = DialogsClose(m);
    return BatchOf({std::move(refocus), UpdateLabelCmd(m, m.LabelURL, std::move(label))});
  }
  return m.LabelInput.Update(Msg(key));
}

Cmd DialogsPaste(Model& m, std::string_view text) {
  term::TextInput* input = m.State == ViewState::PRIORITIZE_INPUT ? &m.PrioritizeInput
                           : m.State == ViewState::LABEL_INPUT    ? &m.LabelInput
                                                                  : nullptr;
  if (input == nullptr) return Cmd();
  // The pasted text is reduced to one row because both fields hold a single line. In other states
  // a paste is ignored.
  return input->Update(Msg(term::PasteEvent{sanitizeOneRow(text)}));
}

// --- actions ---

Cmd OpenDeleteResultDialog(Model& m) {
  const std::string url = m.GetSelectedURL();
  if (!url.empty()) DialogsOpenDelete(m, url);
  return m.FlashHint("delete_result");
}

Cmd OpenLabelEditor(Model& m) {
  const client::Document* doc = m.GetSelectedDocument();
  // A selected row without a document, such as a history item, has nothing to label.
  if (doc == nullptr) return m.NotifyWarning("Labels are available for indexed documents");
  // The URL is remembered when the editor opens, so saving goes to that document even if the
  // selection has changed by then.
  m.LabelURL = doc->URL;
  m.LabelInput.SetValue(sanitizeOneRow(doc->Label));
  m.LabelInput.CursorEnd();
  (void)m.LabelInput.Focus();
  m.OpenOverlay(ViewState::LABEL_INPUT);
  m.TextInput.Blur();
  return Cmd();
}

// --- server commands ---

Cmd DeleteURLCmd(const Model& m, std::string url) {
  // The command keeps the client's address, not a copy, so the client must outlive it; the URL is
  // moved in and belongs to the command. The other server commands below follow the same pattern.
  const client::Client* c = &m.Client;
  return Cmd::Run([c, url = std::move(url)]() -> Msg {
    DeleteResultMsg msg;
    if (auto st = c->DeleteDocument(url); !st) msg.Err = st.error();
    return msg;
  });
}

Cmd UpdateLabelCmd(const Model& m, std::string url, std::string label) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, url = std::move(url), label = std::move(label)]() -> Msg {
    // The message carries the URL and label back, so the answer can be applied without asking what
    // is selected at that moment.
    LabelSavedMsg msg{url, label, std::nullopt};
    if (auto st = c->UpdateLabel(url, label); !st) msg.Err = st.error();
    return msg;
  });
}

// SaveRules takes the complete lists, so adding one pattern means fetching all the rules,
// appending to the priority list and sending the four lists back. If the fetch fails the command
// stops there; saving then would replace the stored rules with empty lists.
Cmd PrioritizeRuleCmd(const Model& m, std::string pattern) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, pattern = std::move(pattern)]() -> Msg {
    RulesSavedMsg msg;
    client::RulesResponse rules;
    if (auto st = c->FetchRules(rules); !st) {
      msg.Err = st.error();
      return msg;
    }
    rules.Priority.push_back(pattern);
    // One rule per line: "a" and "b" become "a\nb", and an empty list becomes an empty string.
    auto joined = [](const std::vector<std::string>& list) {
      std::string out;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += '\n';
        out += list[i];
      }
      return out;
    };
    if (auto st = c->SaveRules(joined(rules.Skip), joined(rules.Priority), joined(rules.Versioning),
                               joined(rules.Allow));
        !st) {
      msg.Err = st.error();
    }
    return msg;
  });
}

// --- answers ---

Cmd HandleDeleteResult(Model& m, const DeleteResultMsg& msg) {
  if (msg.Err) return m.NotifyError("Could not delete result: " + msg.Err->text());
  // The pane may show the deleted result, so it is reset before the viewports are sized and
  // redrawn. The new search then brings the list up to date from the server. After an error none
  // of this happens and the view stays as it was.
  m.ResetDetails();
  m.SetBaseState(ViewState::RESULTS);
  ResizeSearchViewports(m);
  RefreshAndScroll(m);
  return BatchOf({doSearch(m), m.NotifySuccess("Result deleted")});
}

Cmd HandleLabelSaved(Model& m, const LabelSavedMsg& msg) {
  if (msg.Err) return m.NotifyError("Could not update label: " + msg.Err->text());
  if (m.Results) {
    // The same URL can occur among both the documents and the semantic hits, so both lists are
    // searched to the end. If the results have changed meanwhile and nothing matches, no label is
    // touched.
    for (client::Document& d : m.Results->Documents) {
      if (d.URL == msg.URL) d.Label = msg.Label;
    }
    for (client::SemanticHit& hit : m.Results->SemanticHits) {
      if (hit.Doc && hit.Doc->URL == msg.URL) hit.Doc->Label = msg.Label;
    }
  }
  RefreshViewport(m);
  // The viewport holds finished, wrapped text, so an open pane shows the new label only after its
  // content is built again.
  if (!m.DetailsURL.empty()) m.Details.SetContent(ResultDetailsContent(m));
  return m.NotifySuccess(msg.Label.empty() ? "Label cleared" : "Label saved");
}

}  // namespace vesko::cmd::tui::screen
