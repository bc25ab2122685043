// The mouse on the search screen: wheel scrolling, clicks on the tab bar,
// the search input, the hint line, the scrollbar and the result rows, the
// right-click menu, the details pane, and the generic part of the overlays
// (dragging a box by its top border, its close mark, a click outside it).
//
// Every hit test reads the geometry that the frame just drawn recorded in
// the model (line offsets of the result list, tab regions, the overlay box,
// the details pane) or asks the renderer for it; none lays the screen out on
// its own. Screen rows: 0 the header with the tab bar, 2 the search line
// (its text begins at column 4), 4 to Height - 3 the body, Height - 1 the
// hint line.
#ifndef VESKO_CMD_TUI_SCREEN_MOUSE_H_
#define VESKO_CMD_TUI_SCREEN_MOUSE_H_

#include <functional>

#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/render.h"
#include "platform/terminal/input.h"

namespace vesko::cmd::tui::screen::mouse {

using Event = term::MouseEvent;

// -1 for the wheel turned up, +1 down, 0 for every other button.
int wheelDelta(const Event& e);
bool isLeftClick(const Event& e);
bool isOverlayState(ViewState s);

// Every mouse report of the screen goes through here; it ends a scrollbar
// drag and routes the event by view state and tab.
Cmd Handle(Model& m, const Event& e);

// Moves `value` by the wheel's delta within [lowest, highest] (nothing when
// highest < lowest) and calls `changed` when it moved. False when the event
// is not a wheel turn.
bool handleScroll(const Event& e, int& value, int lowest, int highest, const std::function<void()>& changed = {});

// --- the search screen ---
// Scrolls the result list to the fraction that body row `row` stands for
// and selects the row holding the middle line of the view.
void scrollToPercent(Model& m, int row);
Cmd scrollbarClick(Model& m, const Event& e);
Cmd viewportClick(Model& m, const Event& e);
Cmd rightClick(Model& m, const Event& e);
Cmd inputRow(Model& m, const Event& e);
Cmd tabBar(Model& m, const Event& e);
Cmd hintRegions(Model& m, const Event& e);
// The result row whose block begins at or before `line` of the list's
// text; -1 before the first one.
int rowAtLine(const Model& m, int line);

// --- the details pane (state DETAILS) ---
Cmd details(Model& m, const Event& e);
Cmd detailsResultClick(Model& m, const Event& e);

// --- overlays ---
Cmd overlay(Model& m, const Event& e);
Cmd overlayClick(Model& m, const Event& e);
Cmd closeOverlayForState(Model& m);

// A left press inside the open overlay's box, one function per overlay;
// `box` is where the box is drawn. The ones without clickable content do
// nothing.
Cmd overlayDialog(Model& m, const Event& e, const Bounds& box);
Cmd overlayPrioritize(Model& m, const Event& e, const Bounds& box);
Cmd overlayContextMenu(Model& m, const Event& e, const Bounds& box);
Cmd settingsInside(Model& m, const Event& e, const Bounds& box);
Cmd themePickerInside(Model& m, const Event& e, const Bounds& box);
// The wheel over the theme picker and the settings.
Cmd themePickerScroll(Model& m, const Event& e);
Cmd settingsScroll(Model& m, const Event& e);

// --- the History, Rules and Add tabs ---
Cmd nonSearchTab(Model& m, const Event& e);
Cmd historyClick(Model& m, const Event& e);
Cmd rulesClick(Model& m, const Event& e);
Cmd addClick(Model& m, const Event& e);
// Every event on those tabs other than a left press.
Cmd tabScroll(Model& m, const Event& e);
// The first clickable block of the tab's workspace drawn on screen row `y`;
// null on rows without one.
const WorkspaceTarget* workspaceTargetAt(const Model& m, int y);
// The Add form's field `i` (0 URL, 1 Title, 2 Text, 3 Submit) takes the
// keyboard from the one that had it.
void focusAddField(Model& m, int i);
// Starts a new entry in the form of Rules section `section`; `form_focus`
// names the input that takes the keyboard (0 pattern, 1 keyword, 2 value).
void focusRulesInput(Model& m, int section, int form_focus);

}  // namespace vesko::cmd::tui::screen::mouse

#endif  // VESKO_CMD_TUI_SCREEN_MOUSE_H_
