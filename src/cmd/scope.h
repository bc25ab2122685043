// Execution scopes: whether a command works on the local data directory,
// only against a running server, or both. Scopes shape the help only: the
// command lists are grouped by scope, a scoped command's long help ends with
// a paragraph naming its scope, and the global flags that do not apply to it
// are hidden while its help is printed.
#ifndef VESKO_CMD_SCOPE_H_
#define VESKO_CMD_SCOPE_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"

namespace vesko::cmd {

inline constexpr std::string_view kScopeAnnotation = "vesko_execution_scope";
inline constexpr std::string_view kApplicableGlobalFlagsAnnotation = "vesko_applicable_global_flags";
inline constexpr std::string_view kScopeLocal = "local";
inline constexpr std::string_view kScopeRemote = "remote";
inline constexpr std::string_view kScopeHybrid = "hybrid";

// Sets the scope and the applicable global flags ("config", "log-level",
// then "server-url" and "token" unless local, then `extra`), and appends the
// scope paragraph to the long help.
void SetCommandScope(platform::cli::Command& cmd, std::string_view scope, const std::vector<std::string>& extra);
// Puts each scoped sub-command of `parent` into the help group of its scope.
void ConfigureScopeGroups(platform::cli::Command& parent);
// Scopes every command of the tree, groups the sub-commands of the group
// commands and installs the scoped help on the root.
void ConfigureCommandScopes(platform::cli::Command& root);
// Wraps the root's help function (inherited by every command) so that the
// inapplicable global flags are hidden while help is printed.
void ConfigureScopedHelp(platform::cli::Command& root);
// Hides the inherited global flags that do not apply to `cmd`; the returned
// function restores them.
std::function<void()> HideInapplicableGlobalFlags(platform::cli::Command& cmd);
// The applicable global flags of a scoped command; none when unscoped.
std::optional<std::set<std::string>> ApplicableGlobalFlags(const platform::cli::Command& cmd);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_SCOPE_H_
