// `doctor`: checks the local configuration, the programs the enabled
// extractors need and the search indexes in the data directory, then asks the configured server whether it answers as a
// Vesko server, accepts the caller and what its own diagnostics report.
// Problems are records, not errors: the command fails only at the end, when
// a record has the status "error".
#ifndef VESKO_CMD_DOCTOR_COMMAND_H_
#define VESKO_CMD_DOCTOR_COMMAND_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/cli/command.h"

namespace vesko::client {
class Client;
}

namespace vesko::cmd {

// The output columns, in order.
inline constexpr std::string_view kDoctorColumns[] = {"name", "status", "message"};
inline constexpr std::string_view kDoctorFailed = "doctor found problems; see the reported checks";

// Writes one check; its error ends the diagnosis.
using DoctorEmit = std::function<Status(std::string_view name, std::string_view status, std::string_view message)>;

// The server checks, "server.connection" first, stopping after the first
// check that ends a branch; a failed emit is returned.
Status DiagnoseServer(const CancelToken& ctx, const client::Client& c, const DoctorEmit& emit);

// One "local.index" check per search index in `data_dir`, each opened
// read-only and its segment files read against their checksums; a damaged
// index is an error that says how to recover. No index, no check. Then one
// "local.quarantine" warning per quarantine directory, listing its files;
// a quarantine still inside an index directory is first moved into the
// data directory's quarantine.
Status DiagnoseLocalIndexes(const std::string& data_dir, const DoctorEmit& emit);

// What a failed server request tells the user.
std::string DiagnosticRequestError(const Error& err);

platform::cli::Hook RunDoctor();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_DOCTOR_COMMAND_H_
