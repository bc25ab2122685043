// `companion qutebrowser`: runs the qutebrowser companion against the
// configured server until an interrupt.
#ifndef VESKO_CMD_COMPANION_COMMAND_H_
#define VESKO_CMD_COMPANION_COMMAND_H_

#include "cmd/companion/companion.h"
#include "platform/cli/command.h"

namespace vesko::cmd {

// The companion's options from the command's flags, the configured server
// and the program's User-Agent.
companion::Options QutebrowserCompanionOptions(const platform::cli::Command& cmd);

platform::cli::Hook RunQutebrowserCompanion();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_COMPANION_COMMAND_H_
