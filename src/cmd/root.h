// The command line's entry and start-up: the root command and its tree, the
// process-wide values every command reads (configuration, user agent), the
// start-up pre-run that loads the configuration and sets up logging, flags
// bound to settings, and the fatal exit.
#ifndef VESKO_CMD_ROOT_H_
#define VESKO_CMD_ROOT_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "logging/log.h"
#include "platform/cli/command.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

// The annotation that binds a flag to one configuration setting.
inline constexpr std::string_view kConfigPathAnnotation = "vesko_config_path";
struct TreeOptions {
  // Default of the importers' --source; empty: the host name, or "client"
  // when it cannot be read or is blank.
  std::string source_name;
};

// Builds the whole tree: every command, flag, argument rule, long help,
// execution scope and the start-up pre-run.
std::unique_ptr<cli::Command> NewRootCommand(const TreeOptions& options = {});

// Runs the tree with `args` (without the program name), then closes the log
// manager whatever the outcome, and returns the tree's error.
Status Execute(cli::Command& root, cli::Args args);
// The process: Execute, then 0, 1 or 2 (partial failure).
int Main(int argc, char** argv);

// Ends the process at once with `status`, closing nothing. A non-zero status
// writes "Error!" (in the error style), a blank and `message` to standard
// error; status 0 writes `message` to standard output.
[[noreturn]] void Exit(int status, std::string_view message);

// The User-Agent of the command line's own requests.
const std::string& UserAgent();
// Replaces it for the rest of the process (--user-agent of the URL inputs).
void SetUserAgent(std::string agent);
// The configuration the start-up pre-run loaded.
config::Config& ProcessConfig();

// Annotates the flag `name` of `flags` with its setting path.
void BindConfigFlag(cli::FlagSet& flags, std::string_view name, std::string setting_path);
// One override per bound flag given on the command line, over the sets in
// order (each set in name order); a name is taken once.
std::vector<config::Override> ConfigFlagOverrides(std::span<const cli::FlagSet* const> sets);
// Overrides of the root's persistent flags.
std::vector<config::Override> GlobalConfigOverrides(const cli::Command& cmd);
// Those of the root's persistent flags, then those of the command's own flags.
std::vector<config::Override> ListenConfigOverrides(const cli::Command& cmd);

// Where the configuration comes from: --config when given, else VESKO_CONFIG
// when set (even empty), else a non-empty MARVIK_CONFIG, all explicit; else
// the --config default, not explicit.
struct ConfigSource {
  std::string source;
  bool explicit_choice = false;
};
ConfigSource InspectionConfigSource(const cli::Command& cmd);

// The log level for the events before the configuration is read: debug when
// VESKO__APP__LOG_LEVEL (or, when that is unset, MARVIK__APP__LOG_LEVEL) is
// exactly "debug", else info.
logging::Level EarlyLogLevel();

// The start-up pre-run of the root and its steps.
Status Initialize(cli::Command& cmd, cli::Args args);
void InitConfig(cli::Command& cmd);
void InitLog();
// The pre-run of `config`, `doctor` and `reload`, which load the
// configuration themselves.
Status SkipRuntimeInitialization(cli::Command& cmd, cli::Args args);

// The handler of a command whose implementation is not part of the program
// yet: ends the process with "<command path> is not available yet".
cli::Hook NotAvailableYet();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_ROOT_H_
