// Help and usage texts.
#include <algorithm>
#include <ostream>

#include "platform/cli/command.h"

namespace vesko::platform::cli {
namespace {

// Blanks are cut from the end only, so "Lists items. \n" becomes "Lists items.". Empty or
// all-blank input gives an empty string, which WriteHelp tests for.
std::string TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// A child command is shown with its parent's path in front, while a root shows its own use text
// alone. A use text that already contains "[flags]" keeps its own placement and gets no second
// one.
std::string UseLine(const Command& cmd) {
  std::string line = cmd.parent() == nullptr ? cmd.use() : cmd.parent()->Path() + " " + cmd.use();
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// The returned pointers are borrowed from cmd, which keeps owning its children, so they must not
// outlive it. The stable sort keeps children of equal name in their original order.
std::vector<Command*> SortedChildren(const Command& cmd) {
  std::vector<Command*> out;
  out.reserve(cmd.children().size());
  for (const auto& c : cmd.children()) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// `width` must be at least the longest name in `cmds`, because the padding is an unsigned
// subtraction that would wrap. With width 7 the name "get" gets 7 - 3 + 3 = 7 spaces, so its help
// text starts at column 12, as it does for a seven-letter name.
void WriteCommandList(const std::vector<Command*>& cmds, std::size_t width, std::string& out) {
  for (const Command* c : cmds) {
    out += "  ";
    out += c->Name();
    out.append(width - c->Name().size() + 3, ' ');
    out += c->short_help();
    out += '\n';
  }
}

// The list is taken by value because it is filtered and sorted here. The left column is built in
// full first, since the padding depends on the widest entry.
void WriteFlagList(std::vector<Flag*> flags, std::string& out) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden(); });
  std::stable_sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<std::string> left;
  left.reserve(flags.size());
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // Both forms are eight characters long, so flag names line up whether or not there is a
    // shorthand.
    std::string l = f->shorthand() != 0 ? std::string("  -") + f->shorthand() + ", --" : std::string("      --");
    l += f->name();
    if (const std::string_view type = f->TypeName(); !type.empty()) {
      l += ' ';
      l += type;
    }
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += left[i];
    out.append(width - left[i].size() + 3, ' ');
    out += flags[i]->usage();
    if (const std::string def = flags[i]->DefaultText(); !def.empty()) {
      out += " (default ";
      out += def;
      out += ')';
    }
    out += '\n';
  }
}

bool AnyVisible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden(); });
}

}  // namespace

void WriteUsage(Command& cmd, std::ostream& out) {
  // Has to come before LocalFlags and InheritedFlags are read below, so that what it sets up on
  // the command is in place by then.
  cmd.InitDefaultFlags();
  std::string s = "Usage:\n";
  if (cmd.Runnable()) s += "  " + UseLine(cmd) + "\n";
  const std::vector<Command*> children = SortedChildren(cmd);
  if (!children.empty()) s += "  " + cmd.Path() + " [command]\n";

  if (!children.empty()) {
    std::size_t width = 0;
    // The width covers all children, not one group, so every command section shares the same help
    // column and WriteCommandList's padding cannot wrap.
    for (const Command* c : children) width = std::max(width, c->Name().size());
    std::vector<const Command*> listed;
    for (const HelpGroup& g : cmd.groups()) {
      std::vector<Command*> members;
      for (Command* c : children) {
        if (c->group() == g.id) members.push_back(c);
      }
      if (members.empty()) continue;
      s += "\n" + g.title + "\n";
      WriteCommandList(members, width, s);
      listed.insert(listed.end(), members.begin(), members.end());
    }
    std::vector<Command*> rest;
    for (Command* c : children) {
      // Children whose group matches none of the command's groups end up here, so none is dropped
      // from the listing.
      if (std::find(listed.begin(), listed.end(), c) == listed.end()) rest.push_back(c);
    }
    if (!rest.empty()) {
      s += listed.empty() ? "\nAvailable Commands:\n" : "\nAdditional Commands:\n";
      WriteCommandList(rest, width, s);
    }
  }

  // Testing for a visible flag first avoids a heading with nothing under it when the flags are all
  // hidden.
  if (const std::vector<Flag*> local = cmd.LocalFlags(); AnyVisible(local)) {
    s += "\nFlags:\n";
    WriteFlagList(local, s);
  }
  if (const std::vector<Flag*> inherited = cmd.InheritedFlags(); AnyVisible(inherited)) {
    s += "\nGlobal Flags:\n";
    WriteFlagList(inherited, s);
  }
  if (!children.empty()) {
    s += "\nUse \"" + cmd.Path() + " [command] --help\" for more information about a command.\n";
  }
  out << s;
}

void WriteHelp(Command& cmd, std::ostream& out) {
  const std::string desc = TrimRight(cmd.long_help().empty() ? cmd.short_help() : cmd.long_help());
  if (!desc.empty()) out << desc << "\n\n";
  WriteUsage(cmd, out);
}

}  // namespace vesko::platform::cli
