// The configurable keys of the interactive search screen: one binding per
// action built from the configured key-to-action map, the action a key press
// means, the key shown for an action, and the hints and help the help view
// renders.
#ifndef VESKO_CMD_TUI_KEYMAP_H_
#define VESKO_CMD_TUI_KEYMAP_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal/input.h"
#include "platform/terminal/widgets.h"

namespace vesko::cmd::tui {

// Which short hints the hint bar shows, chosen for each frame.
enum class KeyContext : std::uint8_t {
  kSearch = 0,
  kSearchEmpty = 1,
  kSuggestion = 2,
  kResults = 3,
  kHistory = 4,
  kRules = 5,
  kAdd = 6,
  kDetails = 7,
};

struct ActionInfo {
  std::string_view action;
  std::string_view description;
};
// The actions in the order key presses are matched, with their help texts.
const std::vector<ActionInfo>& OrderedActions();

struct Hint {
  std::string action;
  platform::terminal::Binding binding;
};

// A small value, copied freely; copies share the bindings, which Rebuild
// replaces and never edits.
class KeyMap {
 public:
  // Bindings from a key-to-action map: each action's keys sorted, its help
  // key text their display forms joined by "/", its description from
  // OrderedActions (the action's own name when it is not there).
  void Rebuild(const std::map<std::string, std::string>& hotkeys);

  KeyMap For(KeyContext context) const;
  KeyContext context() const { return context_; }
  void set_context(KeyContext context) { context_ = context; }

  // The action of a key press, empty when none; the context plays no part.
  std::string Action(const platform::terminal::KeyEvent& key) const;
  // The binding of an action, when it is bound.
  std::optional<platform::terminal::Binding> Binding(std::string_view action) const;

  // The display form of the action's shortest key (the first in sort order
  // among equally short ones), empty when unbound.
  std::string BestKey(std::string_view action) const;
  // BestKey among the keys that are not one character (those would be
  // typed into the search input).
  std::string SearchInputKey(std::string_view action) const;
  // The display form of `preferred` when it is one of the action's keys,
  // else SearchInputKey.
  std::string PreferredSearchInputKey(std::string_view action, std::string_view preferred) const;
  // SearchInputKey("scroll_down") and PreferredSearchInputKey("toggle_focus",
  // "tab"), the empty ones left out, joined by "/".
  std::string FocusResultsKeys() const;

  // The hint bar of the context.
  std::vector<Hint> ShortHints() const;
  // The bindings of ShortHints, in order.
  std::vector<platform::terminal::Binding> ShortHelp() const;
  // Three columns: moving and acting on results; toggles and quitting; tabs.
  std::vector<std::vector<platform::terminal::Binding>> FullHelp() const;

 private:
  template <class Accept>
  std::string BestKeyOf(std::string_view action, Accept accept) const;

  std::shared_ptr<const std::map<std::string, platform::terminal::Binding, std::less<>>> bindings_;
  KeyContext context_ = KeyContext::kSearch;
};

// The display form of a key name: arrows, enter, esc, tab and shift+tab as
// symbols; otherwise "ctrl+" as "^" and "alt+" as "M-".
std::string FormatKey(std::string_view key);

}  // namespace vesko::cmd::tui

#endif  // VESKO_CMD_TUI_KEYMAP_H_
