// A small command framework: a tree of commands with typed flags, argument
// rules, hooks that run in a fixed order, grouped help and a bash completion
// script built from the tree.
//
// One run (Execute):
//   1. the command is selected from the leading words of the arguments;
//   2. flags are parsed (local flags, then the persistent flags of the
//      command and its ancestors; a local flag shadows an inherited one of the
//      same name); `--help`/`-h` prints help and ends the run, as does
//      `--version`/`-v` on a root that has a version;
//   3. a command without a handler prints its help (or rejects an unknown
//      sub-command word);
//   4. the argument rule;
//   5. the nearest persistent pre-run of the command's ancestry (itself
//      included);
//   6. the command's own pre-run;
//   7. the checks of mutually exclusive flags;
//   8. the handler.
// Any error is printed as "Error: " and its text on the error stream, then
// the usage text unless the handler turned usage printing off, and returned.
#ifndef VESKO_PLATFORM_CLI_COMMAND_H_
#define VESKO_PLATFORM_CLI_COMMAND_H_

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cli/flag.h"

namespace vesko::platform::cli {

class Command;

using Args = std::span<const std::string>;
// Argument rules, pre-runs and handlers share one shape.
using Hook = std::function<Status(Command&, Args)>;
using ArgRule = Hook;
// Writes the help of a command to `out`.
using HelpFunc = std::function<void(Command&, std::ostream& out)>;

struct HelpGroup {
  std::string id;
  std::string title;  // e.g. "Local Commands:"
};

class Command {
 public:
  // `use` is the usage line: the name, then argument placeholders.
  Command(std::string use, std::string short_help, std::string long_help = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Attaches `child` and returns it.
  Command& Add(std::unique_ptr<Command> child);
  Command& Add(std::string use, std::string short_help, std::string long_help = {});

  std::string_view Name() const;
  // Names from the root down: "vesko import browser history".
  std::string Path() const;
  const std::string& use() const { return use_; }
  const std::string& short_help() const { return short_; }
  const std::string& long_help() const { return long_; }
  void set_long_help(std::string text) { long_ = std::move(text); }
  // A root with a version answers `--version`/`-v`.
  const std::string& version() const { return version_; }
  void set_version(std::string v) { version_ = std::move(v); }

  Command* parent() const { return parent_; }
  Command& Root();
  // In attachment order.
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* Child(std::string_view name) const;
  // Follows names down from this command; nullptr when one does not exist.
  Command* Find(std::span<const std::string_view> names);

  // Flags of this command only, and flags that its descendants inherit.
  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return local_; }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // The flag a run of this command sees under `name`: its own local or
  // persistent flag, else the nearest ancestor's persistent flag.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  // Persistent flags of the ancestors that this command does not shadow,
  // nearest ancestor first.
  std::vector<Flag*> InheritedFlags() const;
  // Own local and persistent flags.
  std::vector<Flag*> LocalFlags() const;
  // Text of a flag, or empty when the command has no such flag.
  std::string FlagText(std::string_view name) const;
  bool FlagBool(std::string_view name) const;
  bool FlagChanged(std::string_view name) const;

  void set_args(ArgRule rule) { args_ = std::move(rule); }
  const ArgRule& args() const { return args_; }
  void set_persistent_pre_run(Hook hook) { persistent_pre_run_ = std::move(hook); }
  const Hook& persistent_pre_run() const { return persistent_pre_run_; }
  void set_pre_run(Hook hook) { pre_run_ = std::move(hook); }
  const Hook& pre_run() const { return pre_run_; }
  void set_run(Hook hook) { run_ = std::move(hook); }
  const Hook& run() const { return run_; }
  // A command with a handler; others print their help.
  bool Runnable() const { return static_cast<bool>(run_); }

  // Handlers turn usage printing off for their later failures.
  void set_usage_off(bool off) { usage_off_ = off; }
  bool usage_off() const { return usage_off_; }

  void Annotate(std::string key, std::string value) { annotations_[std::move(key)] = std::move(value); }
  const std::string* Annotation(std::string_view key) const;

  // Help groups of the sub-commands, in registration order; a sub-command
  // names its group by id. Sub-commands without a group are listed after the
  // groups.
  void AddGroup(std::string id, std::string title) { groups_.push_back({std::move(id), std::move(title)}); }
  const std::vector<HelpGroup>& groups() const { return groups_; }
  void set_group(std::string id) { group_ = std::move(id); }
  const std::string& group() const { return group_; }

  // The flags of one group may not be given together; checked after the
  // pre-runs.
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names) { exclusive_.push_back(std::move(names)); }
  const std::vector<std::vector<std::string>>& exclusive_groups() const { return exclusive_; }

  // The help function; commands without one use their nearest ancestor's,
  // and the root falls back to WriteHelp.
  void set_help_func(HelpFunc f) { help_ = std::move(f); }
  HelpFunc EffectiveHelpFunc() const;
  void PrintHelp(std::ostream& out);

  // Streams of the run; commands without their own use the root's, and the
  // root falls back to standard output and standard error.
  void SetOutput(std::ostream* out, std::ostream* err) {
    out_ = out;
    err_ = err;
  }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // Adds `--help`/`-h` ("help for NAME") and, on a root with a version,
  // `--version`/`-v` ("version for NAME") when they are missing.
  void InitDefaultFlags();

 private:
  friend Status Execute(Command& root, Args args);

  std::string use_;
  std::string short_;
  std::string long_;
  std::string version_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  ArgRule args_;
  Hook persistent_pre_run_;
  Hook pre_run_;
  Hook run_;
  bool usage_off_ = false;
  std::map<std::string, std::string, std::less<>> annotations_;
  std::vector<HelpGroup> groups_;
  std::string group_;
  std::vector<std::vector<std::string>> exclusive_;
  HelpFunc help_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// Runs the tree from `root` with `args` (the process arguments without the
// program name). See the top of this file.
Status Execute(Command& root, Args args);

// Argument rules with the framework's messages.
ArgRule NoArgs();          // "accepts 0 arg(s), received %d"
ArgRule AnyArgs();
ArgRule ExactArgs(int n);  // "accepts %d arg(s), received %d"
ArgRule MaximumArgs(int n);  // "accepts at most %d arg(s), received %d"
ArgRule MinimumArgs(int n);  // "requires at least %d arg(s), only received %d"
ArgRule RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

// The standard help: the long help (or the short help), a blank line, then
// WriteUsage.
void WriteHelp(Command& cmd, std::ostream& out);
// Usage line, sub-commands by group, own flags, inherited flags.
void WriteUsage(Command& cmd, std::ostream& out);

// Attaches `help [command]` and `completion` to the root.
void AddDefaultCommands(Command& root);
// The bash completion script of the tree under `root`.
std::string BashCompletion(Command& root);

// The error of a run that finished with failed items; its text is
// "processing finished with N error(s)". Wrapped in any depth it still makes
// ExitStatus give 2.
Error PartialFailure(int count);
bool IsPartialFailure(const Error& err);
// 0 for success, 2 when the error's chain holds a partial failure, else 1.
int ExitStatus(const Status& status);

}  // namespace vesko::platform::cli

#endif  // VESKO_PLATFORM_CLI_COMMAND_H_
