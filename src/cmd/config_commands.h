// The `config` commands and `reload`: they skip the start-up pre-run and
// load the configuration for inspection, so they work on a broken
// configuration and never create the data directory or other runtime files.
#ifndef VESKO_CMD_CONFIG_COMMANDS_H_
#define VESKO_CMD_CONFIG_COMMANDS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/value.h"
#include "platform/cli/command.h"

namespace vesko::cmd {

// The two lines that open a commented default configuration.
inline constexpr std::string_view kConfigHeader =
    "# Commented settings are examples and do not override web configuration.\n"
    "# Uncomment a section and selected settings to manage them in this file.\n";

// The configuration of the chosen source with the global flags applied, and
// the file it was read from (empty: defaults only). `status` holds the
// validation failure, if any; a configuration that does not load fails
// outright.
struct InspectedConfig {
  config::Config cfg;
  std::string path;
  Status status = Ok();
};
Result<InspectedConfig> InspectConfig(const platform::cli::Command& cmd);

// The record as YAML with its configuration keys, sections and fields in
// the record's order and map entries sorted; terminal-only settings and the
// rules are left out.
Result<std::string> EncodeConfigYAML(const config::Config& cfg, int indent);
// A value as one YAML document; map keys sorted.
Result<std::string> EncodeValueYAML(const config::Value& value, int indent);
// The commented form: the header lines, then every line with "# " in front.
std::string CommentedConfig(std::string_view yaml);

// Creates the file's missing directories (0700) and the file itself (0600),
// never overwriting an existing one.
Status WriteDefaultConfigFile(const std::string& path, std::string_view content);

platform::cli::Hook RunConfigCreate();
platform::cli::Hook RunConfigPath();
platform::cli::Hook RunConfigShow();
platform::cli::Hook RunConfigValidate();
platform::cli::Hook RunReload();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_CONFIG_COMMANDS_H_
