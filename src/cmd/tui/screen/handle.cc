/*
 * Each message is turned into changes of the model plus a Cmd, whose answer comes back later as
 * another message. Update picks a branch by the message's type, and key presses go on to
 * HandleKey, which picks a handler by tab and ViewState. Changes to the query, sorting or semantic
 * mode end in startSearch, answered through HandleResults; previews start in loadDetails. Two
 * chains keep themselves going: the channel listener is issued again when a message marked
 * FromChannel arrives, and the spinner tick is issued again while a loading flag is set.
 */
#include "cmd/tui/screen/handle.h"

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "cmd/tui/screen/commands.h"
#include "cmd/tui/screen/details.h"
#include "cmd/tui/screen/mouse.h"
#include "cmd/tui/screen/dialogs.h"
#include "cmd/tui/screen/network.h"
#include "cmd/tui/screen/picker.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/settings.h"
#include "cmd/tui/screen/tabs.h"
#include "cmd/tui/screen/text.h"
#include "logging/log.h"
#include "platform/wsclient/wsclient.h"

namespace vesko::cmd::tui::screen {

namespace {

// Wait between a lost connection and the ReconnectMsg that dials again.
constexpr std::chrono::seconds kHandleReconnectDelay{2};

// Waits for the next event of the channel. A message that came from the channel has used up its
// listener, so its handler must issue this again or later events go unread; issuing it for other
// messages would leave two listeners on one channel.
Cmd HandleListen(Model& m) { return ListenToWebSocket(m.WsChan, m.WsDone.token()); }

// Used for the first dial and for redials. Both pass the same channel and stop token, so a
// listener already waiting on the channel stays valid across a reconnect.
Cmd HandleConnect(Model& m) {
  return ConnectWebSocket(m.Cfg.BaseURL(""), m.Cfg.app.access_token, m.Cfg.WebSocketURL(), m.WsDone.token(),
                          m.WsChan);
}

// The terminal's default colours from the theme, unless the terminal keeps
// its own.
Cmd HandleThemeColors(const Model& m) {
  const std::string& scheme = m.Cfg.tui.color_scheme;
  if (scheme.empty() || scheme == "terminal" || m.ThemeName == "no-color") return Cmd();
  if (m.ForegroundHex.empty() && m.BackgroundHex.empty()) return Cmd();
  return Cmd::SetDefaultColors(m.ForegroundHex, m.BackgroundHex);
}

// The spinner is shared by four kinds of work and its tick chain runs while one of these flags is
// set. Code that starts work reads this before setting its own flag, to know whether a chain is
// already running.
bool HandleLoading(const Model& m) { return m.IsSearching || m.DetailsLoading || m.HistoryLoading || m.RulesLoading; }

// An empty DetailsURL means that no preview is open, so there is no content to build.
void HandleRebuildDetails(Model& m) {
  if (m.DetailsURL.empty()) return;
  m.Details.SetContent(ResultDetailsContent(m));
}

// The action of a key press; text keys lose theirs when `typing`.
std::string HandleAction(const Model& m, const term::KeyEvent& key, bool typing) {
  // Only keys that carry text are held back: a letter bound to an action goes into the input,
  // while a bound key without text still acts.
  if (typing && !key.text.empty()) return {};
  return m.Keys.Action(key);
}

Cmd HandleOpenSelected(Model& m, const std::string& url) {
  // A browser that fails to start is only logged; the hint and the history entry follow either
  // way.
  if (auto st = OpenURL(url); !st) {
    logging::Warn().Err(st.error()).Msg("failed to open URL in browser");
  }
  return BatchOf({m.FlashHint("open_result"), PostHistoryCmd(m, url)});
}

// Moves the list selection or scrolls the preview by one line, depending on which has the focus.
// Shared by keys and by ExecuteAction, so it checks the state itself.
Cmd HandleMoveSelection(Model& m, bool up) {
  const int total = m.GetTotalResults();
  if (m.State == ViewState::DETAILS) {
    if (SearchSplit(m).docked && !m.DetailsFocused) {
      bool moved = false;
      if (up && m.SelectedIdx > 0) {
        --m.SelectedIdx;
        moved = true;
      } else if (!up && m.SelectedIdx < total - 1 && m.SelectedIdx + 1 != m.Limit) {
        ++m.SelectedIdx;
        moved = true;
      }
      // At either end nothing moved, so the preview isn't fetched again.
      if (!moved) return Cmd();
      RefreshAndScroll(m);
      return BatchOf({ReloadDetails(m), m.FlashHint(up ? "scroll_up" : "scroll_down")});
    }
    if (up) {
      m.Details.LineUp(1);
    } else {
      m.Details.LineDown(1);
    }
    return m.FlashHint(up ? "scroll_up" : "scroll_down");
  }
  bool changed = false;
  // When this press hands the focus to the list it doesn't also step: a selection of -1 becomes 0,
  // and an existing one stays where it was.
  if (m.FocusSearchResults()) {
    if (m.SelectedIdx < 0) m.SelectedIdx = 0;
    changed = true;
  } else if (up && m.SelectedIdx > 0) {
    --m.SelectedIdx;
    changed = true;
  } else if (!up && m.SelectedIdx < total - 1) {
    ++m.SelectedIdx;
    changed = true;
  }
  if (changed) RefreshAndScroll(m);
  return m.FlashHint(up ? "scroll_up" : "scroll_down");
}

// The order matters: quit is tested before any handler sees the key, then the other tabs take the
// keys of the two base states, and only then does the state decide. Overlays opened over another
// tab thus still get their own keys.
Cmd HandleKey(Model& m, const term::KeyEvent& key) {
  // A quit key that types a character is typed while the search input has
  // the focus.
  const bool typing = (m.State == ViewState::INPUT && m.ActiveTab == 0) || TabsTyping(m) ||
                      m.State == ViewState::PRIORITIZE_INPUT || m.State == ViewState::LABEL_INPUT;
  if (HandleAction(m, key, typing) == "quit") return BatchOf({m.FlashHint("quit"), Cmd::Quit()});
  if (m.ActiveTab != 0 && (m.State == ViewState::INPUT || m.State == ViewState::RESULTS)) return TabKeys(m, key);
  switch (m.State) {
    case ViewState::INPUT:
      return InputKeys(m, key);
    case ViewState::RESULTS:
      return ResultsKeys(m, key);
    case ViewState::HELP:
      m.DismissOverlay();
      // DismissOverlay changes the state, so it is read again here; the cursor returns only if the
      // input lies underneath.
      if (m.State == ViewState::INPUT) return m.TextInput.Focus();
      return Cmd();
    case ViewState::DETAILS:
      return DetailsKeys(m, key);
    case ViewState::THEME_PICKER:
      return ThemePickerKeys(m, key);
    case ViewState::SETTINGS:
      return SettingsKeys(m, key);
    case ViewState::DIALOG:
      return DialogKeys(m, key);
    case ViewState::CONTEXT_MENU:
      return ContextMenuKeys(m, key);
    case ViewState::PRIORITIZE_INPUT:
      return PrioritizeInputKeys(m, key);
    case ViewState::LABEL_INPUT:
      return LabelInputKeys(m, key);
    default:
      // Overlays this screen does not open yet.
      return CloseOverlay(m);
  }
}

}  // namespace

Cmd Init(Model& m) {
  return BatchOf({m.TextInput.BlinkStart(), FetchServerConfigCmd(m), Cmd::QueryBackgroundColor(),
                  HandleThemeColors(m), HandleConnect(m), HandleListen(m)});
}

// The first call creates the viewport and sets Ready; later calls only resize. Widths have lower
// limits so that a tiny window never yields zero or a negative number.
Cmd WindowSize(Model& m, int width, int height) {
  const bool changed = width != m.Width || height != m.Height;
  m.Width = width;
  m.Height = height;
  m.TextInput.width = std::max(width - 6, 1);
  m.Help.width = std::max(width - 4, 1);
  ResizeTabWidgets(m);
  // Kept between 12 and 64: a window of 100 gives 64, one of 70 gives 54, and one of 20 gives 12
  // rather than 4.
  m.LabelInput.width = std::max(std::min(width - 16, 64), 12);
  if (m.Ready) {
    ResizeSearchViewports(m);
    // The preview text is rebuilt after the resize, when the pane has its new width.
    if (m.ActiveTab == 0) HandleRebuildDetails(m);
    RefreshAndScroll(m);
    return changed ? Cmd::ClearScreen() : Cmd();
  }
  // The width of 1 is a placeholder; ResizeSearchViewports sets the real size just below.
  m.Viewport = term::Viewport(1, std::max(height - 6, 0));
  m.Viewport.fill_height = true;
  // Until this is set, View draws only a start-up line.
  m.Ready = true;
  ResizeSearchViewports(m);
  if (m.ActiveTab == 0) HandleRebuildDetails(m);
  RefreshViewport(m);
  return Cmd::ClearScreen();
}

// Takes answers from the channel as well as the null result doSearch makes for blank input. The
// selection is brought into range before anything is drawn.
Cmd HandleResults(Model& m, const ResultsMsg& msg) {
  m.IsSearching = false;
  m.Results = msg.Results;
  const int n = m.GetTotalResults();
  // With 3 rows an index of 7 becomes 2; with no rows it becomes -1, meaning no selection.
  if (m.SelectedIdx >= n) m.SelectedIdx = n - 1;
  Cmd focus;
  if (n == 0) {
    // An empty list cannot keep the focus. Under an overlay the visible state stays, and only the
    // RESULTS state beneath it is to become INPUT; the cursor is left alone because the overlay
    // has the keys.
    if (!m.overlayStack.empty()) {
      m.ReplaceBaseState(ViewState::RESULTS, ViewState::INPUT);
    } else if (m.State == ViewState::RESULTS) {
      m.State = m.PrevState = ViewState::INPUT;
      focus = m.TextInput.Focus();
    }
  }
  // While the user is still typing, -1 is kept so that no row is selected by new results.
  if (m.SelectedIdx < 0 && n > 0 && m.State != ViewState::INPUT) m.SelectedIdx = 0;
  RefreshAndScroll(m);
  return BatchOf({msg.FromChannel ? HandleListen(m) : Cmd(), std::move(focus)});
}

// Tests the message against one type after another, and the first match returns. A type that
// neither these tests nor TabsUpdate take ends in an empty command.
Cmd Update(Model& m, const Msg& msg) {
  if (const auto* size = std::any_cast<term::WindowSizeEvent>(&msg)) return WindowSize(m, size->width, size->height);
  if (const auto* key = std::any_cast<term::KeyEvent>(&msg)) return HandleKey(m, *key);
  if (const auto* mouse_ev = std::any_cast<term::MouseEvent>(&msg)) return mouse::Handle(m, *mouse_ev);
  if (const auto* paste = std::any_cast<term::PasteEvent>(&msg)) return Paste(m, paste->text);
  if (const auto* bg = std::any_cast<term::BackgroundColorEvent>(&msg)) {
    m.IsDarkBg = bg->IsDark();
    // The palette depends on whether the background is dark, so the list and the preview, which
    // hold styled text, are drawn anew after the theme changes.
    m.ApplyTheme(ResolvePalette(m.Cfg.tui, m.IsDarkBg));
    RefreshViewport(m);
    HandleRebuildDetails(m);
    return BatchOf({Cmd::ClearScreen(), HandleThemeColors(m)});
  }
  if (std::any_cast<term::SpinnerTickMsg>(&msg)) {
    // Returning no command ends the tick chain; the next work to start must issue a tick of its
    // own.
    if (!HandleLoading(m)) return Cmd();
    Cmd next = m.Spinner.Update(msg);
    // With rows on show the list needn't be redrawn on every tick.
    if (m.IsSearching && (!m.Results || m.GetTotalResults() == 0)) RefreshViewport(m);
    return next;
  }
  if (std::any_cast<term::CursorBlinkMsg>(&msg)) return m.TextInput.Update(msg);
  if (const auto* res = std::any_cast<ResultsMsg>(&msg)) return HandleResults(m, *res);
  if (const auto* conn = std::any_cast<WsConnectedMsg>(&msg)) {
    // No new listener here: the one listener of the event channel is
    // replaced only when it delivers.
    if (conn->Conn) {
      m.Conn = conn->Conn;
      m.WsReady = true;
      m.ConnError.reset();
      m.ConnRefusedStatus = 0;
      RefreshViewport(m);
    }
    return Cmd();
  }
  if (const auto* lost = std::any_cast<WsDisconnectedMsg>(&msg)) {
    m.WsReady = false;
    // The answer to a running search would have come over the lost connection, so waiting for it
    // would keep the spinner turning.
    m.IsSearching = false;
    // A loss without an error keeps the earlier error text, but the refused status is recomputed
    // each time and falls back to 0.
    if (lost->Err) m.ConnError = lost->Err;
    m.ConnRefusedStatus = lost->Err ? platform::wsclient::RefusedStatus(*lost->Err) : 0;
    RefreshViewport(m);
    // Refused for want of credentials: dialling again with the same ones
    // cannot succeed, so the screen says how to pass a token instead.
    if (m.AccessDenied()) return lost->FromChannel ? HandleListen(m) : Cmd();
    // The listener is renewed at once while the redial waits, so channel events aren't held up by
    // the delay.
    return BatchOf({Cmd::Tick(kHandleReconnectDelay, [] { return Msg(ReconnectMsg{}); }),
                    lost->FromChannel ? HandleListen(m) : Cmd()});
  }
  if (std::any_cast<ReconnectMsg>(&msg)) return HandleConnect(m);
  if (const auto* sc = std::any_cast<ServerConfigFetchedMsg>(&msg)) {
    if (sc->Err) return m.Notify("Could not load server capabilities: " + sc->Err->text());
    if (sc->Config) {
      m.SemanticEnabled = sc->Config->SemanticEnabled;
      m.SemanticThreshold = sc->Config->SimilarityThreshold;
      m.SemanticWeight = sc->Config->SemanticWeight;
      // Keeps the rule that the semantic mode is on only where the server offers it; the toggle
      // checks the same flag.
      if (!m.SemanticEnabled) m.SemanticOn = false;
    }
    return Cmd();
  }
  if (const auto* deb = std::any_cast<PreviewDebounceMsg>(&msg)) {
    // Moving quickly through the list leaves older timers behind. Only the one that matches both
    // the current request and its URL may start a fetch.
    if (deb->ID != m.DetailsRequestID || deb->URL != m.DetailsURL) return Cmd();
    m.DetailsPendingReady = true;
    return StartPendingPreviewCmd(m);
  }
  if (const auto* pv = std::any_cast<PreviewFetchedMsg>(&msg)) {
    // Cleared for an outdated answer too, because that fetch is over. If A is being fetched when
    // the user moves to B, A's answer changes no preview, but it lets the StartPendingPreviewCmd
    // call below go on to B.
    m.DetailsFetching = false;
    if (pv->URL == m.DetailsURL) {
      m.DetailsLoading = false;
      m.DetailsErr = pv->Err;
      m.DetailsPreview = pv->Preview;
      HandleRebuildDetails(m);
    }
    return StartPendingPreviewCmd(m);
  }
  if (const auto* del = std::any_cast<DeleteResultMsg>(&msg)) return HandleDeleteResult(m, *del);
  if (const auto* saved = std::any_cast<LabelSavedMsg>(&msg)) return HandleLabelSaved(m, *saved);
  if (Cmd tabs; TabsUpdate(m, msg, &tabs)) return tabs;
  if (const auto* nc = std::any_cast<NoticeClearMsg>(&msg)) {
    // A newer notice has another ID, so the timer of an older one can't wipe it early.
    if (nc->ID == m.NoticeID) m.Notice.clear();
    return Cmd();
  }
  if (std::any_cast<SettingsErrClearMsg>(&msg)) {
    m.SettingsEditErr.clear();
    return Cmd();
  }
  if (std::any_cast<HintClearMsg>(&msg)) {
    m.HintFlash.clear();
    return Cmd();
  }
  return Cmd();
}

// True in the pair means that the action was recognised, not that it changed something. Callers
// then stop, so a key whose action had no effect isn't also passed to the input or the viewport.
std::pair<Cmd, bool> DispatchCommonAction(Model& m, std::string_view action) {
  if (action == "quit") return {BatchOf({m.FlashHint("quit"), Cmd::Quit()}), true};
  if (action == "toggle_help") {
    m.OpenOverlay(ViewState::HELP);
    m.TextInput.Blur();
    return {m.FlashHint("toggle_help"), true};
  }
  if (action == "toggle_sort") {
    // Switches between an empty mode and "domain"; the order is part of the query, so the search
    // runs again.
    m.SortMode = m.SortMode.empty() ? "domain" : "";
    return {startSearch(m, {m.FlashHint("toggle_sort")}), true};
  }
  if (action == "toggle_semantic") {
    if (!m.SemanticEnabled) return {m.NotifyWarning("Semantic search is not enabled on this server"), true};
    m.SemanticOn = !m.SemanticOn;
    Cmd notice = m.Notify(m.SemanticOn ? "Semantic search on" : "Semantic search off");
    return {startSearch(m, {std::move(notice), m.FlashHint("toggle_semantic")}), true};
  }
  if (action == "toggle_theme") {
    // Without colours there is nothing to pick, yet the action still counts as handled.
    if (m.ThemeName != "no-color") m.OpenThemePicker();
    return {Cmd(), true};
  }
  if (action == "toggle_settings") {
    m.SettingsIdx = 0;
    m.SettingsEditMode = false;
    m.SettingsEditErr.clear();
    m.OpenOverlay(ViewState::SETTINGS);
    return {Cmd(), true};
  }
  if (action == "copy_result") return {copySelectedURL(m), true};
  if (action == "tab_search" || action == "tab_history" || action == "tab_rules" || action == "tab_add") {
    return {SwitchTab(m, action), true};
  }
  if (action == "delete_result") return {OpenDeleteResultDialog(m), true};
  if (action == "edit_label") return {OpenLabelEditor(m), true};
  if (action == "toggle_preview") {
    if (m.State == ViewState::DETAILS) return {CloseDetails(m), true};
    return {loadDetails(m, true, true), true};
  }
  if (action == "scroll_up" || action == "scroll_down") return {HandleMoveSelection(m, action == "scroll_up"), true};
  return {Cmd(), false};
}

// Runs an action by name, without a key event. Unlike the key handlers it has nothing to pass on
// when the name is unknown, so it returns an empty command.
Cmd ExecuteAction(Model& m, std::string_view action) {
  auto [cmd, handled] = DispatchCommonAction(m, action);
  // A structured binding isn't moved implicitly on return, hence the explicit move.
  if (handled) return std::move(cmd);
  if (action == "open_result") {
    const std::string url = m.GetSelectedURL();
    if (m.SelectedIdx >= 0 && !url.empty()) return HandleOpenSelected(m, url);
    return m.FlashHint("open_result");
  }
  if (action == "toggle_focus") {
    if (m.State == ViewState::DETAILS) {
      // The focus can change only when list and pane stand side by side; an undocked pane covers
      // the list.
      if (SearchSplit(m).docked) m.DetailsFocused = !m.DetailsFocused;
      return m.FlashHint("toggle_focus");
    }
    if (m.State != ViewState::INPUT) {
      m.State = ViewState::INPUT;
      return m.TextInput.Focus();
    }
    // With no rows the focus stays in the input.
    if (m.GetTotalResults() > 0) {
      m.State = ViewState::RESULTS;
      m.TextInput.Blur();
      if (m.SelectedIdx < 0) m.SelectedIdx = 0;
      RefreshAndScroll(m);
    }
    return Cmd();
  }
  return Cmd();
}

Cmd doSearch(Model& m) {
  const std::string value = m.TextInput.Value();
  // A view into `value`, which therefore has to live until the frame is built.
  const std::string_view text = TrimASCIISpace(value);
  // Blank input asks the server nothing. A null result marked as not from the channel clears the
  // list through HandleResults without adding a listener.
  if (text.empty()) return Cmd::Run([] { return Msg(ResultsMsg{nullptr, false}); });
  return Search(m.WsReady, m.Conn, QueryFrame(text, m));
}

// Runs the search for the current input together with the commands in `more`, which are moved
// from.
Cmd startSearch(Model& m, std::vector<Cmd> more) {
  std::vector<Cmd> all;
  all.reserve(more.size() + 2);
  all.push_back(doSearch(m));
  for (Cmd& c : more) all.push_back(std::move(c));
  // Offline, no answer would come to clear the flag, so it isn't set.
  if (m.WsReady) {
    // Read before IsSearching is set. Read afterwards it would always be true and the spinner
    // would never start; ticking without the test would run two chains at once.
    const bool was = HandleLoading(m);
    m.IsSearching = true;
    if (!was) all.push_back(m.Spinner.Tick());
  }
  return BatchOf(std::move(all));
}

// Shows the selected result in the preview. `focus` gives the pane the keys, and `open` also
// enters the DETAILS state; ReloadDetails passes false for both to swap the content of an open
// pane. With no selected URL it leaves the current preview untouched.
Cmd loadDetails(Model& m, bool focus, bool open) {
  const std::string url = m.GetSelectedURL();
  if (url.empty()) return m.NotifyWarning("Nothing selected");
  // Taken before DetailsLoading is set, for the same reason as in startSearch.
  const bool was_loading = HandleLoading(m);
  const std::string title = m.GetSelectedTitle();
  m.ResetDetails();
  m.DetailsURL = url;
  m.DetailsHintTitle = title;
  m.DetailsLoading = true;
  m.DetailsFocused = focus;
  // The present state goes onto the stack so that closing can return to it. If the pane is already
  // open nothing is pushed, or one close would not be enough.
  if (open && m.State != ViewState::DETAILS) {
    m.OverlayOffX = m.OverlayOffY = 0;
    m.overlayStack.push_back(m.State);
    m.PrevState = m.State;
    m.State = ViewState::DETAILS;
    m.TextInput.Blur();
  }
  // SearchSplit looks at DetailsURL, so the sizes can be worked out only after it is set, and the
  // content is then built for the new width.
  ResizeSearchViewports(m);
  HandleRebuildDetails(m);
  m.Details.GotoTop();
  RefreshAndScroll(m);
  return BatchOf({QueuePreviewCmd(m, url), was_loading ? Cmd() : m.Spinner.Tick()});
}

Cmd ReloadDetails(Model& m) { return loadDetails(m, false, false); }

Cmd CloseDetails(Model& m) {
  m.ResetDetails();
  m.IsDragging = false;
  m.DismissOverlay();
  // Comes after the reset and the dismissal, since the split depends on DetailsURL; the list is
  // then redrawn at its new width.
  ResizeSearchViewports(m);
  RefreshAndScroll(m);
  if (m.State == ViewState::INPUT) return m.TextInput.Focus();
  return Cmd();
}

Cmd CloseOverlay(Model& m) {
  // Closing the preview also changes the width of the list, which the plain path below doesn't
  // handle.
  if (m.State == ViewState::DETAILS) return CloseDetails(m);
  m.IsDragging = false;
  m.DismissOverlay();
  if (m.State == ViewState::INPUT) return m.TextInput.Focus();
  return Cmd();
}

Cmd copySelectedURL(Model& m) {
  std::string url = m.GetSelectedURL();
  // On the History tab the marked entry takes the place of the search selection.
  if (m.ActiveTab == 1 && m.HistoryIdx >= 0 && static_cast<std::size_t>(m.HistoryIdx) < m.HistoryItems.size()) {
    url = m.HistoryItems[static_cast<std::size_t>(m.HistoryIdx)].URL;
  }
  if (url.empty()) return m.NotifyWarning("Nothing selected");
  return BatchOf({Cmd::SetClipboard(url), m.NotifySuccess("URL copied"), m.FlashHint("copy_result")});
}

Cmd updateSearchInput(Model& m, const Msg& msg) {
  const std::string before = m.TextInput.Value();
  Cmd widget = m.TextInput.Update(msg);
  // Cursor movements leave the text as it was and must not start a search.
  if (m.TextInput.Value() == before) return widget;
  // A new query starts over with ten rows and no selection, as the old index would point at an
  // unrelated result.
  m.Limit = 10;
  m.SelectedIdx = -1;
  return startSearch(m, {std::move(widget)});
}

// Common actions come first, then the two that mean something special in the input; what remains
// is given to the text widget.
Cmd InputKeys(Model& m, const term::KeyEvent& key) {
  const std::string action = HandleAction(m, key, /*typing=*/true);
  if (!action.empty()) {
    auto [cmd, handled] = DispatchCommonAction(m, action);
    if (handled) return std::move(cmd);
  }
  if (action == "open_result") {
    // Enter-like use of the action takes over the server's suggestion as the new query instead of
    // opening a page.
    if (m.Results && !m.Results->QuerySuggestion.empty()) {
      m.TextInput.SetValue(m.Results->QuerySuggestion);
      m.TextInput.CursorEnd();
      m.Limit = 10;
      m.SelectedIdx = -1;
      return startSearch(m, {m.FlashHint("open_result")});
    }
    return m.FlashHint("open_result");
  }
  if (action == "toggle_focus") {
    if (m.FocusSearchResults()) {
      if (m.SelectedIdx < 0) m.SelectedIdx = 0;
      RefreshAndScroll(m);
    }
    return m.FlashHint("toggle_focus");
  }
  return updateSearchInput(m, Msg(key));
}

Cmd ResultsKeys(Model& m, const term::KeyEvent& key) {
  const std::string action = HandleAction(m, key, /*typing=*/false);
  if (!action.empty()) {
    auto [cmd, handled] = DispatchCommonAction(m, action);
    if (handled) return std::move(cmd);
  }
  if (action == "open_result") {
    // On the load-more row the limit grows by ten and the search is repeated. From Limit 10, index
    // 10 is then below the new limit of 20 and so stands for an ordinary row.
    if (m.SelectedIdx == m.Limit) {
      m.Limit += 10;
      RefreshAndScroll(m);
      return startSearch(m, {m.FlashHint("open_result")});
    }
    const std::string url = m.GetSelectedURL();
    if (url.empty()) return m.FlashHint("open_result");
    return HandleOpenSelected(m, url);
  }
  if (action == "toggle_focus") {
    m.State = ViewState::INPUT;
    Cmd blink = m.TextInput.Focus();
    RefreshViewport(m);
    return BatchOf({std::move(blink), m.FlashHint("toggle_focus")});
  }
  // Keys without an action here are left to the viewport, for its own scrolling.
  m.Viewport.Update(Msg(key));
  return Cmd();
}

// Handles its own set of actions rather than calling DispatchCommonAction, so sorting or theme
// keys don't act while the preview has the keys.
Cmd DetailsKeys(Model& m, const term::KeyEvent& key) {
  const std::string& k = key.name;
  const std::string a = HandleAction(m, key, /*typing=*/false);
  if (k == "esc" || a == "toggle_preview") return CloseDetails(m);
  if (a == "toggle_help") {
    m.OpenOverlay(ViewState::HELP);
    m.TextInput.Blur();
    return m.FlashHint("toggle_help");
  }
  // The pane belongs to the Search tab: another tab closes it.
  if (a == "tab_search" || a == "tab_history" || a == "tab_rules" || a == "tab_add") return SwitchTab(m, a);
  if (a == "toggle_focus") {
    if (SearchSplit(m).docked) m.DetailsFocused = !m.DetailsFocused;
    return m.FlashHint("toggle_focus");
  }
  const bool up = a == "scroll_up";
  const bool down = a == "scroll_down";
  // Only a docked pane without the focus leaves the arrows to the list; otherwise they scroll the
  // preview further down.
  if ((up || down) && SearchSplit(m).docked && !m.DetailsFocused) {
    // The list has the focus: the selection moves and the pane follows it;
    // the load-more row is never reached from here.
    if (up && m.SelectedIdx >= 1) {
      --m.SelectedIdx;
    } else if (down && m.SelectedIdx < m.GetTotalResults() - 1 && m.SelectedIdx + 1 != m.Limit) {
      ++m.SelectedIdx;
    } else {
      return Cmd();
    }
    RefreshAndScroll(m);
    return ReloadDetails(m);
  }
  if (a == "edit_label") return OpenLabelEditor(m);
  if (a == "copy_result") return copySelectedURL(m);
  if (a == "open_result") {
    const std::string url = m.GetSelectedURL();
    if (!url.empty()) {
      if (auto st = OpenURL(url); !st) logging::Warn().Err(st.error()).Msg("failed to open URL in browser");
      return PostHistoryCmd(m, url);
    }
  } else if (up || down) {
    if (up) {
      m.Details.LineUp(1);
    } else {
      m.Details.LineDown(1);
    }
    return Cmd();
  }
  m.Details.Update(Msg(key));
  return Cmd();
}

Cmd Paste(Model& m, const std::string& text) {
  // These two inputs are overlays and may lie over any tab, so they are asked before the tab is.
  if (m.State == ViewState::PRIORITIZE_INPUT || m.State == ViewState::LABEL_INPUT) return DialogsPaste(m, text);
  if (m.ActiveTab != 0) return TabsPaste(m, text);
  if (m.State != ViewState::INPUT) return Cmd();
  // The input is one line and is drawn as typed: no escape sequences or
  // control characters, line breaks as blanks.
  std::string clean = sanitizeTerminalText(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  // Passed on as one paste event, so the whole text causes a single search rather than one per
  // character.
  return updateSearchInput(m, Msg(term::PasteEvent{std::move(clean)}));
}

}  // namespace vesko::cmd::tui::screen
