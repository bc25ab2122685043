// Drawing the search screen from the model: the frame with its header, the
// search line, the result list and the details pane, the hint line, and the
// overlay boxes. Rendering writes back only geometry (line offsets of the
// results, tab regions) that key and mouse handling read.
#ifndef VESKO_CMD_TUI_SCREEN_RENDER_H_
#define VESKO_CMD_TUI_SCREEN_RENDER_H_

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// --- the frame ---
std::string View(Model& m);
std::string MainView(Model& m);
void ResizeSearchViewports(Model& m);

struct Bounds {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};
Bounds DetailsPaneBounds(const Model& m);
// Width of the details pane beside the list (0 when it is not beside it)
// and of the list.
struct SplitWidths {
  bool docked = false;
  int details = 0;
  int list = 0;
};
SplitWidths SearchSplit(const Model& m);

std::string SearchBody(Model& m);
std::string resultsViewport(Model& m, int width, int height);
std::string DetailsPane(Model& m, int width, int height);
std::string normalizeBlock(std::string_view text, int width, int height);

std::string Header(Model& m);
std::string renderStatusMessage(const Model& m, std::string_view text, NoticeKind kind);
std::string workspaceStatus(const Model& m);

KeyContext keyContext(const Model& m);
std::string Hints(const Model& m);
std::vector<HintRegion> ComputeHintRegions(const Model& m);
std::string HelpOverlay(const Model& m);

// --- overlays ---
std::string renderOverlayBox(std::string_view content, term::Color border, int max_width);
// The box laid over a dimmed copy of `base` on a canvas of cw x ch cells;
// the box is clipped to the canvas.
std::string renderOverlay(std::string_view base, std::string_view box, int cw, int ch, int ox, int oy);
// Where the open overlay is drawn: (0,0,0,0) without one.
Bounds OverlayBounds(Model& m);
// The overlay offsets that put the context menu's top-left corner at
// (MenuX, MenuY) before clamping; whoever opens the menu stores them in
// OverlayOffX/OverlayOffY, where the menu is drawn like any overlay.
std::pair<int, int> MenuOverlayOffset(Model& m);

// --- the result list ---
std::string Results(Model& m);
void RefreshViewport(Model& m);
void RefreshAndScroll(Model& m);
std::string HistoryItemBlock(const Model& m, const client::SearchHistoryItem& item, bool selected, int width);
std::string DocumentBlock(const Model& m, const client::Document& doc, bool selected, int width);
std::string Scrollbar(const Model& m);
std::string emptyState(const Model& m, std::string_view title, std::string_view hint);
// Whether the result list has the keyboard (for the selected row's look).
bool listHasFocus(const Model& m);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_RENDER_H_
