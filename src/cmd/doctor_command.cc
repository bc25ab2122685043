/*
 * Runs a chain of checks from the local configuration to the remote server and passes each finding
 * to one emit callback as a name, a status and a message. RunDoctor builds that callback over a
 * record writer, notes in it whether an error went through, and hands it to DiagnoseLocalIndexes
 * and then to DiagnoseServer. What a check finds wrong is a record, while a failed Status from
 * these two functions means that a record could not be emitted, and ends the run. The
 * configuration comes first, because the later checks take their settings from it.
 */
#include "cmd/doctor_command.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "client/client.h"
#include "cmd/config_commands.h"
#include "cmd/output.h"
#include "cmd/resources.h"
#include "server/diagnostics/diagnostics.h"
#include "server/indexer/indexer.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

namespace {

// Used for two cases: the server's configuration says it has no diagnostics, or the request for
// them is answered with 404.
constexpr std::string_view kDoctorNoDiagnostics =
    "Server does not support diagnostics; update the server to check its index and dependencies";

// The match is exact, so a status such as "failed" is refused. RunDoctor compares with "error" to
// decide its result, and an unknown word would slip past that.
bool DoctorCheckStatus(std::string_view s) { return s == "ok" || s == "error" || s == "warning"; }

// An empty path stands for a run on the defaults. A relative path is resolved against the working
// directory, so "my.yml" in /work becomes "/work/my.yml"; if that fails, the path is shown as
// given.
std::string DoctorConfigPath(const std::string& path) {
  if (path.empty()) return "(defaults)";
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

// An HTTP status is looked for first, since it proves that a server answered. The error codes for
// cancellation and timeout come next, and what is left, such as a refused connection or a reply
// that is not JSON, gets the general message at the end.
std::string DiagnosticRequestError(const Error& err) {
  if (const std::optional<client::HTTPError> h = client::FindHTTPError(err)) {
    if (h->StatusCode == 401) return "Authentication failed; set --token or app.access_token";
    return fmt::format("Server returned HTTP {}; check --server-url and server logs", h->StatusCode);
  }
  if (const Error* coded = err.FindCode()) {
    if (coded->code() == client::kCodeCancelled) return "Request canceled";
    if (coded->code() == client::kCodeDeadlinePassed) {
      return "Request timed out; check the server or increase --client-timeout";
    }
  }
  return "Cannot read a Vesko response; check --server-url, network access, TLS certificates, and server logs";
}

// A branch that ends the checks returns the result of emit itself. Ok therefore means only that
// the records were written; the caller learns of problems from the statuses that went through
// emit.
Status DiagnoseServer(const CancelToken& ctx, const client::Client& c, const DoctorEmit& emit) {
  Result<client::ServerConfig> server = c.FetchConfigContext(ctx);
  if (!server) return emit("server.connection", "error", DiagnosticRequestError(server.error()));
  const std::string& mode = server->AuthMode;
  // JSON from some other program can be read without an error and still lack a known mode, so the
  // mode decides whether this is a Vesko server.
  if (mode != "none" && mode != "token" && mode != "user") {
    return emit("server.connection", "error", "Response is not a supported Vesko configuration; check --server-url");
  }
  VESKO_RETURN_IF_ERROR(emit("server.connection", "ok", "Vesko server is reachable"));

  // Asked before Authenticated, because an open server may report false there and is still fine.
  if (mode == "none") {
    VESKO_RETURN_IF_ERROR(emit("server.authentication", "ok", "Server does not require authentication"));
  } else if (!server->Authenticated) {
    return emit("server.authentication", "error", "Server requires a valid token; set --token or app.access_token");
  } else {
    VESKO_RETURN_IF_ERROR(emit("server.authentication", "ok", "Server authentication succeeded"));
  }

  if (!server->DiagnosticsAvailable) return emit("server.diagnostics", "warning", kDoctorNoDiagnostics);
  Result<std::vector<server::types::DiagnosticCheck>> checks = c.FetchDiagnostics(ctx);
  if (!checks) {
    const std::optional<client::HTTPError> h = client::FindHTTPError(checks.error());
    // The server took the token for its configuration but refuses the diagnostics, so this gets
    // its own advice and not the general HTTP text.
    if (h && h->StatusCode == 403) {
      return emit("server.diagnostics", "error", "Server diagnostics require an admin token in multi user mode");
    }
    // Taken as a server without this endpoint: a warning, which does not make the command fail.
    if (h && h->StatusCode == 404) return emit("server.diagnostics", "warning", kDoctorNoDiagnostics);
    return emit("server.diagnostics", "error", DiagnosticRequestError(checks.error()));
  }
  // Without this an empty answer would end with no diagnostics record at all and look like
  // success.
  if (checks->empty()) return emit("server.diagnostics", "error", "Server returned no diagnostic checks");
  std::string name;
  for (const server::types::DiagnosticCheck& check : *checks) {
    // Records already emitted stay, and the rest are dropped: the statuses ok, failed, ok give the
    // first record and then this error.
    if (!DoctorCheckStatus(check.Status)) {
      return emit("server.diagnostics", "error", "Server returned an invalid diagnostic status");
    }
    // Starts the reused buffer afresh for each check, so "index.version" becomes
    // "server.index.version".
    name.assign("server.").append(check.Name);
    VESKO_RETURN_IF_ERROR(emit(name, check.Status, check.Message));
  }
  return Ok();
}

Status DiagnoseLocalIndexes(const std::string& data_dir, const DoctorEmit& emit) {
  // Has to run before the quarantines are listed below, so that those moved here are found in
  // their new place. A failure is recorded and the other checks still run.
  if (Status rescued = server::indexer::RescueQuarantines(data_dir); !rescued) {
    VESKO_RETURN_IF_ERROR(emit("local.quarantine", "error",
                               fmt::format("Cannot move a search index quarantine out of its index directory, "
                                           "where a reindex would remove it: {}",
                                           rescued.error().text())));
  }
  // A reindex cut short while it swapped the indexes leaves the old ones
  // moved aside; the indexes checked below may then be the new ones, or
  // missing.
  const std::filesystem::path aside = std::filesystem::path(data_dir) / server::indexer::kReindexAsideDirName;
  // The link itself is looked at, not its target, so a dangling symlink counts as present. If the
  // lookup fails, the directory counts as absent and no warning is given.
  if (std::error_code ec; std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) {
    VESKO_RETURN_IF_ERROR(emit("local.reindex", "warning",
                               fmt::format("A reindex was interrupted while it swapped the search indexes, whose old "
                                           "indexes are in {}; the next start of the server finishes the reindex or "
                                           "undoes it",
                                           aside.string())));
  }
  for (const server::indexer::IndexInspection& index : server::indexer::InspectIndexes(data_dir)) {
    if (index.status) {
      VESKO_RETURN_IF_ERROR(emit("local.index", "ok", fmt::format("Search index {} is intact", index.path)));
    } else if (index.in_use) {
      // Only a warning, so running the command beside a live server does not fail because of it.
      VESKO_RETURN_IF_ERROR(emit("local.index", "warning",
                                 fmt::format("Search index {} is in use by another process and was not checked; "
                                             "stop the server to check it",
                                             index.path)));
    } else if (index.damaged) {
      VESKO_RETURN_IF_ERROR(emit("local.index", "error",
                                 fmt::format("Search index {} is damaged: {}; {}", index.path,
                                             index.status.error().text(), kRepairIndexHint)));
    } else {
      VESKO_RETURN_IF_ERROR(emit("local.index", "error",
                                 fmt::format("Search index {} cannot be used: {}", index.path,
                                             index.status.error().text())));
    }
  }
  Result<std::vector<server::indexer::QuarantineEntry>> quarantines = server::indexer::ListQuarantines(data_dir);
  if (!quarantines) return emit("local.quarantine", "error", quarantines.error().text());
  for (const server::indexer::QuarantineEntry& q : *quarantines) {
    std::string names;
    for (const std::string& f : q.files) names.append(names.empty() ? "" : ", ").append(f);
    VESKO_RETURN_IF_ERROR(emit("local.quarantine", "warning",
                               fmt::format("Quarantine {} holds {} {} ({} bytes) that a repair took out of its "
                                           "search index, with the documents they hold: {}",
                                           q.path, q.files.size(), q.files.size() == 1 ? "file" : "files", q.bytes,
                                           names)));
  }
  return Ok();
}

cli::Hook RunDoctor() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    // Set before the first step that can fail, so a failed diagnosis prints its error line without
    // the usage text.
    cmd.set_usage_off(true);
    std::ostream& out = cmd.Out();
    VESKO_ASSIGN_OR_RETURN(
        platform::record::Writer writer,
        NewRecordWriter(out, CommandOutputFormat(cmd), {std::begin(kDoctorColumns), std::end(kDoctorColumns)}));
    bool failed = false;
    const DoctorEmit emit = [&](std::string_view name, std::string_view status, std::string_view message) -> Status {
      if (status == "error") failed = true;
      platform::record::Record r{{"name", name}, {"status", status}, {"message", message}};
      // The callback gives the text form, with the status in front of the name; the structured
      // formats are made from the record.
      return writer.Write(r, [&](std::ostream& o) -> Status {
        o << status << ' ' << name << ": " << message << '\n';
        if (!o) return Fail("write output: the output stream failed");
        return Ok();
      });
    };

    // A lambda called on the spot, so that a return in it ends the diagnosis but not the command.
    // The writer is still closed when the configuration is bad, which keeps the JSON form a
    // complete array.
    Status diagnosed = [&]() -> Status {
      Result<InspectedConfig> inspected = InspectConfig(cmd);
      // The inspection can fail as a whole or carry a failed status inside its result; both are
      // folded into one error here.
      if (inspected && !inspected->status) inspected = std::unexpected(inspected->status.error());
      if (!inspected) return emit("config", "error", inspected.error().text());
      VESKO_RETURN_IF_ERROR(emit("config", "ok", "Configuration valid: " + DoctorConfigPath(inspected->path)));

      Result<std::unique_ptr<server::extractor::Registry>> registry = server::diagnostics::Extractors(inspected->cfg);
      // A bad extractor section is recorded and the run goes on, since the remaining checks do not
      // need the registry.
      if (!registry) {
        VESKO_RETURN_IF_ERROR(
            emit("local.extractors", "error", "Invalid extractor configuration; run vesko config validate"));
      } else {
        for (const server::types::DiagnosticCheck& check : server::diagnostics::Dependencies(**registry)) {
          VESKO_RETURN_IF_ERROR(emit("local." + check.Name, check.Status, check.Message));
        }
      }
      const server::types::DiagnosticCheck languages = server::diagnostics::LanguageModels();
      VESKO_RETURN_IF_ERROR(emit("local." + languages.Name, languages.Status, languages.Message));
      VESKO_RETURN_IF_ERROR(DiagnoseLocalIndexes(inspected->cfg.app.directory, emit));
      const client::Client c = NewClientForConfig(inspected->cfg, cmd);
      return DiagnoseServer(CancelToken(), c, emit);
    }();
    // A failed write is reported first, then a failed close. The problems found come last, when
    // the output is complete.
    VESKO_RETURN_IF_ERROR(diagnosed);
    VESKO_RETURN_IF_ERROR(writer.Close());
    if (failed) return Fail(std::string(kDoctorFailed));
    return Ok();
  };
}

}  // namespace vesko::cmd
