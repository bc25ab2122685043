/*
 * Selects a command from the argument words, parses its flags and runs its hooks, with the tree's
 * lookups supporting each step. Execute first walks down the tree and sets aside the flag tokens
 * and remaining words, because the flags in force are known only once the final command is. It
 * then resets the flags along the ancestry, parses the saved tokens and goes through help,
 * version, argument rule, pre-runs and handler. Flags live in the commands and keep their values
 * after a run, so callers can read them until the next one. Lookups climb the parent pointers set
 * by Add.
 */
#include "platform/cli/command.h"

#include <iostream>

#include "base/quote.h"

namespace vesko::platform::cli {
namespace {

// One static object serves both PartialFailure and IsPartialFailure, so a match depends on this
// sentinel in the cause chain and not on the message text.
const Error& PartialFailureSentinel() {
  static const Error sentinel = Error::Sentinel("partial failure");
  return sentinel;
}

// A negative max means no upper bound. The bounds also choose the wording: (0, 2) with three
// arguments reports "at most 2", while (1, 2) with none reports "between 1 and 2".
ArgRule CountRule(int min, int max) {
  return [min, max](Command&, Args args) -> Status {
    const int n = static_cast<int>(args.size());
    if (min == max && n != min) {
      return Fail("accepts " + std::to_string(min) + " arg(s), received " + std::to_string(n));
    }
    if (max < 0 && n < min) {
      return Fail("requires at least " + std::to_string(min) + " arg(s), only received " + std::to_string(n));
    }
    if (min <= 0 && max >= 0 && n > max) {
      return Fail("accepts at most " + std::to_string(max) + " arg(s), received " + std::to_string(n));
    }
    if (min > 0 && max >= 0 && (n < min || n > max)) {
      return Fail("accepts between " + std::to_string(min) + " and " + std::to_string(max) + " arg(s), received " +
                  std::to_string(n));
    }
    return Ok();
  };
}

// Whether `arg` looks like a flag ("-x", "--name"); "-" alone is an argument.
bool IsFlagToken(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// How many of the following arguments a flag token consumes as its value,
// judged with the flags `cmd` knows (unknown flags take none).
int ValueTokens(const Command& cmd, std::string_view arg) {
  // A token with "=" carries its value inside itself, so the next argument stays free.
  if (arg.find('=') != std::string_view::npos) return 0;
  if (arg.starts_with("--")) {
    const Flag* f = cmd.LookupFlag(arg.substr(2));
    return f != nullptr && f->TakesValue() ? 1 : 0;
  }
  // A shorthand cluster: a flag that takes a value ends it, and takes the
  // next argument only when it is the cluster's last letter.
  for (std::size_t j = 1; j < arg.size(); ++j) {
    const Flag* f = cmd.LookupShorthand(arg[j]);
    if (f == nullptr) return 0;
    // With -cf json, c takes no value and f is last, so json is consumed. In -lwarn the value
    // follows l directly, so nothing more is taken.
    if (f->TakesValue()) return j + 1 == arg.size() ? 1 : 0;
  }
  return 0;
}

Status SetFlag(Command& cmd, Flag& flag, std::string_view value) {
  // The value is set first, so a rejected value returns its error without printing the deprecation
  // notice.
  VESKO_RETURN_IF_ERROR(flag.Set(value));
  if (!flag.deprecated().empty()) {
    cmd.Err() << "Flag --" << flag.name() << " has been deprecated, " << flag.deprecated() << "\n";
  }
  return Ok();
}

// Parses `tokens` into the flags `cmd` sees; the rest are its arguments.
Status ParseFlags(Command& cmd, const std::vector<std::string>& tokens, std::vector<std::string>& positional) {
  // Tokens are taken from left to right, and a flag that needs a value may advance i past the next
  // one. Parsing stops at the first error, leaving the flags before it already set.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& arg = tokens[i];
    if (arg == "--") {
      // Everything after "--" is an argument even when it starts with a dash, and the "--" itself
      // is dropped.
      positional.insert(positional.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end());
      break;
    }
    if (!IsFlagToken(arg)) {
      positional.push_back(arg);
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view name = std::string_view(arg).substr(2);
      std::string_view value;
      const auto eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      if (has_value) {
        // The value must be cut out before name is shortened, since both are views of the same
        // text.
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = cmd.LookupFlag(name);
      if (f == nullptr) return Fail("unknown flag: --" + std::string(name));
      if (has_value) {
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, value));
      } else if (f->TakesValue()) {
        if (i + 1 >= tokens.size()) return Fail("flag needs an argument: --" + std::string(name));
        // The next token is the value whatever it looks like, even when it starts with a dash.
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, tokens[++i]));
      } else {
        // A flag that takes no value is set by the text "true", so it goes through the same Set
        // call as --count=false.
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, "true"));
      }
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      Flag* f = cmd.LookupShorthand(arg[j]);
      if (f == nullptr) {
        return Fail("unknown shorthand flag: " + Quote(std::string_view(&arg[j], 1)) + " in " + Quote(arg));
      }
      // An "=" gives the rest of the token to the letter before it, even for a flag that takes no
      // value: -c=false sets c to "false". It also ends the cluster.
      if (j + 1 < arg.size() && arg[j + 1] == '=') {
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, std::string_view(arg).substr(j + 2)));
        break;
      }
      if (!f->TakesValue()) {
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, "true"));
        continue;
      }
      // The rest of the cluster is the value, as "warn" in -lwarn. Only a flag in last place looks
      // at the next token.
      if (j + 1 < arg.size()) {
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, std::string_view(arg).substr(j + 1)));
      } else {
        if (i + 1 >= tokens.size()) return Fail("flag needs an argument: -" + std::string(1, arg[j]));
        VESKO_RETURN_IF_ERROR(SetFlag(cmd, *f, tokens[++i]));
      }
      break;
    }
  }
  return Ok();
}

void ResetFlags(Command& cmd) {
  for (const auto& f : cmd.Flags().flags()) f->Reset();
  for (const auto& f : cmd.PersistentFlags().flags()) f->Reset();
}

// Counts flags by whether they were changed, not by their value, and reports the first group with
// more than one.
Status CheckExclusive(const Command& cmd) {
  for (const auto& group : cmd.exclusive_groups()) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (cmd.FlagChanged(name)) set.push_back("--" + name);
    }
    if (set.size() > 1) {
      std::string list;
      for (std::size_t i = 0; i < set.size(); ++i) {
        // Three names join as "--a, --b and --c": the last separator is " and ", the earlier ones
        // are commas.
        if (i > 0) list += i + 1 == set.size() ? " and " : ", ";
        list += set[i];
      }
      return Fail("flags " + list + " cannot be used together");
    }
  }
  return Ok();
}

}  // namespace

Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {}

// The parent owns the child, and the child points back at it. Commands sit behind unique_ptr, so
// the returned reference stays valid when more children are added.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Add(std::string use, std::string short_help, std::string long_help) {
  return Add(std::make_unique<Command>(std::move(use), std::move(short_help), std::move(long_help)));
}

// The result is a view into use_, up to the first space: "show ID" gives "show". It must not
// outlive the command.
std::string_view Command::Name() const {
  std::string_view u = use_;
  const auto sp = u.find(' ');
  return sp == std::string_view::npos ? u : u.substr(0, sp);
}

std::string Command::Path() const {
  if (parent_ == nullptr) return std::string(Name());
  return parent_->Path() + " " + std::string(Name());
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// An empty list of names returns this command itself.
Command* Command::Find(std::span<const std::string_view> names) {
  Command* c = this;
  for (std::string_view n : names) {
    c = c->Child(n);
    if (c == nullptr) return nullptr;
  }
  return c;
}

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_.Lookup(name)) return f;
  if (Flag* f = persistent_.Lookup(name)) return f;
  // Only persistent flags are searched in the ancestors, so a parent's local flags stay invisible
  // here.
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char shorthand) const {
  if (Flag* f = local_.LookupShorthand(shorthand)) return f;
  if (Flag* f = persistent_.LookupShorthand(shorthand)) return f;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.LookupShorthand(shorthand)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_.flags()) {
      // Comparing addresses keeps a flag only if a lookup from this command ends at that very
      // object. One hidden by the command itself or by a nearer ancestor drops out.
      if (LookupFlag(f->name()) == f.get()) out.push_back(f.get());
    }
  }
  return out;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : local_.flags()) out.push_back(f.get());
  for (const auto& f : persistent_.flags()) out.push_back(f.get());
  return out;
}

std::string Command::FlagText(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f == nullptr ? std::string() : f->text();
}

bool Command::FlagBool(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->boolean();
}

bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f != nullptr && f->changed();
}

// The pointer refers to the stored string, so a later Annotate with the same key changes what it
// shows.
const std::string* Command::Annotation(std::string_view key) const {
  const auto it = annotations_.find(key);
  return it == annotations_.end() ? nullptr : &it->second;
}

HelpFunc Command::EffectiveHelpFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->help_) return c->help_;
  }
  return [](Command& cmd, std::ostream& out) { WriteHelp(cmd, out); };
}

void Command::PrintHelp(std::ostream& out) {
  // Help can be printed for a command that Execute did not select, so its default flags may not
  // exist yet.
  InitDefaultFlags();
  EffectiveHelpFunc()(*this, out);
}

std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

// The shorthand is claimed only when no visible flag uses it; otherwise 0 is passed in its place.
// The lookups by name make repeated calls harmless. The help flag is local, so descendants do not
// inherit it and each selected command gets its own.
void Command::InitDefaultFlags() {
  if (LookupFlag("help") == nullptr) {
    local_.Bool("help", LookupShorthand('h') == nullptr ? 'h' : 0, false, "help for " + std::string(Name()));
  }
  if (parent_ == nullptr && !version_.empty() && LookupFlag("version") == nullptr) {
    local_.Bool("version", LookupShorthand('v') == nullptr ? 'v' : 0, false, "version for " + std::string(Name()));
  }
}

Status Execute(Command& root, Args args) {
  // The command: the leading words that name sub-commands, skipping flags
  // (and the values of the flags known on the way).
  Command* cmd = &root;
  // The default flags must exist before the scan, because both the scan and the parser look flags
  // up.
  root.InitDefaultFlags();
  std::vector<std::string> tokens;
  tokens.reserve(args.size());
  bool descending = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The "--" is kept in the tokens so that ParseFlags also stops reading flags there.
      tokens.insert(tokens.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (IsFlagToken(arg)) {
      tokens.push_back(arg);
      // The value moves along with its flag, so in "--config a.yml job" the word a.yml is not
      // tried as a sub-command.
      if (ValueTokens(*cmd, arg) == 1 && i + 1 < args.size()) tokens.push_back(args[++i]);
      continue;
    }
    if (descending) {
      if (Command* child = cmd->Child(arg)) {
        cmd = child;
        cmd->InitDefaultFlags();
        continue;
      }
      // The first word that names no child ends the descent. Later words are arguments even if
      // they match a sub-command.
      descending = false;
    }
    tokens.push_back(arg);
  }

  // Values from an earlier run are cleared along the whole ancestry, since inherited flags are
  // stored in the ancestors. This has to come before parsing.
  for (Command* c = cmd; c != nullptr; c = c->parent_) ResetFlags(*c);
  cmd->usage_off_ = false;

  // usage_off_ is read when the error is reported, so a handler that sets it just before failing
  // still suppresses the usage text.
  const auto report = [cmd](Error err) -> Status {
    cmd->Err() << "Error: " << err.text() << "\n";
    if (!cmd->usage_off_) WriteUsage(*cmd, cmd->Err());
    return Fail(std::move(err));
  };

  std::vector<std::string> positional;
  if (Status st = ParseFlags(*cmd, tokens, positional); !st) return report(std::move(st).error());

  // Help is answered before the argument rule, so "job show --help" works without the required ID.
  if (cmd->FlagBool("help")) {
    cmd->PrintHelp(cmd->Out());
    return Ok();
  }
  if (cmd == &root && !root.version_.empty()) {
    if (const Flag* v = root.local_.Lookup("version"); v != nullptr && v->boolean()) {
      root.Out() << root.Name() << " version " << root.version_ << "\n";
      return Ok();
    }
  }
  if (!cmd->Runnable()) {
    // A leftover word is an unknown command only where sub-commands exist. A command with neither
    // handler nor children prints its help.
    if (!positional.empty() && !cmd->children_.empty()) {
      return report(Error("unknown command " + Quote(positional.front()) + " for " + Quote(cmd->Path())));
    }
    cmd->PrintHelp(cmd->Out());
    return Ok();
  }

  // This is a view of positional, which must stay unchanged while the hooks run.
  const Args pos(positional);
  if (cmd->args_) {
    if (Status st = cmd->args_(*cmd, pos); !st) return report(std::move(st).error());
  }
  for (Command* c = cmd; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run_) {
      // The hook may belong to an ancestor but receives the selected command, so it sees that
      // command's flags. The break keeps hooks further up from running.
      if (Status st = c->persistent_pre_run_(*cmd, pos); !st) return report(std::move(st).error());
      break;
    }
  }
  if (cmd->pre_run_) {
    if (Status st = cmd->pre_run_(*cmd, pos); !st) return report(std::move(st).error());
  }
  if (Status st = CheckExclusive(*cmd); !st) return report(std::move(st).error());
  // The Runnable check above ensures that run_ is set.
  if (Status st = cmd->run_(*cmd, pos); !st) return report(std::move(st).error());
  return Ok();
}

ArgRule NoArgs() { return CountRule(0, 0); }
ArgRule AnyArgs() {
  return [](Command&, Args) -> Status { return Ok(); };
}
ArgRule ExactArgs(int n) { return CountRule(n, n); }
ArgRule MaximumArgs(int n) { return CountRule(0, n); }
// The -1 stands for no upper limit.
ArgRule MinimumArgs(int n) { return CountRule(n, -1); }
ArgRule RangeArgs(int min, int max) { return CountRule(min, max); }

Error PartialFailure(int count) {
  // The sentinel goes in as the cause, so wrapping the error further keeps it recognisable.
  return Error::WithCause("processing finished with " + std::to_string(count) + " error(s)", PartialFailureSentinel());
}

bool IsPartialFailure(const Error& err) { return err.Is(PartialFailureSentinel()); }

int ExitStatus(const Status& status) {
  if (status) return 0;
  return IsPartialFailure(status.error()) ? 2 : 1;
}

}  // namespace vesko::platform::cli
