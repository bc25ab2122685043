// The `listen` command: works on the configuration the start-up pre-run
// loaded, opens the store, the extractor registry and the indexer, and runs
// the server runtime until an interrupt or termination signal.
#ifndef VESKO_CMD_LISTEN_H_
#define VESKO_CMD_LISTEN_H_

#include "platform/cli/command.h"

namespace vesko::cmd {

platform::cli::Hook RunListen();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_LISTEN_H_
