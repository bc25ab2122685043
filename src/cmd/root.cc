/*
 * Takes a command line from argv to an exit status: `Main` builds the tree, `Execute` runs it and
 * closes the log, and the pre-run `Initialize` loads the configuration and then sets up logging
 * from it. The configuration and the user agent are function-local statics, shared by reference
 * with the whole process. Flags bound to a setting become overrides that are handed to the
 * configuration loader along with their origin. Start-up errors in the configuration end the
 * process through `Exit`, whereas logging problems are only logged and start-up goes on.
 */
#include "cmd/root.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "cmd/style.h"
#include "cmd/version.h"
#include "config/log_settings.h"
#include "logging/log.h"
#include "logging/manager.h"

namespace vesko::cmd {
namespace {

// Built on the first call and then shared; callers write through the reference.
std::string& MutableUserAgent() {
  static std::string agent =
      "Mozilla/5.0 (compatible; Vesko/" + ProgramVersion() + "; +" + std::string(ProjectURL()) + ")";
  return agent;
}

// Writes all of `text` to `fd`, ignoring failures: the process is ending.
void WriteAll(int fd, std::string_view text) {
  // write() may take only part of the text. If it takes 4 of 10 bytes, the next turn offers the
  // remaining 6.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Integer flags of each width end up as a signed 64-bit value. Types without a case of their own
// are passed on as text.
config::Value FlagValue(const cli::Flag& f) {
  switch (f.type()) {
    case cli::FlagType::kBool:
      return config::Value(f.boolean());
    case cli::FlagType::kInt:
    case cli::FlagType::kInt64:
      return config::Value(f.integer());
    case cli::FlagType::kUint:
      return config::Value(static_cast<std::int64_t>(f.unsigned_integer()));
    default:
      return config::Value(f.text());
  }
}

// A command without a parent is its own root.
const cli::Command& RootOf(const cli::Command& cmd) {
  const cli::Command* c = &cmd;
  while (c->parent() != nullptr) c = c->parent();
  return *c;
}

// The match is exact and case-sensitive: "INFO" is refused, and `InitLog` then uses debug.
bool ValidLogLevel(std::string_view level) {
  static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn", "warning", "err", "error"};
  return std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels);
}

}  // namespace

const std::string& UserAgent() { return MutableUserAgent(); }

void SetUserAgent(std::string agent) { MutableUserAgent() = std::move(agent); }

// Holds defaults until `InitConfig` loads into it, so reading it earlier gives no configured
// value.
config::Config& ProcessConfig() {
  static config::Config cfg;
  return cfg;
}

void Exit(int status, std::string_view message) {
  // The message is written straight to the descriptor, past the stream buffers. Pending output has
  // to go out first, or it would be lost, as _Exit flushes nothing.
  std::cout.flush();
  std::fflush(stdout);
  if (status != 0) {
    std::string line = kErrorStyle.RenderFor("Error!", STDERR_FILENO);
    line += ' ';
    line += message;
    line += '\n';
    std::cerr.flush();
    WriteAll(STDERR_FILENO, line);
  } else {
    std::string line(message);
    line += '\n';
    WriteAll(STDOUT_FILENO, line);
  }
  // Skips destructors and atexit handlers, so whatever a caller still holds open is not closed in
  // an orderly way.
  std::_Exit(status);
}

cli::Hook NotAvailableYet() {
  return [](cli::Command& cmd, cli::Args) -> Status { Exit(1, cmd.Path() + " is not available yet"); };
}

// An unknown flag name is a programming mistake, so it aborts where the binding is made instead of
// leaving the setting silently unbound.
void BindConfigFlag(cli::FlagSet& flags, std::string_view name, std::string setting_path) {
  cli::Flag* f = flags.Lookup(name);
  if (f == nullptr) {
    std::fprintf(stderr, "bind config flag: flag --%.*s does not exist\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  f->Annotate(std::string(kConfigPathAnnotation), {std::move(setting_path)});
}

std::vector<config::Override> ConfigFlagOverrides(std::span<const cli::FlagSet* const> sets) {
  std::vector<config::Override> out;
  // Shared by all sets, so when two sets have a flag of the same name, the earlier set wins.
  std::set<std::string> taken;
  for (const cli::FlagSet* set : sets) {
    std::vector<const cli::Flag*> flags;
    for (const auto& f : set->flags()) flags.push_back(f.get());
    std::sort(flags.begin(), flags.end(), [](const cli::Flag* a, const cli::Flag* b) { return a->name() < b->name(); });
    for (const cli::Flag* f : flags) {
      // A default must not become an override, or it would hide the value from the configuration
      // file.
      if (!f->changed()) continue;
      const std::vector<std::string>* path = f->Annotation(kConfigPathAnnotation);
      if (path == nullptr || path->size() != 1) continue;
      // Tested last, so a flag that was not given or is not bound does not claim its name and
      // block a namesake in a later set.
      if (!taken.insert(f->name()).second) continue;
      out.push_back(config::Override{(*path)[0], FlagValue(*f), config::ValueSource::Of("flag", "--" + f->name())});
    }
  }
  return out;
}

std::vector<config::Override> GlobalConfigOverrides(const cli::Command& cmd) {
  const cli::FlagSet* sets[] = {&RootOf(cmd).PersistentFlags()};
  return ConfigFlagOverrides(sets);
}

std::vector<config::Override> ListenConfigOverrides(const cli::Command& cmd) {
  // The root's flags come first and therefore win over a flag of the same name on the command.
  const cli::FlagSet* sets[] = {&RootOf(cmd).PersistentFlags(), &cmd.Flags()};
  return ConfigFlagOverrides(sets);
}

ConfigSource InspectionConfigSource(const cli::Command& cmd) {
  // The flag is found even when only its default applies, hence the check that it was really
  // given.
  if (const cli::Flag* f = cmd.LookupFlag("config"); f != nullptr && f->changed()) return {f->text(), true};
  if (const char* v = std::getenv("VESKO_CONFIG")) return {v, true};
  if (const char* v = std::getenv("MARVIK_CONFIG"); v != nullptr && *v != '\0') return {v, true};
  const cli::Flag* f = cmd.LookupFlag("config");
  return {f != nullptr ? f->text() : std::string("config.yml"), false};
}

void InitConfig(cli::Command& cmd) {
  const ConfigSource source = InspectionConfigSource(cmd);
  auto path = config::ResolvePath(source.source, source.explicit_choice);
  if (!path) Exit(1, "Failed to initialize config: " + path.error().text());
  // Only a `listen` directly below the root adds its own flags: it has a parent, but no
  // grandparent. A deeper command of that name gets the global overrides alone.
  const std::vector<config::Override> overrides =
      cmd.Name() == "listen" && cmd.parent() != nullptr && cmd.parent()->parent() == nullptr
          ? ListenConfigOverrides(cmd)
          : GlobalConfigOverrides(cmd);
  if (Status st = config::Load(*path, overrides, ProcessConfig()); !st) {
    Exit(1, "Failed to initialize config: " + st.error().text());
  }
  // A file that was searched for is searched for again on reload, where a
  // file created since may be found.
  if (!source.explicit_choice) ProcessConfig().search_source = source.source;
}

void InitLog() {
  // A copy, so the corrections below affect logging only and the loaded configuration keeps what
  // the user wrote.
  config::App app = ProcessConfig().app;
  if (!ValidLogLevel(app.log_level)) {
    logging::Warn().Str("log_level", app.log_level).Msg("Invalid log level, using debug");
    app.log_level = "debug";
  }
  if (!app.log_format.empty() && app.log_format != "json" && app.log_format != "text") {
    logging::Warn().Str("log_format", app.log_format).Msg("Invalid log format, using text");
    app.log_format = "text";
  }
  logging::Manager& manager = logging::DefaultManager();
  auto change = manager.Prepare(config::LogSettingsOf(app));
  if (!change) {
    logging::Error().Err(change.error()).Str("log_file", app.log_file).Msg("Failed to open log file, falling back to stderr");
    // The second attempt differs only in having no log file. If that fails too, the function
    // returns with the logging set up so far, and the process carries on.
    app.log_file.clear();
    change = manager.Prepare(config::LogSettingsOf(app));
    if (!change) {
      logging::Error().Err(change.error()).Msg("Failed to configure logging");
      return;
    }
  }
  if (Status st = change->Apply(); !st) logging::Warn().Err(st.error()).Msg("Failed to close previous log file");
  if (Status st = change->Close(); !st) logging::Warn().Err(st.error()).Msg("Failed to close prepared log file");
}

logging::Level EarlyLogLevel() {
  // The first variable wins whenever it is set, even empty.
  const char* early = std::getenv("VESKO__APP__LOG_LEVEL");
  if (early == nullptr) early = std::getenv("MARVIK__APP__LOG_LEVEL");
  return early != nullptr && std::string_view(early) == "debug" ? logging::Level::kDebug : logging::Level::kInfo;
}

// The order matters: the early level governs events logged while the configuration loads, and both
// the user agent and `InitLog` read the loaded result.
Status Initialize(cli::Command& cmd, cli::Args) {
  logging::SetGlobalLevel(EarlyLogLevel());
  InitConfig(cmd);
  // An unset crawler user agent leaves the built-in one in place.
  if (!ProcessConfig().crawler.user_agent.empty()) MutableUserAgent() = ProcessConfig().crawler.user_agent;
  InitLog();
  logging::Debug().Str("filename", ProcessConfig().Filename()).Msg("Config initialization complete");
  logging::Debug().Msg("Logging initialization complete");
  return Ok();
}

Status SkipRuntimeInitialization(cli::Command&, cli::Args) { return Ok(); }

Status Execute(cli::Command& root, cli::Args args) {
  // The status is held until the log manager is closed. A handler that calls `Exit` never gets
  // back here.
  Status st = cli::Execute(root, args);
  (void)logging::DefaultManager().Close();
  return st;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  // argc can be 0, and a negative count converted to size_t would ask for a huge reservation.
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::unique_ptr<cli::Command> root = NewRootCommand();
  // Qualified because the arguments are `cli` types: an unqualified call would also find
  // `cli::Execute`, which does not close the log.
  const Status st = vesko::cmd::Execute(*root, cli::Args(args));
  std::cout.flush();
  return cli::ExitStatus(st);
}

}  // namespace vesko::cmd
