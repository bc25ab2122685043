// The small overlays that act on one result: the delete confirmation
// dialog, the context menu of a result, the input that adds a priority
// pattern and the label editor. Their contents, their keys, and the server
// commands behind them (deleting a document, setting its label, appending a
// priority pattern), with what their answers do in the update loop.
#ifndef VESKO_CMD_TUI_SCREEN_DIALOGS_H_
#define VESKO_CMD_TUI_SCREEN_DIALOGS_H_

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// The entries of the context menu, in display order; an entry's position is
// its id and its content line in the menu box (keys and clicks use the same
// table).
inline constexpr std::string_view kContextMenuItems[] = {"Open",       "Copy URL",   "Details",
                                                         "Edit label", "Prioritize", "Delete"};
inline constexpr int kContextMenuItemCount = static_cast<int>(std::size(kContextMenuItems));

// --- contents, each rendered whole in its overlay style ---
std::string ContextMenu(const Model& m);
std::string DeleteDialog(const Model& m);
std::string PrioritizeInput(const Model& m);
std::string LabelInput(const Model& m);
// The content and border colour of the dialog overlay of the visible state;
// false when the state is not one of these four.
bool DialogsOverlay(const Model& m, std::string* content, term::Color* border);

// --- keys ---
Cmd DialogKeys(Model& m, const term::KeyEvent& key);
Cmd ContextMenuKeys(Model& m, const term::KeyEvent& key);
// Closes the menu and applies the entry at MenuSelIdx to the selected row
// (also what a click on an entry does).
Cmd executeContextMenuAction(Model& m);
Cmd PrioritizeInputKeys(Model& m, const term::KeyEvent& key);
Cmd LabelInputKeys(Model& m, const term::KeyEvent& key);
// A paste into the open priority or label input; empty when neither is open.
Cmd DialogsPaste(Model& m, std::string_view text);

// --- actions ---
// The delete dialog of the selected result (nothing when no URL is
// selected); the hint of delete_result flashes in every case.
Cmd OpenDeleteResultDialog(Model& m);
// The label editor of the selected document, or a warning when the row is
// not an indexed document.
Cmd OpenLabelEditor(Model& m);

// --- server commands ---
// Deletes the document with `url`; answers with DeleteResultMsg.
Cmd DeleteURLCmd(const Model& m, std::string url);
// Sets (an empty label: clears) the label of `url`; answers with LabelSavedMsg.
Cmd UpdateLabelCmd(const Model& m, std::string url, std::string label);
// Fetches the rules, appends `pattern` to the priority patterns and saves
// the pattern lists; answers with RulesSavedMsg carrying the first error.
Cmd PrioritizeRuleCmd(const Model& m, std::string pattern);

// --- answers in the update loop ---
Cmd HandleDeleteResult(Model& m, const DeleteResultMsg& msg);
Cmd HandleLabelSaved(Model& m, const LabelSavedMsg& msg);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_DIALOGS_H_
