// The state of the interactive search screen: one Model that the update loop
// owns and changes, the renderers read, and the commands never touch (they
// copy what they need when they are made). Also the messages that travel
// through the update loop, the overlay stack, the selection over history
// items and documents, and the transient notices.
#ifndef VESKO_CMD_TUI_SCREEN_MODEL_H_
#define VESKO_CMD_TUI_SCREEN_MODEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "client/client.h"
#include "client/records.h"
#include "cmd/tui/keymap.h"
#include "cmd/tui/styles.h"
#include "cmd/tui/theme.h"
#include "config/config.h"
#include "platform/terminal/program.h"
#include "platform/terminal/widgets.h"

namespace vesko::cmd::tui::screen {

namespace term = ::vesko::platform::terminal;
using term::Cmd;
using term::Msg;
using term::BatchOf;

class SearchConn;
class EventChannel;

// Which part of the screen has the keyboard, or which overlay is open.
enum class ViewState : int {
  INPUT = 0,
  RESULTS = 1,
  DIALOG = 2,
  HELP = 3,
  THEME_PICKER = 4,
  CONTEXT_MENU = 5,
  SETTINGS = 6,
  PRIORITIZE_INPUT = 7,
  DETAILS = 8,
  LABEL_INPUT = 9,
};
std::string_view String(ViewState s);

enum class NoticeKind : std::uint8_t { NoticeInfo = 0, NoticeSuccess = 1, NoticeWarning = 2, NoticeError = 3 };

// One clickable span of the tab bar or the hint bar: columns [X0, X1).
struct HintRegion {
  int X0 = 0;
  int X1 = 0;
  std::string Action;
  friend bool operator==(const HintRegion&, const HintRegion&) = default;
};

// What a clickable block of the History, Rules or Add tab stands for.
enum class WorkspaceTargetKind : std::uint8_t {
  TargetHistoryItem = 0,   // Index = history entry
  TargetRulesSection = 1,  // the form block of section `Section`
  TargetRulesEntry = 2,    // entry `Index` of section `Section`
  TargetAddField = 3,      // Index 0 URL, 1 Title, 2 Text
  TargetAddSubmit = 4,     // Index 3
};

// A clickable block of the tab workspace: `Height` lines from content line `Y`.
struct WorkspaceTarget {
  int Y = 0;
  int Height = 0;
  WorkspaceTargetKind Kind = WorkspaceTargetKind::TargetHistoryItem;
  int Section = 0;
  int Index = 0;
  friend bool operator==(const WorkspaceTarget&, const WorkspaceTarget&) = default;
};

// One section of the Rules tab, in display order; the section id is the
// position in `RulesSections`.
struct RulesSectionInfo {
  int ID = 0;
  std::string_view Title;
  std::string_view Placeholder;  // empty for the aliases
  bool Aliases = false;
};
inline constexpr int kRulesAliasSection = 4;
inline constexpr RulesSectionInfo RulesSections[] = {
    {0, "Skip Patterns", "skip pattern...", false},
    {1, "Priority Patterns", "priority pattern...", false},
    {2, "Versioning Patterns", "versioning pattern...", false},
    {3, "Allow Patterns", "allow pattern...", false},
    {4, "Aliases", "", true},
};

// One configured hotkey row of the settings overlay.
struct SettingsItem {
  std::string Key;
  std::string Action;
  friend bool operator==(const SettingsItem&, const SettingsItem&) = default;
};

// --- messages of the update loop ---

using ResultsPtr = std::shared_ptr<client::SearchResults>;

// A search answer (absent: the list is cleared). `FromChannel` marks one
// taken from the WebSocket event channel, which the listener replaces.
struct ResultsMsg {
  ResultsPtr Results;
  bool FromChannel = false;
};
struct WsConnectedMsg {
  std::shared_ptr<SearchConn> Conn;
};
struct WsDisconnectedMsg {
  std::optional<Error> Err;
  bool FromChannel = false;
};
struct ReconnectMsg {};
struct AddResultMsg {
  std::optional<Error> Err;
};
struct DeleteResultMsg {
  std::optional<Error> Err;
};
struct RulesSavedMsg {
  std::optional<Error> Err;
};
struct RulesFetchedMsg {
  client::RulesResponse Data;
  std::optional<Error> Err;
};
struct HistoryFetchedMsg {
  std::vector<client::HistoryItem> Items;
  std::optional<Error> Err;
};
struct ServerConfigFetchedMsg {
  std::optional<client::ServerConfig> Config;
  std::optional<Error> Err;
};
struct PreviewDebounceMsg {
  std::string URL;
  std::uint64_t ID = 0;
};
struct PreviewFetchedMsg {
  std::string URL;
  std::shared_ptr<client::PreviewResponse> Preview;
  std::optional<Error> Err;
};
struct LabelSavedMsg {
  std::string URL;
  std::string Label;
  std::optional<Error> Err;
};
struct NoticeClearMsg {
  std::uint64_t ID = 0;
};
struct HintClearMsg {};
struct SettingsErrClearMsg {};

// How long a notice stays, by kind.
std::chrono::milliseconds NoticeDuration(NoticeKind kind);

class Model {
 public:
  // The screen's model on `cfg`, which it keeps by reference.
  explicit Model(config::Config& cfg);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // --- widgets ---
  term::TextInput TextInput;
  term::Viewport Viewport;
  term::Spinner Spinner;
  term::Help Help;
  KeyMap Keys;
  term::Viewport Details{72, 18};
  term::Viewport Workspace{80, 20};

  // --- view state and overlays ---
  ViewState State = ViewState::INPUT;
  ViewState PrevState = ViewState::INPUT;
  std::vector<ViewState> overlayStack;

  config::Config& Cfg;
  client::Client Client;
  ResultsPtr Results;

  // --- details pane ---
  std::string DetailsURL;
  std::string DetailsHintTitle;
  std::shared_ptr<client::PreviewResponse> DetailsPreview;
  std::optional<Error> DetailsErr;
  bool DetailsLoading = false;
  bool DetailsFocused = false;
  std::uint64_t DetailsRequestID = 0;
  std::string DetailsPendingURL;
  bool DetailsPendingReady = false;
  bool DetailsFetching = false;

  int Width = 0;
  int Height = 0;
  bool Ready = false;
  std::vector<int> LineOffsets;
  std::vector<HintRegion> TabTargets;
  std::vector<WorkspaceTarget> WorkspaceTargets;
  int WorkspaceSelectionY = 0;

  // --- search channel ---
  std::shared_ptr<SearchConn> Conn;
  std::shared_ptr<EventChannel> WsChan;
  CancelSource WsDone;
  bool WsReady = false;

  int SelectedIdx = -1;
  int Limit = 10;
  bool IsSearching = false;
  std::string SortMode;
  bool SemanticOn = false;
  bool SemanticEnabled = false;
  double SemanticThreshold = 0;
  double SemanticWeight = 0;

  tui::Styles Styles;
  term::Color BackgroundColor;
  term::Color ForegroundColor;
  std::string BackgroundHex;  // the palette's base00 and base05 as "#rrggbb", for the terminal's defaults
  std::string ForegroundHex;

  // --- delete dialog ---
  std::string DialogMsg;
  std::function<Cmd()> DialogConfirm;
  int DialogBtnIdx = 0;  // 0 Cancel, 1 Delete
  std::string DialogURL;
  int DialogReturnTab = -1;  // -1: back to the Search tab's flow

  std::optional<Error> ConnError;
  // The HTTP status with which the server declined the last WebSocket
  // upgrade; 0 when it was not reached or did not decline.
  int ConnRefusedStatus = 0;
  // The server refused the search connection for want of credentials: no
  // retry helps until the program is started with a token.
  bool AccessDenied() const { return ConnRefusedStatus == 401 || ConnRefusedStatus == 403; }
  std::string HintFlash;
  std::string Notice;
  screen::NoticeKind NoticeKind = screen::NoticeKind::NoticeInfo;
  std::uint64_t NoticeID = 0;
  bool ScrollbarDragging = false;
  int OverlayOffX = 0;
  int OverlayOffY = 0;
  bool IsDragging = false;
  int DragStartX = 0;
  int DragStartY = 0;
  int DragOffX0 = 0;
  int DragOffY0 = 0;
  bool IsDarkBg = true;
  int SuggestionHeight = 0;
  std::string ThemeName;

  // --- theme picker ---
  int ThemePickerIdx = 0;
  std::string OrigThemeName;
  std::string OrigDarkTheme;
  std::string OrigLightTheme;
  std::string OrigColorScheme;
  std::string ThemePickerMode;  // "terminal", "auto", "dark" or "light"
  int ThemePickerSection = 0;   // 0 the dark list, 1 the light list
  int DarkThemeIdx = 0;
  int LightThemeIdx = 0;
  int ThemeDarkStart = 0;  // visible windows, written by the picker's renderer
  int ThemeDarkCount = 0;
  int ThemeLightStart = 0;
  int ThemeLightCount = 0;

  // --- context menu ---
  int MenuX = 0;
  int MenuY = 0;
  int MenuSelIdx = 0;

  // --- settings overlay ---
  int SettingsIdx = 0;  // 0 the appearance row, k > 0 the k-th hotkey row
  bool SettingsEditMode = false;
  std::string SettingsEditErr;
  int SettingsStart = 0;  // visible window of the hotkey rows, written by the renderer
  int SettingsCount = 0;

  // --- tabs: 0 Search, 1 History, 2 Rules, 3 Add ---
  int ActiveTab = 0;
  std::vector<client::HistoryItem> HistoryItems;
  int HistoryIdx = 0;
  bool HistoryLoading = false;
  client::RulesResponse RulesData;
  int RulesIdx = 0;
  int RulesSection = 0;
  bool RulesLoading = false;
  term::TextInput RulesPatternInputs[4];
  term::TextInput RulesAliasKeyInput;
  term::TextInput RulesAliasValInput;
  int RulesFormFocus = 3;  // 0 pattern input, 1 alias keyword, 2 alias value, 3 the list
  int RulesEditingIdx = -1;
  int RulesEditingSection = 0;
  term::TextInput AddInputs[2];
  term::TextArea AddText;
  int AddFocusIdx = 0;  // 0 URL, 1 Title, 2 Text, 3 Submit
  std::string AddStatus;
  screen::NoticeKind AddStatusKind = screen::NoticeKind::NoticeInfo;
  term::TextInput PrioritizeInput;
  int PrioritizeBtnIdx = 0;  // 0 Cancel, 1 Confirm
  term::TextInput LabelInput;
  std::string LabelURL;

  // --- theme ---
  void ApplyTheme(const ResolvedPalette& palette);

  // --- overlay stack ---
  void OpenOverlay(ViewState s);
  void DismissOverlay();
  void SetBaseState(ViewState s);
  // True when the visible state changed.
  bool ReplaceBaseState(ViewState old_state, ViewState new_state);
  bool FocusSearchResults();
  void OpenDeleteDialog(std::string message, std::string url, int return_tab, std::function<Cmd()> confirm);
  void DismissDialog();
  void OpenContextMenu(int x, int y, int off_x, int off_y);
  void OpenThemePicker();
  void StartDrag(int x, int y);

  // --- selection ---
  int GetTotalResults() const;
  std::string GetSelectedURL() const;
  std::string GetSelectedTitle() const;
  const client::Document* GetSelectedDocument() const;
  // The documents to list, in display order: the server's, or with semantic
  // search on, merged with the semantic hits and ranked by blended score.
  std::vector<const client::Document*> VisibleDocuments() const;
  void ScrollToSelected();
  int FindResultAtY(int y) const;

  void ResetDetails();

  // --- rules and settings ---
  // The list of pattern section 0 to 3; null for other ids.
  const std::vector<std::string>* RulesPatterns(int section) const;
  std::vector<std::string>* RulesPatterns(int section);
  int RulesSectionLen(int section) const;
  // The rules input that has the form focus; null when the list has it.
  term::TextInput* FocusedRulesInput();
  void BlurAllRulesInputs();
  std::vector<std::string> SortedAliasKeys() const;
  std::vector<SettingsItem> SortedSettingsItems() const;

  // --- notices ---
  Cmd Notify(std::string text) { return notify(std::move(text), screen::NoticeKind::NoticeInfo); }
  Cmd NotifySuccess(std::string text) { return notify(std::move(text), screen::NoticeKind::NoticeSuccess); }
  Cmd NotifyWarning(std::string text) { return notify(std::move(text), screen::NoticeKind::NoticeWarning); }
  Cmd NotifyError(std::string text) { return notify(std::move(text), screen::NoticeKind::NoticeError); }
  Cmd FlashHint(std::string action);

  // Ends the screen's background work: listeners, readers and dials.
  void Close() { WsDone.Cancel(); }

 private:
  Cmd notify(std::string text, screen::NoticeKind kind);
};

// A new single-line input styled from `styles`.
term::TextInput NewInput(std::string_view placeholder, int limit, int width, const tui::Styles& styles);
void ApplyInputStyles(term::TextInput& input, const tui::Styles& styles);
void ApplyTextareaStyles(term::TextArea& area, const tui::Styles& styles);

// The timer that clears the hint flash.
Cmd ClearHintAfter(std::chrono::milliseconds delay);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_MODEL_H_
