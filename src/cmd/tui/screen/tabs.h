// The History, Rules and Add tabs of the search screen: switching between
// the four tabs, the text each workspace tab draws (with the clickable
// blocks it records), its keys and pastes, the server commands behind its
// edits, and what the update loop does with their answers.
#ifndef VESKO_CMD_TUI_SCREEN_TABS_H_
#define VESKO_CMD_TUI_SCREEN_TABS_H_

#include <string>
#include <string_view>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// --- switching ---

// Activates the tab whose action ("tab_search", "tab_history", "tab_rules",
// "tab_add") is given. Switching to the active tab, or an action that names
// no tab, does nothing; otherwise the details pane and overlays close and
// the new tab loads what it shows.
Cmd SwitchTab(Model& m, std::string_view action);

// --- drawing ---

// The text of the active workspace tab (History, Rules or Add); empty on
// the Search tab. Records the tab's WorkspaceTargets and the line of its
// selection.
std::string WorkspaceTabText(Model& m);
std::string HistoryTab(Model& m);
std::string RulesTab(Model& m);
std::string AddTab(Model& m);
std::string workspaceEmptyState(const Model& m, std::string_view title, std::string_view hint);
// The workspace as drawn between the header's divider and the hint line:
// the tab's text in the Workspace viewport, scrolled so that the selection
// stays in view, exactly as wide and high as the viewport.
std::string WorkspaceView(Model& m);
// The header's status text on a workspace tab.
std::string TabsWorkspaceStatus(const Model& m);
// The widths of the tabs' widgets and of the workspace for a window of
// m.Width by m.Height cells.
void ResizeTabWidgets(Model& m);

// --- keys and pastes ---

// Whether a text field of the active workspace tab has the keyboard, so
// that a key that types a character types it.
bool TabsTyping(const Model& m);
Cmd TabKeys(Model& m, const term::KeyEvent& key);
Cmd HistoryKeys(Model& m, const term::KeyEvent& key);
Cmd RulesKeys(Model& m, const term::KeyEvent& key);
Cmd rulesFormKeys(Model& m, const term::KeyEvent& key);
Cmd updateRulesInput(Model& m, const Msg& msg);
Cmd AddKeys(Model& m, const term::KeyEvent& key);
Cmd updateAddInput(Model& m, const Msg& msg);
// A paste while a workspace tab is active: into the focused Rules or Add
// field (cleaned of escape sequences; one line except in the text area).
Cmd TabsPaste(Model& m, const std::string& text);
// Validates the Add form and submits it.
Cmd submitAdd(Model& m);

// --- server commands ---

Cmd FetchHistoryCmd(const Model& m);
// Deletes one opened-history entry, then fetches the list again.
Cmd DeleteHistoryEntryCmd(const Model& m, std::string query, std::string url);
Cmd FetchRulesCmd(const Model& m);
// Saves the four pattern lists of RulesData.
Cmd SaveRulesCmd(const Model& m);
Cmd AddAliasCmd(const Model& m, std::string keyword, std::string value);
Cmd DeleteAliasCmd(const Model& m, std::string keyword);
// Renames an alias: adds `keyword` first and deletes `old_keyword` only
// once the add succeeded, so that a failed add keeps the old alias.
Cmd RenameAliasCmd(const Model& m, std::string old_keyword, std::string keyword, std::string value);
Cmd AddPageCmd(const Model& m, std::string url, std::string title, std::string text);

// --- the update loop ---

// The answers of the tabs' commands (history, rules, saved rules, added
// page); false for any other message.
bool TabsUpdate(Model& m, const Msg& msg, Cmd* out);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_TABS_H_
