// The `user` commands: create, show, update and delete accounts on the
// running server through its API (an administrator's token), and
// `user create --offline`, which writes the account straight into the
// configured database while the server is stopped.
#ifndef VESKO_CMD_USER_COMMANDS_H_
#define VESKO_CMD_USER_COMMANDS_H_

#include <string_view>

#include "platform/cli/command.h"

namespace vesko::cmd {

// Not blank once surrounding white space is trimmed, and no control
// character (U+0000 to U+001F, U+007F to U+009F).
bool ValidUsername(std::string_view name);

platform::cli::Hook RunUserCreate();
platform::cli::Hook RunUserShow();
platform::cli::Hook RunUserUpdate();
platform::cli::Hook RunUserDelete();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_USER_COMMANDS_H_
