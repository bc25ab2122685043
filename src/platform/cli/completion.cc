// The framework's own commands: `help` and `completion`.
#include <algorithm>
#include <set>

#include "base/quote.h"
#include "platform/cli/command.h"

namespace vesko::platform::cli {
namespace {

// A name usable in a bash function name.
std::string Identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

struct ScriptState {
  std::set<std::string> value_flags;  // "--name" and "-x" of flags that take a value
  std::string cases;                  // one case arm per command path
  std::string paths;                  // every command path but the root's
};

void Visit(Command& cmd, ScriptState& st) {
  cmd.InitDefaultFlags();
  std::vector<std::string> words;
  for (const auto& c : cmd.children()) words.emplace_back(c->Name());
  std::sort(words.begin(), words.end());
  std::vector<Flag*> flags = cmd.LocalFlags();
  const std::vector<Flag*> inherited = cmd.InheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  std::vector<std::string> flag_words;
  for (const Flag* f : flags) {
    if (f->hidden()) continue;
    flag_words.push_back("--" + f->name());
    if (f->shorthand() != 0) flag_words.push_back(std::string("-") + f->shorthand());
    if (f->TakesValue()) {
      st.value_flags.insert("--" + f->name());
      if (f->shorthand() != 0) st.value_flags.insert(std::string("-") + f->shorthand());
    }
  }
  std::sort(flag_words.begin(), flag_words.end());
  words.insert(words.end(), flag_words.begin(), flag_words.end());

  const std::string path = cmd.Path();
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  st.cases += "    \"" + path + "\") words=\"" + joined + "\" ;;\n";
  if (cmd.parent() != nullptr) st.paths += (st.paths.empty() ? "" : "|") + std::string("\"") + path + "\"";
  for (const auto& c : cmd.children()) Visit(*c, st);
}

}  // namespace

std::string BashCompletion(Command& root) {
  ScriptState st;
  Visit(root, st);
  const std::string name(root.Name());
  const std::string fn = "_" + Identifier(name) + "_complete";
  std::string value_flags;
  for (const auto& f : st.value_flags) {
    if (!value_flags.empty()) value_flags += '|';
    value_flags += f;
  }
  std::string s;
  s += "# bash completion for " + name + "\n";
  s += "# Load it with: source <(" + name + " completion)\n";
  s += fn + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  local path=\"" + name + "\" word words i\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    word=\"${COMP_WORDS[i]}\"\n";
  s += "    case \"$word\" in\n";
  if (!value_flags.empty()) s += "      " + value_flags + ") ((i++)); continue ;;\n";
  s += "      -*) continue ;;\n";
  s += "    esac\n";
  s += "    case \"$path $word\" in\n";
  if (!st.paths.empty()) s += "      " + st.paths + ") path=\"$path $word\" ;;\n";
  s += "      *) break ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  case \"$path\" in\n";
  s += st.cases;
  s += "    *) words=\"\" ;;\n";
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -o default -F " + fn + " " + name + "\n";
  return s;
}

void AddDefaultCommands(Command& root) {
  const std::string name(root.Name());
  Command& help = root.Add("help [command]", "Print the help of a command",
                           "Print the help of any command, named by its path: " + name + " help [command]");
  help.set_args(AnyArgs());
  help.set_run([](Command& cmd, Args args) -> Status {
    std::vector<std::string_view> names(args.begin(), args.end());
    Command* target = cmd.Root().Find(names);
    if (target == nullptr) {
      std::string topic;
      for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      return Fail("unknown help topic " + Quote(topic));
    }
    target->PrintHelp(cmd.Out());
    return Ok();
  });

  Command& completion = root.Add("completion", "Print the bash completion script",
                                 "Print the bash completion script of " + name +
                                     ". Load it into the current shell with:\n\n  source <(" + name +
                                     " completion)\n\nor save it in a file that bash reads at start, such as a file in\n"
                                     "/etc/bash_completion.d/.");
  completion.set_args(NoArgs());
  completion.set_run([](Command& cmd, Args) -> Status {
    cmd.Out() << BashCompletion(cmd.Root());
    return Ok();
  });
}

}  // namespace vesko::platform::cli
