/*
 * Tags the commands of a fixed tree with an execution scope and a comma-separated list of
 * applicable global flags, both kept as annotations, and shapes the help from them.
 * ConfigureCommandScopes drives the setup: it annotates the commands in its table and extends
 * their long help, then groups sub-commands by the annotations just written, and last wraps the
 * root's help function. When help is printed, the wrapper reads the flag list back, hides the
 * inherited global flags missing from it, prints, and restores the marks. The list is written and
 * parsed here, so both sides must agree on its format.
 */
#include "cmd/scope.h"

#include <array>
#include <utility>

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

namespace {

// The global flags considered for hiding, in this order.
constexpr std::array<std::string_view, 6> kGlobalFlags = {"client-timeout", "config",     "log-level",
                                                          "search-url",     "server-url", "token"};

// One scope: `scope` is both the annotation value and the id of the help group, `title` the
// group's heading, and `sentence` the text put into the long help.
struct ScopeInfo {
  std::string_view scope;
  std::string_view title;
  std::string_view sentence;
};

// The order here is the order in which ConfigureScopeGroups adds the groups to a parent.
constexpr std::array<ScopeInfo, 3> kScopes = {{
    {kScopeLocal, "Local Commands:",
     "Local. Runs against configured files and local Vesko data without contacting the Vesko HTTP server."},
    {kScopeRemote, "Remote Commands:",
     "Remote. Uses the configured Vesko HTTP server without opening the local Vesko database or search index."},
    {kScopeHybrid, "Hybrid Commands:",
     "Hybrid. Uses or can use both local Vesko state and the configured Vesko HTTP server."},
}};

// The pointer leads into the constant table, so it stays valid and nobody owns it. An unknown
// scope gives null, which both callers handle.
const ScopeInfo* FindScope(std::string_view scope) {
  for (const ScopeInfo& s : kScopes) {
    if (s.scope == scope) return &s;
  }
  return nullptr;
}

// Turns a path missing from the tree into an abort, so callers can use the reference unchecked.
// Renaming or removing a command therefore means changing its paths in ConfigureCommandScopes too.
cli::Command& MustFind(cli::Command& root, const std::vector<std::string_view>& path) {
  cli::Command* c = root.Find(path);
  if (c == nullptr) std::abort();  // the scope table names only commands of the fixed tree
  return *c;
}

}  // namespace

// Builds on the help text already present, so it is meant to run once per command: a second call
// would append a second scope paragraph.
void SetCommandScope(cli::Command& cmd, std::string_view scope, const std::vector<std::string>& extra) {
  cmd.Annotate(std::string(kScopeAnnotation), std::string(scope));
  // Joined by bare commas, since ApplicableGlobalFlags splits at commas and does not trim. A
  // remote command with the extra "client-timeout" gets
  // "config,log-level,server-url,token,client-timeout".
  std::string applicable = "config,log-level";
  // A local command that still takes server settings, such as `listen`, has to name them in
  // `extra`.
  if (scope == kScopeRemote || scope == kScopeHybrid) applicable += ",server-url,token";
  for (const std::string& name : extra) applicable += "," + name;
  cmd.Annotate(std::string(kApplicableGlobalFlagsAnnotation), applicable);

  // Without a long help the short one is the base, so the new long help still says what the
  // command does.
  std::string text = cmd.long_help().empty() ? cmd.short_help() : cmd.long_help();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const ScopeInfo* info = FindScope(scope);
  text += "\n\nExecution scope:\n  ";
  // A scope outside the table is printed by its bare name instead of a sentence.
  text += info != nullptr ? info->sentence : scope;
  cmd.set_long_help(std::move(text));
}

// Reads the annotations, so the children must have been scoped before. It looks at direct children
// only, and one without a known scope keeps whatever group it had.
void ConfigureScopeGroups(cli::Command& parent) {
  std::set<std::string_view> used;
  for (const auto& child : parent.children()) {
    const std::string* scope = child->Annotation(kScopeAnnotation);
    if (scope == nullptr) continue;
    const ScopeInfo* info = FindScope(*scope);
    if (info == nullptr) continue;
    child->set_group(std::string(info->scope));
    used.insert(info->scope);
  }
  // Walking the table instead of `used` gives local, remote, hybrid; the sorted set would put
  // hybrid first. A scope that no child has adds no group.
  for (const ScopeInfo& s : kScopes) {
    if (used.contains(s.scope)) parent.AddGroup(std::string(s.scope), std::string(s.title));
  }
}

// Needs the complete command tree, since a missing path aborts. Scopes are not inherited: each row
// stands by itself, so `config` lists the server flags while `config create` does not, and a
// sub-command's row must repeat the flags it shares with its parent.
void ConfigureCommandScopes(cli::Command& root) {
  struct Row {
    std::vector<std::string_view> path;
    std::string_view scope;
    std::vector<std::string> extra;
  };
  const std::vector<std::string> kServerAndSearch = {"server-url", "token", "search-url"};
  const std::vector<std::string> kTimeout = {"client-timeout"};
  const std::vector<Row> rows = {
      {{"listen"}, kScopeLocal, kServerAndSearch},
      {{"config"}, kScopeLocal, kServerAndSearch},
      {{"config", "create"}, kScopeLocal, {}},
      {{"config", "path"}, kScopeLocal, {}},
      {{"config", "show"}, kScopeLocal, kServerAndSearch},
      {{"config", "validate"}, kScopeLocal, kServerAndSearch},
      {{"doctor"}, kScopeHybrid, {"client-timeout", "search-url"}},
      {{"list-urls"}, kScopeHybrid, {}},
      {{"list-files"}, kScopeLocal, {}},
      {{"index"}, kScopeHybrid, kTimeout},
      {{"export"}, kScopeRemote, {}},
      {{"import"}, kScopeHybrid, {}},
      {{"search"}, kScopeRemote, {"client-timeout", "search-url"}},
      {{"reindex"}, kScopeRemote, {}},
      {{"cleanup"}, kScopeRemote, {}},
      {{"reload"}, kScopeRemote, kTimeout},
      {{"delete"}, kScopeRemote, kTimeout},
      {{"update"}, kScopeRemote, kTimeout},
      {{"user"}, kScopeHybrid, kTimeout},
      {{"user", "create"}, kScopeHybrid, kTimeout},
      {{"user", "delete"}, kScopeRemote, kTimeout},
      {{"user", "show"}, kScopeRemote, kTimeout},
      {{"user", "update"}, kScopeRemote, kTimeout},
      {{"crawl"}, kScopeLocal, {}},
      {{"crawl", "list"}, kScopeLocal, {}},
      {{"crawl", "show"}, kScopeLocal, {}},
      {{"crawl", "errors"}, kScopeLocal, {}},
      {{"crawl", "queue"}, kScopeLocal, {}},
      {{"crawl", "urls"}, kScopeLocal, {}},
      {{"crawl", "delete"}, kScopeLocal, {}},
      {{"companion"}, kScopeRemote, kTimeout},
      {{"companion", "qutebrowser"}, kScopeRemote, kTimeout},
      {{"import", "file"}, kScopeHybrid, {}},
      {{"import", "zim"}, kScopeHybrid, {}},
      {{"import", "raindrop"}, kScopeHybrid, {}},
      {{"import", "sitemap"}, kScopeHybrid, kTimeout},
      {{"import", "rss"}, kScopeHybrid, kTimeout},
      {{"import", "browser"}, kScopeHybrid, kTimeout},
      {{"import", "browser", "history"}, kScopeHybrid, kTimeout},
      {{"import", "browser", "bookmarks"}, kScopeHybrid, kTimeout},
      {{"import", "linkding"}, kScopeRemote, {}},
      {{"import", "linkwarden"}, kScopeRemote, {}},
      {{"import", "karakeep"}, kScopeRemote, {}},
      {{"import", "readeck"}, kScopeRemote, {}},
      {{"import", "readwise"}, kScopeRemote, {}},
      {{"import", "shaarli"}, kScopeRemote, {}},
      {{"import", "wallabag"}, kScopeRemote, {}},
  };
  // The annotations come first, because the grouping below reads them.
  for (const Row& row : rows) SetCommandScope(MustFind(root, row.path), row.scope, row.extra);
  ConfigureScopeGroups(root);
  // Grouping reaches one level down, so each command with sub-commands in the table gets its own
  // call.
  ConfigureScopeGroups(MustFind(root, {"import"}));
  ConfigureScopeGroups(MustFind(root, {"import", "browser"}));
  ConfigureScopeGroups(MustFind(root, {"crawl"}));
  ConfigureScopeGroups(MustFind(root, {"companion"}));
  ConfigureScopeGroups(MustFind(root, {"config"}));
  ConfigureScopeGroups(MustFind(root, {"user"}));
  ConfigureScopedHelp(root);
}

// No value and an empty set mean different things to the caller: without the annotation no flag is
// hidden, while an empty set would hide each inherited global flag.
std::optional<std::set<std::string>> ApplicableGlobalFlags(const cli::Command& cmd) {
  const std::string* list = cmd.Annotation(kApplicableGlobalFlagsAnnotation);
  if (list == nullptr) return std::nullopt;
  std::set<std::string> out;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // For the last piece `comma` is npos and substr takes the rest: "config,log-level" yields
    // "config", then "log-level", and the break below ends the loop.
    out.emplace(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The returned function holds plain flag pointers, so it must run while the command tree still
// exists. An unscoped command gets a function that does nothing, so the caller needs no check.
std::function<void()> HideInapplicableGlobalFlags(cli::Command& cmd) {
  const auto applicable = ApplicableGlobalFlags(cmd);
  if (!applicable) return [] {};
  std::vector<std::pair<cli::Flag*, bool>> hidden;  // flag and its hidden mark before help
  const std::vector<cli::Flag*> inherited = cmd.InheritedFlags();
  // Only the names in kGlobalFlags are considered; another inherited flag stays visible although
  // the command's list does not mention it.
  for (std::string_view name : kGlobalFlags) {
    for (cli::Flag* f : inherited) {
      if (f->name() != name) continue;
      if (!applicable->contains(f->name())) {
        // The mark is saved before it is changed, so a flag that was hidden beforehand is still
        // hidden after the restore.
        hidden.emplace_back(f, f->hidden_mark());
        f->set_hidden(true);
      }
      break;
    }
  }
  return [hidden = std::move(hidden)] {
    for (const auto& [flag, was] : hidden) flag->set_hidden(was);
  };
}

void ConfigureScopedHelp(cli::Command& root) {
  // Fetched before the new function is installed; fetched afterwards it would be the wrapper,
  // which would then call itself without end.
  cli::HelpFunc previous = root.EffectiveHelpFunc();
  root.set_help_func([previous = std::move(previous)](cli::Command& cmd, std::ostream& out) {
    // The marks sit on the flag objects themselves, so they must stay changed until `previous` has
    // printed and be put back after it.
    const std::function<void()> restore = HideInapplicableGlobalFlags(cmd);
    previous(cmd, out);
    restore();
  });
}

}  // namespace vesko::cmd
