#include "cmd/tui/screen/mouse.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "cmd/tui/screen/commands.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/picker.h"
#include "logging/log.h"

namespace vesko::cmd::tui::screen::mouse {

namespace {

// The first body row; the last one is Height - 3.
constexpr int kMouseBodyTop = 4;
// The search line's text begins after two blanks, the prompt and a blank.
constexpr int kMouseInputTextColumn = 4;
// Lines the details text moves per wheel notch.
constexpr int kMouseDetailsWheelLines = 3;

bool MouseInBody(const Model& m, int y) { return y >= kMouseBodyTop && y <= m.Height - 3; }

// Whether the result list is longer than its viewport, so that the
// scrollbar column is drawn beside it.
bool MouseListScrollable(const Model& m) {
  return m.Viewport.height > 0 && m.Viewport.TotalLineCount() > m.Viewport.height;
}

// The result row under screen row `y` of the body; -1 above the first row
// and in the blank space below the end of the list.
int MouseRowAt(const Model& m, int y) {
  const int line = y - kMouseBodyTop + m.Viewport.YOffset();
  if (line >= m.Viewport.TotalLineCount()) return -1;
  return rowAtLine(m, line);
}

int MouseCharCount(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) (void)NextUTF8Lossy(s, &i);
  return n;
}

// Whether the frame shows only the size message: nothing there to hit.
bool MouseFrameTooSmall(const Model& m) { return !m.Ready || m.Width < 20 || m.Height < 14; }

// The last row the selection may take while the details pane is open: the
// load-more row is never shown there.
int MouseLastDetailsRow(const Model& m) {
  const int total = m.GetTotalResults();
  return total - 1 == m.Limit ? total - 2 : total - 1;
}

Cmd MouseOpenSelected(Model& m) {
  std::string url = m.GetSelectedURL();
  if (url.empty()) return Cmd();
  if (auto st = OpenURL(url); !st) logging::Warn().Err(st.error()).Msg("failed to open URL in browser");
  return PostHistoryCmd(m, std::move(url));
}

Cmd MouseRegionAction(Model& m, const std::vector<HintRegion>& regions, int x) {
  for (const HintRegion& r : regions) {
    if (r.X0 <= x && x < r.X1) {
      const std::string action = r.Action;
      return ExecuteAction(m, action);
    }
  }
  return Cmd();
}

}  // namespace

int wheelDelta(const Event& e) {
  if (e.button == term::kMouseWheelUp) return -1;
  if (e.button == term::kMouseWheelDown) return 1;
  return 0;
}

bool isLeftClick(const Event& e) { return e.kind == term::MouseKind::kPress && e.button == term::kMouseLeft; }

bool isOverlayState(ViewState s) {
  switch (s) {
    case ViewState::DIALOG:
    case ViewState::HELP:
    case ViewState::THEME_PICKER:
    case ViewState::CONTEXT_MENU:
    case ViewState::SETTINGS:
    case ViewState::PRIORITIZE_INPUT:
    case ViewState::LABEL_INPUT:
      return true;
    default:
      return false;
  }
}

int rowAtLine(const Model& m, int line) { return m.FindResultAtY(line); }

bool handleScroll(const Event& e, int& value, int lowest, int highest, const std::function<void()>& changed) {
  const int delta = wheelDelta(e);
  if (delta == 0) return false;
  if (highest >= lowest) {
    const int next = std::clamp(value + delta, lowest, highest);
    if (next != value) {
      value = next;
      if (changed) changed();
    }
  }
  return true;
}

Cmd Handle(Model& m, const Event& e) {
  // A scrollbar drag follows the pointer wherever it goes until the button
  // is released, also off the scrollbar's column.
  if (m.ScrollbarDragging) {
    if (e.kind == term::MouseKind::kMotion) {
      const int before = m.SelectedIdx;
      scrollToPercent(m, e.y);
      if (m.State == ViewState::DETAILS && m.SelectedIdx != before) {
        m.DetailsFocused = false;
        return ReloadDetails(m);
      }
      return Cmd();
    }
    if (e.kind == term::MouseKind::kRelease) {
      m.ScrollbarDragging = false;
      return Cmd();
    }
  }
  if (MouseFrameTooSmall(m)) {
    // No box is drawn to drag: a drag begun before the window shrank ends.
    m.IsDragging = false;
    return Cmd();
  }
  if (isOverlayState(m.State)) return overlay(m, e);
  if (m.State == ViewState::DETAILS) return details(m, e);
  if (m.ActiveTab != 0) return nonSearchTab(m, e);

  if (wheelDelta(e) != 0 && MouseInBody(m, e.y)) {
    m.FocusSearchResults();
    handleScroll(e, m.SelectedIdx, 0, m.GetTotalResults() - 1, [&m] { RefreshAndScroll(m); });
    return Cmd();
  }
  if (e.kind == term::MouseKind::kPress && e.button == term::kMouseRight) return rightClick(m, e);
  if (!isLeftClick(e)) return Cmd();
  if (e.y == 0) return tabBar(m, e);
  if (e.y == 2) return inputRow(m, e);
  if (e.y == m.Height - 1) return hintRegions(m, e);
  if (MouseListScrollable(m) && e.x >= m.Width - 2) return scrollbarClick(m, e);
  return viewportClick(m, e);
}

// --- the search screen ---

void scrollToPercent(Model& m, int row) {
  const int span = m.Height - 7;  // body rows less one
  if (span <= 0) return;
  if (m.Viewport.TotalLineCount() <= m.Viewport.height) return;
  const double fraction = static_cast<double>(std::clamp(row - kMouseBodyTop, 0, span)) / span;
  auto scroll = [&m, fraction] {
    const int extra = std::max(m.Viewport.TotalLineCount() - m.Viewport.height, 0);
    m.Viewport.SetYOffset(static_cast<int>(fraction * extra));
  };
  scroll();
  int idx = rowAtLine(m, m.Viewport.YOffset() + m.Viewport.height / 2);
  if (m.State == ViewState::DETAILS) idx = std::min(idx, MouseLastDetailsRow(m));
  if (idx >= 0) m.SelectedIdx = idx;
  RefreshViewport(m);
  // The selected row may have grown or shrunk the list: the same fraction
  // of the new length, so that the last row still scrolls to the bottom.
  scroll();
}

Cmd scrollbarClick(Model& m, const Event& e) {
  if (!MouseInBody(m, e.y)) return Cmd();
  m.FocusSearchResults();
  m.ScrollbarDragging = true;
  scrollToPercent(m, e.y);
  return Cmd();
}

Cmd viewportClick(Model& m, const Event& e) {
  if (!MouseInBody(m, e.y) || m.LineOffsets.empty()) return Cmd();
  const int line = e.y - kMouseBodyTop + m.Viewport.YOffset();
  if (m.SuggestionHeight > 0 && line < m.SuggestionHeight && m.Results && !m.Results->QuerySuggestion.empty()) {
    m.TextInput.SetValue(m.Results->QuerySuggestion);
    m.TextInput.CursorEnd();
    m.SelectedIdx = -1;
    m.Limit = 10;
    return startSearch(m);
  }
  const int idx = MouseRowAt(m, e.y);
  if (idx < 0 || idx >= m.GetTotalResults()) return Cmd();
  m.FocusSearchResults();
  if (idx != m.SelectedIdx) {
    // A first click selects, a second one on the same row opens it.
    m.SelectedIdx = idx;
    RefreshAndScroll(m);
    return Cmd();
  }
  if (idx == m.Limit) {
    m.Limit += 10;
    RefreshAndScroll(m);
    return startSearch(m);
  }
  return MouseOpenSelected(m);
}

Cmd rightClick(Model& m, const Event& e) {
  if (!MouseInBody(m, e.y) || m.LineOffsets.empty()) return Cmd();
  const int idx = MouseRowAt(m, e.y);
  if (idx < 0 || idx >= m.GetTotalResults() || idx == m.Limit) return Cmd();
  m.FocusSearchResults();
  m.SelectedIdx = idx;
  RefreshViewport(m);
  // The menu's top-left corner goes to the pointer; the renderer keeps the
  // box on the screen, and the hit tests see the box where it is drawn.
  m.OpenContextMenu(e.x, e.y, 0, 0);
  m.TextInput.Blur();
  const auto [ox, oy] = MenuOverlayOffset(m);
  m.OverlayOffX = ox;
  m.OverlayOffY = oy;
  // Near the right or bottom edge the box is pushed back onto the screen;
  // the offsets are made those of where it is drawn, so that a drag of its
  // border moves it from there at once.
  const Bounds drawn = OverlayBounds(m);
  m.OverlayOffX = drawn.x - (m.Width - drawn.width - 1) / 2;
  m.OverlayOffY = drawn.y - (m.Height - drawn.height) / 2;
  return Cmd();
}

Cmd inputRow(Model& m, const Event& e) {
  const bool was_input = m.State == ViewState::INPUT;
  m.State = ViewState::INPUT;
  const int len = MouseCharCount(m.TextInput.Value());
  m.TextInput.SetCursor(std::min(len, std::max(e.x - kMouseInputTextColumn, 0)));
  // The selected row loses its focused look.
  if (!was_input) RefreshViewport(m);
  return m.TextInput.Focus();
}

Cmd tabBar(Model& m, const Event& e) { return MouseRegionAction(m, m.TabTargets, e.x); }

Cmd hintRegions(Model& m, const Event& e) { return MouseRegionAction(m, ComputeHintRegions(m), e.x); }

// --- the details pane ---

Cmd details(Model& m, const Event& e) {
  const Bounds pane = DetailsPaneBounds(m);
  const bool docked = SearchSplit(m).docked;
  const bool over_pane = e.x >= pane.x && e.x < pane.x + pane.width;

  if (wheelDelta(e) != 0) {
    if (!MouseInBody(m, e.y)) return Cmd();
    if (over_pane || !docked) {
      m.DetailsFocused = true;
      if (wheelDelta(e) < 0) {
        m.Details.LineUp(kMouseDetailsWheelLines);
      } else {
        m.Details.LineDown(kMouseDetailsWheelLines);
      }
      return Cmd();
    }
    m.DetailsFocused = false;
    bool moved = false;
    handleScroll(e, m.SelectedIdx, 0, MouseLastDetailsRow(m), [&] {
      RefreshAndScroll(m);
      moved = true;
    });
    return moved ? ReloadDetails(m) : Cmd();
  }

  if (e.kind == term::MouseKind::kPress && e.button == term::kMouseRight) {
    if (!docked || over_pane) return Cmd();
    const int before = m.SelectedIdx;
    Cmd cmd = rightClick(m, e);
    if (m.SelectedIdx == before) return cmd;
    m.DetailsFocused = false;
    return BatchOf({std::move(cmd), ReloadDetails(m)});
  }

  if (!isLeftClick(e)) return Cmd();
  if (e.y == 0) return tabBar(m, e);
  if (e.y == 2) {
    // The input row closes the pane and gives the input the keyboard.
    Cmd closed = CloseOverlay(m);
    return BatchOf({std::move(closed), inputRow(m, e)});
  }
  if (e.y == m.Height - 1) return hintRegions(m, e);
  if (over_pane) {
    if (e.y == pane.y && e.x == pane.x + pane.width - 1) return CloseOverlay(m);
    m.DetailsFocused = true;
    return Cmd();
  }
  if (!docked) return Cmd();
  if (MouseListScrollable(m) && e.x == pane.x - 1) {
    const int before = m.SelectedIdx;
    Cmd cmd = scrollbarClick(m, e);
    if (m.SelectedIdx == before) return cmd;
    m.DetailsFocused = false;
    return BatchOf({std::move(cmd), ReloadDetails(m)});
  }
  return detailsResultClick(m, e);
}

Cmd detailsResultClick(Model& m, const Event& e) {
  if (!MouseInBody(m, e.y) || m.LineOffsets.empty()) return Cmd();
  const int idx = MouseRowAt(m, e.y);
  if (idx < 0 || idx >= m.GetTotalResults() || idx == m.Limit) return Cmd();
  // One click shows the row's details; it never opens the URL.
  m.DetailsFocused = false;
  if (idx == m.SelectedIdx) {
    RefreshViewport(m);
    return Cmd();
  }
  m.SelectedIdx = idx;
  RefreshAndScroll(m);
  return ReloadDetails(m);
}

// --- overlays ---

Cmd overlay(Model& m, const Event& e) {
  if (m.IsDragging) {
    if (e.kind == term::MouseKind::kMotion) {
      m.OverlayOffX = std::clamp(e.x + m.DragOffX0 - m.DragStartX, -(m.Width / 2), m.Width / 2);
      m.OverlayOffY = std::clamp(e.y + m.DragOffY0 - m.DragStartY, -(m.Height / 2), m.Height / 2);
      return Cmd();
    }
    if (e.kind == term::MouseKind::kRelease) {
      m.IsDragging = false;
      return Cmd();
    }
  }
  if (isLeftClick(e)) return overlayClick(m, e);
  if (m.State == ViewState::THEME_PICKER) return themePickerScroll(m, e);
  if (m.State == ViewState::SETTINGS) return settingsScroll(m, e);
  return Cmd();
}

Cmd overlayClick(Model& m, const Event& e) {
  const Bounds box = OverlayBounds(m);
  const bool in_columns = e.x >= box.x && e.x < box.x + box.width;
  if (in_columns && e.y == box.y) {
    // The top border: its close mark "[x]" sits just left of the corner;
    // the rest of it is the handle that drags the box.
    if (e.x >= box.x + box.width - 4 && e.x <= box.x + box.width - 2) return closeOverlayForState(m);
    m.StartDrag(e.x, e.y);
    return Cmd();
  }
  if (in_columns && e.y > box.y && e.y < box.y + box.height) {
    switch (m.State) {
      case ViewState::DIALOG: return overlayDialog(m, e, box);
      case ViewState::THEME_PICKER: return themePickerInside(m, e, box);
      case ViewState::CONTEXT_MENU: return overlayContextMenu(m, e, box);
      case ViewState::SETTINGS: return settingsInside(m, e, box);
      case ViewState::PRIORITIZE_INPUT: return overlayPrioritize(m, e, box);
      default: return Cmd();  // help and the label editor have nothing to click
    }
  }
  return closeOverlayForState(m);
}

Cmd closeOverlayForState(Model& m) {
  // Closing the theme picker without confirming takes back what it showed.
  if (m.State == ViewState::THEME_PICKER) return CloseThemePickerWithRevert(m);
  return CloseOverlay(m);
}

// --- the History, Rules and Add tabs ---

Cmd nonSearchTab(Model& m, const Event& e) {
  if (!isLeftClick(e)) return tabScroll(m, e);
  if (e.y == 0) return tabBar(m, e);
  if (e.y == m.Height - 1) return hintRegions(m, e);
  switch (m.ActiveTab) {
    case 1: return historyClick(m, e);
    case 2: return rulesClick(m, e);
    case 3: return addClick(m, e);
    default: return Cmd();
  }
}

}  // namespace vesko::cmd::tui::screen::mouse
