// tui.yaml (the terminal interface's appearance and key bindings) and the
// check of both binding tables.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "config/config.h"
#include "config/json_text.h"
#include "config/yaml.h"
#include "logging/log.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;

constexpr char kDefaultDarkTheme[] = "tokyonight";
constexpr char kDefaultLightTheme[] = "catppuccin-latte";
constexpr char kDefaultColorScheme[] = "terminal";

// Built once: the actions of both clients, the default terminal bindings and
// the web key syntax.
struct HotkeyTables {
  // Filled from the values of default_tui, so a new terminal action becomes valid only once it has
  // a default key.
  std::set<std::string, std::less<>> tui_actions;
  std::set<std::string, std::less<>> web_actions;
  StringMap default_tui;
  // At most one modifier, then exactly one key, all in lower case: "ctrl+k" and "f12" match,
  // "ctrl+alt+k", "K" and "f13" do not.
  RE2 web_key{R"(^((ctrl|alt|meta)\+)?([a-z0-9/?]|enter|tab|arrow(up|down|right|left)|f[1-9]|f1[012])$)"};
};

const HotkeyTables& Tables() {
  // Initialised once, even with concurrent first calls, and never freed, so references to the
  // tables stay valid during program exit.
  static const HotkeyTables* tables = [] {
    auto* t = new HotkeyTables;
    t->default_tui = {
        {"ctrl+c", "quit"},         {"f1", "toggle_help"},          {"tab", "toggle_focus"},
        {"esc", "toggle_focus"},    {"up", "scroll_up"},            {"k", "scroll_up"},
        {"down", "scroll_down"},    {"j", "scroll_down"},           {"enter", "open_result"},
        {"y", "copy_result"},       {"v", "toggle_preview"},        {"l", "edit_label"},
        {"ctrl+d", "delete_result"}, {"ctrl+t", "toggle_theme"},    {"ctrl+s", "toggle_settings"},
        {"ctrl+o", "toggle_sort"},  {"ctrl+e", "toggle_semantic"},  {"alt+1", "tab_search"},
        {"alt+2", "tab_history"},   {"alt+3", "tab_rules"},         {"alt+4", "tab_add"},
    };
    for (const auto& [key, action] : t->default_tui) t->tui_actions.insert(action);
    t->web_actions = {"select_next_result",   "select_previous_result",      "focus_search_input",
                      "open_result",          "open_result_in_new_tab",      "open_query_in_search_engine",
                      "view_result_popup",    "autocomplete",                "show_hotkeys",
                      "delete_result"};
    return t;
  }();
  return *tables;
}

void DefaultTUI(TUI& tui) {
  // Positional initialisation: the order must follow the member order of TUI, with the themes
  // directory last and empty.
  tui = TUI{kDefaultDarkTheme, kDefaultLightTheme, kDefaultColorScheme, ""};
}

// Missing, null, list and mapping values all give empty text, which LoadTUIConfig then replaces
// with a default for the themes and the colour scheme.
std::string TextOf(const Value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_double()) return DebugString(*v);
  return {};
}

}  // namespace

const StringMap& DefaultTUIHotkeys() { return Tables().default_tui; }

// Stops at the first problem. Web bindings have both action and key syntax checked, terminal
// bindings only the action. A terminal key whose action is empty text fails too.
Status Hotkeys::Validate() const {
  const auto& t = Tables();
  for (const auto& [key, action] : web) {
    if (!t.web_actions.contains(action)) return Fail("unknown hotkey action: " + action);
    if (!RE2::FullMatch(key, t.web_key)) return Fail("invalid hotkey definition: " + key);
  }
  for (const auto& [key, action] : tui) {
    if (!t.tui_actions.contains(action)) return Fail("unknown tui hotkey action: " + action);
  }
  return Ok();
}

std::string Hotkeys::ToJSON() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, action] : web) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, action);
  }
  out += '}';
  return out;
}

std::string Config::defaultConfigPath() const {
  auto home = UserHomeDir();
  // Takes the first search path, so the list must not be empty; an unknown home directory is
  // passed on as empty text.
  return getConfigSearchPaths(home ? *home : std::string()).front();
}

// Resolves the path once and keeps it in tui_path, so loading and saving use the same file. A path
// already set wins, then the directory of the loaded configuration file, then the first search
// directory with a tui.yaml, then the default directory.
std::string Config::tuiConfigPath() {
  if (!tui_path.empty()) return tui_path;
  if (!fname.empty()) {
    tui_path = (fs::path(fname).parent_path() / "tui.yaml").string();
    return tui_path;
  }
  auto home = UserHomeDir();
  for (const auto& candidate : getConfigSearchPaths(home ? *home : std::string())) {
    const fs::path p = fs::path(candidate).parent_path() / "tui.yaml";
    struct stat st;
    // Errors other than "no such file" count as a match, so an existing but inaccessible file is
    // chosen and its read error logged, rather than being passed over for another.
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) {
      tui_path = p.string();
      return tui_path;
    }
  }
  tui_path = (fs::path(defaultConfigPath()).parent_path() / "tui.yaml").string();
  return tui_path;
}

// Reports no failure to the caller: problems are logged and the defaults are used.
void Config::LoadTUIConfig() {
  const std::string path = tuiConfigPath();
  const auto& defaults = Tables().default_tui;
  auto bytes = ReadFile(path);
  if (!bytes) {
    // The defaults must be in place before SaveTUIConfig, which writes out what the record holds
    // at that moment.
    DefaultTUI(tui);
    hotkeys.tui = defaults;
    // Only a missing file is created; one that exists but cannot be read is left alone.
    if (bytes.error().Is(ErrNotExist)) {
      if (auto st = SaveTUIConfig(); st) {
        logging::Debug().Str("file", path).Msg("Created tui.yaml with defaults");
      } else {
        logging::Warn().Str("file", path).Err(st.error()).Msg("Failed to create tui.yaml");
      }
    } else {
      logging::Warn().Str("file", path).Err(bytes.error()).Msg("Failed to read tui.yaml, using defaults");
    }
    return;
  }
  auto parsed = ParseYAML(*bytes);
  // An empty document parses as null and is accepted as a mapping without entries, so it yields
  // all defaults.
  if (!parsed || !(parsed->is_map() || parsed->is_null())) {
    const Error err = parsed ? Error("tui.yaml is not a mapping") : parsed.error();
    logging::Warn().Str("file", path).Err(err).Msg("Failed to parse tui.yaml");
    DefaultTUI(tui);
    hotkeys.tui = defaults;
    return;
  }
  const Value doc = parsed->is_null() ? Value(Value::Map{}) : LowerKeys(*parsed);
  const Value::Map& m = doc.as_map();
  // The returned pointer refers into doc, which lives until the end of the function.
  auto get = [&](const char* key) -> const Value* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  tui.dark_theme = TextOf(get("dark_theme"));
  tui.light_theme = TextOf(get("light_theme"));
  tui.color_scheme = TextOf(get("color_scheme"));
  tui.themes_dir = TextOf(get("themes_dir"));
  if (tui.dark_theme.empty()) tui.dark_theme = kDefaultDarkTheme;
  if (tui.light_theme.empty()) tui.light_theme = kDefaultLightTheme;
  if (tui.color_scheme.empty()) tui.color_scheme = kDefaultColorScheme;

  const Value* keys = get("hotkeys");
  if (keys == nullptr) {
    hotkeys.tui = defaults;
  } else if (keys->is_map() && !keys->as_map().empty()) {
    StringMap bindings;
    for (const auto& [key, action] : keys->as_map()) bindings[key] = TextOf(&action);
    hotkeys.tui = std::move(bindings);
  }
  // An action without a key gets one of its default keys back; a key the
  // user bound elsewhere keeps that binding.
  std::set<std::string> bound;
  for (const auto& [key, action] : hotkeys.tui) bound.insert(action);
  for (const auto& [key, action] : defaults) {
    // With {"x": "quit"} from the user, quit is already bound, so ctrl+c is not added. With {"f1":
    // "quit"}, f1 is taken, and toggle_help stays without a key because f1 is its only default.
    if (hotkeys.tui.contains(key) || bound.contains(action)) continue;
    hotkeys.tui[key] = action;
    // Marks the action as served, so one with two default keys, such as toggle_focus with tab and
    // esc, regains just one of them.
    bound.insert(action);
  }
  logging::Debug().Str("file", path).Msg("Loaded TUI config");
}

Status Config::SaveTUIConfig() {
  const std::string path = tuiConfigPath();
  const fs::path dir = fs::path(path).parent_path();
  fs::path cur;
  // Creates the parents one level at a time: for "/a/b" it tries "/", "/a" and "/a/b". A level
  // that already exists is no error.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + cur.string(), errno));
  }
  std::string text;
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "color_scheme" << YAML::Value << tui.color_scheme;
    out << YAML::Key << "dark_theme" << YAML::Value << tui.dark_theme;
    // Without bindings the key is left out, which the next load reads as "use the defaults".
    if (!hotkeys.tui.empty()) {
      out << YAML::Key << "hotkeys" << YAML::Value << YAML::BeginMap;
      for (const auto& [key, action] : hotkeys.tui) out << YAML::Key << key << YAML::Value << action;
      out << YAML::EndMap;
    }
    out << YAML::Key << "light_theme" << YAML::Value << tui.light_theme;
    if (!tui.themes_dir.empty()) out << YAML::Key << "themes_dir" << YAML::Value << tui.themes_dir;
    out << YAML::EndMap;
    if (!out.good()) return Fail("encode tui.yaml: " + out.GetLastError());
    // The emitter's text does not end in a newline, so one is added.
    text = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return Fail(std::string("encode tui.yaml: ") + e.what());
  }
  // The write starts only after the whole text has been built, so an encoding error leaves an
  // existing file untouched.
  return WriteFileAtomic(path, text, 0644);
}

}  // namespace vesko::config
