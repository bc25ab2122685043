/*
 * Builds the search screen's model and carries out its state changes: theming, overlays,
 * selection, merging of search hits, and notices. One index space runs through the selection code,
 * with history items first and the documents of VisibleDocuments after them, cut off at Limit.
 * Opening an overlay pushes the current state on a stack and dismissing one pops it, while
 * PrevState mirrors the top of that stack. Nothing here waits: methods that need a later effect
 * return a Cmd, which takes effect only when the update loop receives it. Document pointers handed
 * out borrow from Results and last no longer than that object.
 */
#include "cmd/tui/screen/model.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cmd/tui/screen/network.h"

namespace vesko::cmd::tui::screen {

namespace {

// "#rrggbb" of a palette slot when it parses as a colour the terminal's
// defaults can take, else empty.
std::string ModelHexColor(std::string_view slot) {
  const term::Color c = term::ParseColor(slot);
  std::uint32_t rgb = 0;
  switch (c.kind) {
    case term::Color::Kind::kNone:
      return {};
    case term::Color::Kind::kRGB:
      rgb = c.value;
      break;
    // The remaining kinds carry a palette index in value instead of a packed colour, so it is
    // looked up first.
    default:
      rgb = term::PaletteRGB(static_cast<int>(c.value));
      break;
  }
  return fmt::format("#{:06x}", rgb);
}

}  // namespace

std::string_view String(ViewState s) {
  switch (s) {
    case ViewState::INPUT: return "INPUT";
    case ViewState::RESULTS: return "RESULTS";
    case ViewState::DIALOG: return "DIALOG";
    case ViewState::HELP: return "HELP";
    case ViewState::THEME_PICKER: return "THEME_PICKER";
    case ViewState::CONTEXT_MENU: return "CONTEXT_MENU";
    case ViewState::SETTINGS: return "SETTINGS";
    case ViewState::PRIORITIZE_INPUT: return "PRIORITIZE_INPUT";
    case ViewState::DETAILS: return "DETAILS";
    case ViewState::LABEL_INPUT: return "LABEL_INPUT";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new state lacks a name.
  return "UNKNOWN";
}

std::chrono::milliseconds NoticeDuration(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::NoticeWarning: return std::chrono::milliseconds(4000);
    case NoticeKind::NoticeError: return std::chrono::milliseconds(6000);
    // Info and success notices share this shortest time.
    default: return std::chrono::milliseconds(2500);
  }
}

void ApplyInputStyles(term::TextInput& input, const tui::Styles& styles) {
  input.text_style = styles.text;
  input.prompt_style = styles.text;
  input.placeholder_style = styles.placeholder;
  term::Style cursor;
  // With reverse video the foreground set next is what fills the cursor cell.
  cursor.Reverse();
  cursor.Foreground(styles.prompt_active.fg);
  input.cursor_style = cursor;
}

void ApplyTextareaStyles(term::TextArea& area, const tui::Styles& styles) {
  area.text_style = styles.text;
  area.placeholder_style = styles.placeholder;
  term::Style cursor;
  cursor.Reverse();
  cursor.Foreground(styles.prompt_active.fg);
  area.cursor_style = cursor;
}

term::TextInput NewInput(std::string_view placeholder, int limit, int width, const tui::Styles& styles) {
  term::TextInput in;
  in.placeholder = std::string(placeholder);
  in.char_limit = limit;
  in.width = width;
  in.prompt.clear();
  ApplyInputStyles(in, styles);
  return in;
}

Cmd ClearHintAfter(std::chrono::milliseconds delay) {
  return Cmd::Tick(delay, [] { return Msg(HintClearMsg{}); });
}

// Keeps a reference to cfg, so cfg must outlive the model. The inputs are created with a first set
// of styles and ApplyTheme then restyles everything from the same resolved palette.
Model::Model(config::Config& cfg)
    : Cfg(cfg),
      Client(client::Client::New(cfg.BaseURL(""), {client::WithAccessToken(cfg.app.access_token)})),
      WsChan(std::make_shared<EventChannel>(10)) {
  LoadUserThemes(cfg.tui.themes_dir);
  const ResolvedPalette resolved = ResolvePalette(cfg.tui, /*dark_background=*/true);
  const tui::Styles styles = tui::BuildStyles(resolved.palette);
  TextInput = NewInput("Search...", 200, 50, styles);
  for (const RulesSectionInfo& sec : RulesSections) {
    // The section id indexes an array of four, so pattern sections must keep ids 0 to 3. The alias
    // section has its own key and value inputs.
    if (!sec.Aliases) RulesPatternInputs[sec.ID] = NewInput(sec.Placeholder, 200, 40, styles);
  }
  RulesAliasKeyInput = NewInput("keyword...", 200, 40, styles);
  RulesAliasValInput = NewInput("value...", 200, 40, styles);
  AddInputs[0] = NewInput("URL", 500, 40, styles);
  AddInputs[1] = NewInput("Title", 500, 40, styles);
  AddText.placeholder = "Optional text content";
  AddText.char_limit = 100000;
  AddText.width = 60;
  AddText.height = 5;
  PrioritizeInput = NewInput("URL pattern...", 500, 40, styles);
  LabelInput = NewInput("Label (empty clears it)", 200, 50, styles);
  ThemePickerMode = cfg.tui.color_scheme.empty() ? "terminal" : cfg.tui.color_scheme;
  Workspace.fill_height = true;
  Spinner.frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  // Integer division gives 83 ms a frame, about twelve frames a second.
  Spinner.interval = std::chrono::milliseconds(1000 / 12);
  Help.short_separator = " • ";
  Help.full_separator = "    ";
  Help.ellipsis = "…";
  Details.fill_height = true;
  Keys.Rebuild(cfg.hotkeys.tui);
  // Must follow the widget setup: AddText, Spinner and Help receive their styles only through this
  // call.
  ApplyTheme(resolved);
  (void)TextInput.Focus();
}

// Styles is replaced first because the widgets below are filled from it. They hold styles of their
// own, so a newly added input has to be listed here too or it keeps the old colours after a theme
// change.
void Model::ApplyTheme(const ResolvedPalette& palette) {
  Styles = tui::BuildStyles(palette.palette);
  ThemeName = palette.name;
  BackgroundColor = term::ParseColor(palette.palette.base00);
  ForegroundColor = term::ParseColor(palette.palette.base05);
  BackgroundHex = ModelHexColor(palette.palette.base00);
  ForegroundHex = ModelHexColor(palette.palette.base05);
  ApplyInputStyles(TextInput, Styles);
  for (term::TextInput& in : AddInputs) ApplyInputStyles(in, Styles);
  for (term::TextInput& in : RulesPatternInputs) ApplyInputStyles(in, Styles);
  ApplyInputStyles(RulesAliasKeyInput, Styles);
  ApplyInputStyles(RulesAliasValInput, Styles);
  ApplyInputStyles(PrioritizeInput, Styles);
  ApplyInputStyles(LabelInput, Styles);
  ApplyTextareaStyles(AddText, Styles);
  Spinner.style = Styles.spin;
  Help.key_style = Styles.hint_key;
  Help.desc_style = Styles.hint;
  Help.separator_style = Styles.hint;
}

// Opening HELP over RESULTS leaves the stack as [RESULTS], PrevState as RESULTS and State as HELP.
// The search field loses focus here, and DismissOverlay does not give it back.
void Model::OpenOverlay(ViewState s) {
  OverlayOffX = OverlayOffY = 0;
  overlayStack.push_back(State);
  PrevState = State;
  State = s;
  TextInput.Blur();
}

void Model::DismissOverlay() {
  IsDragging = false;
  OverlayOffX = OverlayOffY = 0;
  // With no overlay on the stack, the state falls back to PrevState.
  if (overlayStack.empty()) {
    State = PrevState;
    return;
  }
  State = overlayStack.back();
  overlayStack.pop_back();
  // Keeps PrevState equal to the new top of the stack. From [RESULTS, SETTINGS], State becomes
  // SETTINGS and PrevState RESULTS; once the stack is empty, both are the base state.
  PrevState = overlayStack.empty() ? State : overlayStack.back();
}

// Drops every open overlay without returning through the states beneath them.
void Model::SetBaseState(ViewState s) {
  overlayStack.clear();
  State = PrevState = s;
}

bool Model::ReplaceBaseState(ViewState old_state, ViewState new_state) {
  // The base state is the bottom entry while overlays are open. With HELP over INPUT, replacing
  // INPUT by RESULTS changes the stack entry and PrevState, so closing HELP lands on RESULTS; the
  // result is false because HELP stays visible.
  if (!overlayStack.empty()) {
    if (overlayStack.front() == old_state) overlayStack.front() = new_state;
    if (PrevState == old_state) PrevState = new_state;
    return false;
  }
  if (State != old_state) return false;
  State = PrevState = new_state;
  return true;
}

bool Model::FocusSearchResults() {
  if (ActiveTab != 0 || State != ViewState::INPUT || GetTotalResults() <= 0) return false;
  State = ViewState::RESULTS;
  TextInput.Blur();
  return true;
}

void Model::OpenDeleteDialog(std::string message, std::string url, int return_tab, std::function<Cmd()> confirm) {
  OpenOverlay(ViewState::DIALOG);
  DialogMsg = std::move(message);
  DialogURL = std::move(url);
  // Cancel is preselected, so deleting takes a deliberate move to the other button.
  DialogBtnIdx = 0;
  DialogReturnTab = return_tab;
  DialogConfirm = std::move(confirm);
}

// The state that DismissOverlay restores is then overridden. A negative return tab leads to the
// details pane if a URL is loaded there, else to the results; otherwise the given tab is activated
// with RESULTS as its base state, and the field goes back to -1 for the next dialog.
void Model::DismissDialog() {
  DismissOverlay();
  if (DialogReturnTab < 0) {
    State = DetailsURL.empty() ? ViewState::RESULTS : ViewState::DETAILS;
    return;
  }
  ActiveTab = DialogReturnTab;
  SetBaseState(ViewState::RESULTS);
  DialogReturnTab = -1;
}

void Model::OpenContextMenu(int x, int y, int off_x, int off_y) {
  MenuX = x;
  MenuY = y;
  MenuSelIdx = 0;
  OpenOverlay(ViewState::CONTEXT_MENU);
  // Set after OpenOverlay, which zeroes both offsets.
  OverlayOffX = off_x;
  OverlayOffY = off_y;
}

void Model::OpenThemePicker() {
  // Theme settings are copied before the picker opens, so the earlier choice is still known after
  // Cfg or ThemeName changes.
  OrigThemeName = ThemeName;
  OrigDarkTheme = Cfg.tui.dark_theme;
  OrigLightTheme = Cfg.tui.light_theme;
  OrigColorScheme = Cfg.tui.color_scheme;
  const ThemeClasses classes = ClassifyThemes();
  auto position = [](const std::vector<std::string>& list, const std::string& name) {
    const auto it = std::find(list.begin(), list.end(), name);
    // An unknown name selects the first entry, so the index is usable whenever the list is not
    // empty.
    return it == list.end() ? 0 : static_cast<int>(it - list.begin());
  };
  DarkThemeIdx = position(classes.dark, Cfg.tui.dark_theme);
  LightThemeIdx = position(classes.light, Cfg.tui.light_theme);
  ThemePickerSection = 0;
  const std::vector<std::string> names = ThemeNames();
  // If the current theme is not listed, the picker keeps its previous index.
  if (const auto it = std::find(names.begin(), names.end(), ThemeName); it != names.end()) {
    ThemePickerIdx = static_cast<int>(it - names.begin());
  }
  OpenOverlay(ViewState::THEME_PICKER);
}

// Stores both the pointer position and the overlay offset at the press, so a later offset can be
// worked out from a fixed origin instead of adding up small moves.
void Model::StartDrag(int x, int y) {
  IsDragging = true;
  DragStartX = x;
  DragStartY = y;
  DragOffX0 = OverlayOffX;
  DragOffY0 = OverlayOffY;
}

// The pointer refers into RulesData itself, so edits made through the other overload change the
// model directly.
const std::vector<std::string>* Model::RulesPatterns(int section) const {
  switch (section) {
    case 0: return &RulesData.Skip;
    case 1: return &RulesData.Priority;
    case 2: return &RulesData.Versioning;
    case 3: return &RulesData.Allow;
    default: return nullptr;
  }
}

std::vector<std::string>* Model::RulesPatterns(int section) {
  // Casting const away is legal because this overload runs only on a non-const Model, whose
  // vectors are therefore not const.
  return const_cast<std::vector<std::string>*>(std::as_const(*this).RulesPatterns(section));
}

int Model::RulesSectionLen(int section) const {
  if (const auto* list = RulesPatterns(section)) return static_cast<int>(list->size());
  // Aliases live in a map, not a pattern list, so RulesPatterns gives null for them and they are
  // counted here. Unknown sections count as empty.
  return section == kRulesAliasSection ? static_cast<int>(RulesData.Aliases.size()) : 0;
}

term::TextInput* Model::FocusedRulesInput() {
  switch (RulesFormFocus) {
    // The range check keeps the alias section, id 4, from indexing past the four pattern inputs.
    case 0: return RulesSection >= 0 && RulesSection < 4 ? &RulesPatternInputs[RulesSection] : nullptr;
    case 1: return &RulesAliasKeyInput;
    case 2: return &RulesAliasValInput;
    default: return nullptr;
  }
}

void Model::BlurAllRulesInputs() {
  for (term::TextInput& in : RulesPatternInputs) in.Blur();
  RulesAliasKeyInput.Blur();
  RulesAliasValInput.Blur();
}

std::vector<std::string> Model::SortedAliasKeys() const {
  // The aliases come in a std::map: already in ascending byte order.
  std::vector<std::string> keys;
  keys.reserve(RulesData.Aliases.size());
  for (const auto& [k, v] : RulesData.Aliases) keys.push_back(k);
  return keys;
}

std::vector<SettingsItem> Model::SortedSettingsItems() const {
  std::vector<SettingsItem> items;
  items.reserve(Cfg.hotkeys.tui.size());
  for (const auto& [k, v] : Cfg.hotkeys.tui) items.push_back({k, v});
  // Sorting by key makes row positions independent of the container's own order.
  std::sort(items.begin(), items.end(), [](const SettingsItem& a, const SettingsItem& b) { return a.Key < b.Key; });
  return items;
}

int Model::GetTotalResults() const {
  if (!Results) return 0;
  const int n = static_cast<int>(Results->History.size() + VisibleDocuments().size());
  // A list longer than Limit gets one extra row at index Limit that stands for no item. With Limit
  // 10, 3 history items and 9 documents make 12, so 11 is returned: rows 0 to 9 are items and row
  // 10 is the extra one.
  return n > Limit ? Limit + 1 : n;
}

std::string Model::GetSelectedURL() const {
  // Index Limit is the extra row counted by GetTotalResults, so it has no URL.
  if (!Results || SelectedIdx < 0 || SelectedIdx == Limit) return {};
  const auto& hist = Results->History;
  if (static_cast<std::size_t>(SelectedIdx) < hist.size()) return hist[SelectedIdx].URL;
  const auto docs = VisibleDocuments();
  // Documents follow the history items: with 3 of those, index 5 is document 2.
  const std::size_t d = static_cast<std::size_t>(SelectedIdx) - hist.size();
  return d < docs.size() ? docs[d]->URL : std::string();
}

std::string Model::GetSelectedTitle() const {
  if (!Results || SelectedIdx < 0 || SelectedIdx == Limit) return {};
  const auto& hist = Results->History;
  if (static_cast<std::size_t>(SelectedIdx) < hist.size()) return hist[SelectedIdx].Title;
  const auto docs = VisibleDocuments();
  const std::size_t d = static_cast<std::size_t>(SelectedIdx) - hist.size();
  return d < docs.size() ? docs[d]->Title : std::string();
}

// Null for a history item as well, since those have no Document behind them.
const client::Document* Model::GetSelectedDocument() const {
  if (!Results || SelectedIdx < 0 || SelectedIdx == Limit) return nullptr;
  const std::size_t h = Results->History.size();
  if (static_cast<std::size_t>(SelectedIdx) < h) return nullptr;
  const auto docs = VisibleDocuments();
  const std::size_t d = static_cast<std::size_t>(SelectedIdx) - h;
  return d < docs.size() ? docs[d] : nullptr;
}

std::vector<const client::Document*> Model::VisibleDocuments() const {
  std::vector<const client::Document*> out;
  if (!Results) return out;
  out.reserve(Results->Documents.size() + (SemanticOn ? Results->SemanticHits.size() : 0));
  for (const client::Document& d : Results->Documents) out.push_back(&d);
  // Without semantic hits the server's order stands, and SortMode is not consulted.
  if (!SemanticOn || Results->SemanticHits.empty()) return out;

  std::set<std::string_view> seen;
  std::map<std::string, const client::Document*, std::less<>> by_key;
  auto key_of = [](const client::Document& d) {
    // Mirrors the form of a hit's DocID: user 7 with URL "u" gives "7:u", and user 0 gives just
    // "u".
    return d.UserID != 0 ? fmt::format("{}:{}", d.UserID, d.URL) : d.URL;
  };
  for (const client::Document* d : out) {
    seen.insert(d->URL);
    by_key.emplace(key_of(*d), d);
  }
  std::map<std::string_view, double> similarity;
  // Iterates by reference because addresses of the hits' documents go into the result; a loop copy
  // would leave them dangling.
  for (const client::SemanticHit& hit : Results->SemanticHits) {
    if (hit.Doc) {
      similarity[hit.Doc->URL] = hit.Similarity;
      if (!seen.contains(hit.Doc->URL)) {
        out.push_back(&*hit.Doc);
        seen.insert(hit.Doc->URL);
        by_key.emplace(key_of(*hit.Doc), &*hit.Doc);
      }
    }
    // A hit may name its document only by DocID. It is matched against the documents gathered so
    // far, including those added by earlier hits, and adds nothing when none fits.
    if (auto it = by_key.find(hit.DocID); it != by_key.end()) similarity[it->second->URL] = hit.Similarity;
  }
  // Domain order ignores similarity: higher scores come first within a domain, and ties keep their
  // order.
  if (SortMode == "domain") {
    std::stable_sort(out.begin(), out.end(), [](const client::Document* a, const client::Document* b) {
      if (a->Domain != b->Domain) return a->Domain < b->Domain;
      return a->Score > b->Score;
    });
    return out;
  }
  // Starting at 1.0 prevents division by zero and keeps a list of small scores from being
  // stretched up to 1.
  double top = 1.0;
  for (const client::Document* d : out) top = std::max(top, d->Score);
  // A weight of 0, the field's initial value, or any other value outside the open range 0 to 1 is
  // replaced by 0.4.
  const double w = SemanticWeight > 0 && SemanticWeight < 1 ? SemanticWeight : 0.4;
  auto blended = [&](const client::Document* d) {
    const auto it = similarity.find(d->URL);
    const double sim = it == similarity.end() ? 0.0 : it->second;
    // With w 0.4 and top 8, a document of score 4 and similarity 0.9 gets 0.36 + 0.5 * 0.6 = 0.66.
    // It passes the top-scored document without a hit, which gets 0.6.
    return sim * w + (d->Score / top) * (1 - w);
  };
  // Scores are computed once per document up front, so the sort does no map lookups; equal scores
  // keep their order.
  std::vector<std::pair<double, const client::Document*>> ranked;
  ranked.reserve(out.size());
  for (const client::Document* d : out) ranked.emplace_back(blended(d), d);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < ranked.size(); ++i) out[i] = ranked[i].second;
  return out;
}

void Model::ScrollToSelected() {
  if (SelectedIdx < 0 || static_cast<std::size_t>(SelectedIdx) >= LineOffsets.size()) return;
  const int y = LineOffsets[SelectedIdx];
  const int o = Viewport.YOffset();
  const int h = Viewport.height;
  if (y < o) {
    Viewport.SetYOffset(y);
  } else if (y >= o + h) {
    Viewport.SetYOffset(y - h + 3);
  }
}

int Model::FindResultAtY(int y) const {
  const auto it = std::upper_bound(LineOffsets.begin(), LineOffsets.end(), y);
  return static_cast<int>(it - LineOffsets.begin()) - 1;
}

void Model::ResetDetails() {
  // Moving the number on lets anything still carrying the earlier one be recognised as outdated.
  // DetailsFetching is left as it is, since nothing here ends a running fetch.
  ++DetailsRequestID;
  DetailsPendingURL.clear();
  DetailsPendingReady = false;
  DetailsURL.clear();
  DetailsHintTitle.clear();
  DetailsPreview.reset();
  DetailsErr.reset();
  DetailsLoading = false;
  DetailsFocused = false;
  Details.SetContent("");
  Details.GotoTop();
}

// The parameter type is qualified because the member NoticeKind hides the enum's name inside the
// class.
Cmd Model::notify(std::string text, screen::NoticeKind kind) {
  Notice = std::move(text);
  NoticeKind = kind;
  const std::uint64_t id = ++NoticeID;
  // The timer captures its own id by value. If notice 5 replaces notice 4 early, the message from
  // the first timer still says 4 and can be told apart from the current NoticeID.
  return Cmd::Tick(NoticeDuration(kind), [id] { return Msg(NoticeClearMsg{id}); });
}

// The flash stays set until the returned timer's message is handled, so the Cmd must not be
// dropped.
Cmd Model::FlashHint(std::string action) {
  HintFlash = std::move(action);
  return ClearHintAfter(std::chrono::milliseconds(350));
}

}  // namespace vesko::cmd::tui::screen
