/*
 * Turns the configured key-to-action map into one binding per action, then answers from those
 * bindings which action a key press means and which key text the screen shows. Rebuild fills a new
 * map and swaps it in whole, so KeyMap copies made earlier keep the bindings they had. Before the
 * first Rebuild the pointer is null and lookups find nothing. The hint bar starts from a fixed
 * table per context, drops entries whose action is unbound and puts the table's wording in place
 * of the general description.
 */
#include "cmd/tui/keymap.h"

#include <algorithm>

#include "platform/terminal/width.h"

namespace vesko::cmd::tui {
namespace {

using TermBinding = platform::terminal::Binding;

// One entry of a context's hint bar, before its keys are looked up. The views point at string
// literals, so the static tables below can hold them for the life of the program.
struct KeymapHint {
  std::string_view action;  // empty: the first hint of the search input, chosen at run time
  bool focus_override;      // the key text is FocusResultsKeys()
  std::string_view description;
};

// The tables are built on first use and handed out by reference. kResults leaves the switch by
// break, and so does a value outside the enum, so both get the results hints.
const std::vector<KeymapHint>& KeymapHintsFor(KeyContext context) {
  static const std::vector<KeymapHint> search = {
      {"", true, "focus results"}, {"toggle_sort", false, "sort"}, {"toggle_semantic", false, "semantic"},
      {"toggle_help", false, "help"}, {"quit", false, "quit"}};
  static const std::vector<KeymapHint> search_empty = {
      {"tab_history", false, "history"}, {"toggle_theme", false, "appearance"}, {"toggle_help", false, "help"},
      {"quit", false, "quit"}};
  static const std::vector<KeymapHint> suggestion = {
      {"open_result", false, "try suggestion"}, {"toggle_help", false, "help"}, {"quit", false, "quit"}};
  static const std::vector<KeymapHint> results = {
      {"toggle_focus", false, "search"}, {"scroll_down", false, "navigate"}, {"open_result", false, "open"},
      {"copy_result", false, "copy"}, {"toggle_preview", false, "preview"}, {"delete_result", false, "delete"},
      {"toggle_help", false, "help"}};
  static const std::vector<KeymapHint> history = {
      {"scroll_down", false, "navigate"}, {"open_result", false, "open"}, {"copy_result", false, "copy"},
      {"delete_result", false, "delete"}, {"toggle_focus", false, "back"}, {"toggle_help", false, "help"}};
  static const std::vector<KeymapHint> rules = {
      {"toggle_focus", false, "form/list"}, {"scroll_down", false, "navigate"}, {"open_result", false, "add/edit"},
      {"delete_result", false, "delete"}, {"toggle_help", false, "help"}};
  static const std::vector<KeymapHint> add = {
      {"toggle_focus", false, "next/back"}, {"open_result", false, "continue/submit"}, {"toggle_help", false, "help"}};
  static const std::vector<KeymapHint> details = {
      {"toggle_focus", false, "results/preview"}, {"scroll_down", false, "navigate/scroll"},
      {"open_result", false, "open"}, {"copy_result", false, "copy"}, {"edit_label", false, "label"},
      {"toggle_preview", false, "close preview"}, {"toggle_help", false, "help"}};
  switch (context) {
    case KeyContext::kSearch: return search;
    case KeyContext::kSearchEmpty: return search_empty;
    case KeyContext::kSuggestion: return suggestion;
    case KeyContext::kHistory: return history;
    case KeyContext::kRules: return rules;
    case KeyContext::kAdd: return add;
    case KeyContext::kDetails: return details;
    case KeyContext::kResults: break;
  }
  return results;
}

}  // namespace

// The position in this list matters: Action tries the entries from the top, so the earlier one
// wins when two bindings match the same press. Rebuild takes the help descriptions from here, and
// an action missing from the list can be bound but is not reached by a key press.
const std::vector<ActionInfo>& OrderedActions() {
  static const std::vector<ActionInfo> actions = {
      {"quit", "quit"},
      {"toggle_help", "help"},
      {"toggle_focus", "change focus"},
      {"scroll_up", "move up"},
      {"scroll_down", "move down"},
      {"open_result", "open"},
      {"copy_result", "copy URL"},
      {"toggle_preview", "details"},
      {"edit_label", "label"},
      {"delete_result", "delete"},
      {"toggle_theme", "theme"},
      {"toggle_settings", "keybindings"},
      {"toggle_sort", "sort"},
      {"toggle_semantic", "semantic search"},
      {"tab_search", "search tab"},
      {"tab_history", "history tab"},
      {"tab_rules", "rules tab"},
      {"tab_add", "add tab"},
  };
  return actions;
}

std::string FormatKey(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"up", "↑"},    {"down", "↓"}, {"left", "←"}, {"right", "→"},     {"enter", "↵"},
      {"esc", "⎋"},   {"tab", "⇥"},  {"shift+tab", "⇤"},
  };
  // Symbols replace whole names only. "up" becomes an arrow, but "ctrl+up" is not in the table and
  // comes out as "^up".
  for (const auto& [name, symbol] : kSymbols) {
    if (key == name) return std::string(symbol);
  }
  std::string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    // The prefixes are looked for at each position, so stacked modifiers are all shortened:
    // "ctrl+alt+left" gives "^", then "M-", then "left" copied byte by byte.
    if (key.substr(i).starts_with("ctrl+")) {
      out += '^';
      i += 5;
    } else if (key.substr(i).starts_with("alt+")) {
      out += "M-";
      i += 4;
    } else {
      out += key[i++];
    }
  }
  return out;
}

void KeyMap::Rebuild(const std::map<std::string, std::string>& hotkeys) {
  std::map<std::string, std::vector<std::string>, std::less<>> keys_of;
  // Turns the map around: a key has one action, but an action may have several keys.
  for (const auto& [key, action] : hotkeys) keys_of[action].push_back(key);
  auto fresh = std::make_shared<std::map<std::string, TermBinding, std::less<>>>();
  for (auto& [action, keys] : keys_of) {
    std::sort(keys.begin(), keys.end());
    TermBinding b;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) b.help_key += "/";
      b.help_key += FormatKey(keys[i]);
    }
    b.help_desc = action;
    for (const ActionInfo& info : OrderedActions()) {
      if (info.action == action) b.help_desc = std::string(info.description);
    }
    // The keys are moved away only after help_key has been built from them.
    b.keys = std::move(keys);
    (*fresh)[action] = std::move(b);
  }
  // The pointer is replaced once the map is complete. Copies that share the old map go on reading
  // it, and it is freed with the last of them.
  bindings_ = std::move(fresh);
}

// Copies the shared pointer and the context, not the bindings, so choosing a context for a frame
// is cheap and leaves this KeyMap's own context alone.
KeyMap KeyMap::For(KeyContext context) const {
  KeyMap copy = *this;
  copy.context_ = context;
  return copy;
}

// Walks OrderedActions instead of the bindings map, whose order is alphabetical. That fixes which
// action wins on a shared match and leaves out actions the list does not know, although Binding
// still finds those.
std::string KeyMap::Action(const platform::terminal::KeyEvent& key) const {
  if (!bindings_) return {};
  for (const ActionInfo& info : OrderedActions()) {
    const auto it = bindings_->find(info.action);
    if (it != bindings_->end() && it->second.Matches(key)) return std::string(info.action);
  }
  return {};
}

// Returns a copy, which callers may edit or move from without touching the shared map.
std::optional<TermBinding> KeyMap::Binding(std::string_view action) const {
  if (!bindings_) return std::nullopt;
  const auto it = bindings_->find(action);
  if (it == bindings_->end()) return std::nullopt;
  return it->second;
}

// The common search behind BestKey and SearchInputKey; `accept` sees the key's configured name,
// not its display form. Unbound actions and actions with no accepted key both give an empty
// string.
template <class Accept>
std::string KeyMap::BestKeyOf(std::string_view action, Accept accept) const {
  if (!bindings_) return {};
  const auto it = bindings_->find(action);
  if (it == bindings_->end()) return {};
  std::string best;
  int best_w = 0;
  bool found = false;
  for (const std::string& k : it->second.keys) {
    if (!accept(k)) continue;
    std::string shown = FormatKey(k);
    // Width is measured in terminal cells of the display form, so "ctrl+d" competes as "^d" with 2
    // and "up" as an arrow, not as two letters.
    const int w = platform::terminal::StringWidth(shown);
    // The strict comparison keeps the earlier of equally wide keys, and since keys are sorted the
    // choice is stable. `found` lets the first accepted key in whatever its width.
    if (!found || w < best_w) {
      best = std::move(shown);
      best_w = w;
      found = true;
    }
  }
  return best;
}

std::string KeyMap::BestKey(std::string_view action) const {
  return BestKeyOf(action, [](const std::string&) { return true; });
}

std::string KeyMap::SearchInputKey(std::string_view action) const {
  // One character, not one byte: "é" would be typed too.
  return BestKeyOf(action, [](const std::string& k) {
    std::size_t chars = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" has two bytes but
    // only the first counts, so it is one character and refused; "up" counts 2 and is kept.
    for (unsigned char c : k) chars += (c & 0xC0) != 0x80;
    return chars != 1;
  });
}

std::string KeyMap::PreferredSearchInputKey(std::string_view action, std::string_view preferred) const {
  if (auto b = Binding(action)) {
    // Compared by configured name, such as "tab", and accepted without the one-character test of
    // SearchInputKey.
    if (std::find(b->keys.begin(), b->keys.end(), preferred) != b->keys.end()) return FormatKey(preferred);
  }
  return SearchInputKey(action);
}

std::string KeyMap::FocusResultsKeys() const {
  std::string out;
  // The strings are temporaries of the braced list, which lives until the loop ends, so the
  // reference stays valid. If scroll_down is bound to "j" alone, its part is empty and no stray
  // "/" is written.
  for (const std::string& k : {SearchInputKey("scroll_down"), PreferredSearchInputKey("toggle_focus", "tab")}) {
    if (k.empty()) continue;
    if (!out.empty()) out += "/";
    out += k;
  }
  return out;
}

std::vector<Hint> KeyMap::ShortHints() const {
  std::vector<Hint> hints;
  for (const KeymapHint& hint : KeymapHintsFor(context_)) {
    std::string action(hint.action);
    // Only the action is chosen here; the key text is filled in below and may name keys of both
    // actions. toggle_focus comes first, scroll_down is the fallback, and when neither has a key
    // usable in the input the hint is dropped.
    if (hint.focus_override) {
      if (!SearchInputKey("toggle_focus").empty()) {
        action = "toggle_focus";
      } else if (!SearchInputKey("scroll_down").empty()) {
        action = "scroll_down";
      } else {
        continue;
      }
    }
    // `b` is a copy, so the new key text and description stay in this hint and do not reach the
    // shared bindings.
    auto b = Binding(action);
    if (!b) continue;
    if (!hint.description.empty()) {
      if (hint.focus_override) b->help_key = FocusResultsKeys();
      b->help_desc = std::string(hint.description);
    }
    hints.push_back(Hint{std::move(action), std::move(*b)});
  }
  return hints;
}

std::vector<TermBinding> KeyMap::ShortHelp() const {
  std::vector<TermBinding> out;
  for (Hint& h : ShortHints()) out.push_back(std::move(h.binding));
  return out;
}

std::vector<std::vector<TermBinding>> KeyMap::FullHelp() const {
  // Rows with fewer than eight actions are filled up with empty views, which the loop skips.
  static constexpr std::string_view kColumns[3][8] = {
      {"scroll_up", "scroll_down", "toggle_focus", "open_result", "copy_result", "toggle_preview", "edit_label",
       "delete_result"},
      {"toggle_sort", "toggle_semantic", "toggle_theme", "toggle_settings", "toggle_help", "quit"},
      {"tab_search", "tab_history", "tab_rules", "tab_add"},
  };
  // The three columns are present even when nothing in them is bound; such a column is an empty
  // vector.
  std::vector<std::vector<TermBinding>> out(3);
  for (int c = 0; c < 3; ++c) {
    for (std::string_view action : kColumns[c]) {
      if (action.empty()) continue;
      if (auto b = Binding(action)) out[c].push_back(std::move(*b));
    }
  }
  return out;
}

}  // namespace vesko::cmd::tui
