// The theme files built into the program (generated from themes/*.yaml).
#ifndef VESKO_CMD_TUI_BUILTIN_THEMES_H_
#define VESKO_CMD_TUI_BUILTIN_THEMES_H_

namespace vesko::cmd::tui {

struct BuiltinThemeFile {
  const char* name;  // file name, e.g. "dracula.yaml"
  const char* text;  // YAML
};

// In file-name order, ended by an entry of null pointers.
extern const BuiltinThemeFile kBuiltinThemeFiles[];

}  // namespace vesko::cmd::tui

#endif  // VESKO_CMD_TUI_BUILTIN_THEMES_H_
