// The run of every service import command (Linkding, Karakeep, Linkwarden,
// Readeck, Readwise Reader, Shaarli, wallabag): the credential, the runtime
// (destination client, language detector, page downloader, import options),
// the service's client, where the previous import stopped, the importer and
// the summary.
//
// Where a run starts: the newest document of the service that the
// destination holds, but never later than the start of the last run on this
// machine that ended cleanly (no failure, no failed record, no date filter)
// for the same service and instance. The destination's answer alone would
// pass over records that failed, that were changed while a run was listing,
// or that are older than a document another path has updated since.
#ifndef VESKO_CMD_IMPORT_SERVICE_SERVICE_H_
#define VESKO_CMD_IMPORT_SERVICE_SERVICE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/common.h"
#include "cmd/import/service/buffer.h"
#include "platform/cli/command.h"

namespace vesko::client {
class Client;
}
namespace vesko::server::document {
class LanguageDetector;
}

namespace vesko::cmd {

// What one service import run works with.
struct ServiceImportRuntime {
  std::unique_ptr<client::Client> target;
  std::shared_ptr<const server::document::LanguageDetector> languageDetector;
  std::unique_ptr<CrawlerServiceContentFetcher> contentFetcher;
  ServiceImportOptions options;

  ServiceImportRuntime();
  ServiceImportRuntime(ServiceImportRuntime&&) noexcept;
  ServiceImportRuntime& operator=(ServiceImportRuntime&&) noexcept;
  ~ServiceImportRuntime();
  // Closes the page downloader's crawler when one was made.
  Status Close();
};

// What an importer counted, and the failure that stopped it.
struct ServiceImportResult {
  ImportCounts counts;
  Status err = Ok();
};

// The credential: --api-token when given (even empty), else `variable` when
// set (even empty), else its legacy MARVIK_IMPORT_ form; trimmed.
std::string ServiceAPIToken(const platform::cli::Command& cmd, std::string_view variable);
// Builds the runtime from the command's flags and the process configuration.
Result<ServiceImportRuntime> NewServiceImportRuntime(const platform::cli::Command& cmd);
// The `updated` time of the newest document of `source` at the destination,
// 0 when it holds none.
Result<std::int64_t> LatestServiceUpdated(const client::Client& target, std::string_view source);

// The start (Unix seconds) of the last clean run of `source` at `instance`
// recorded in `data_dir`, or none.
std::optional<std::int64_t> ReadServiceImportMark(const std::filesystem::path& data_dir, std::string_view source,
                                                  std::string_view instance);
// Records that start, replacing the earlier one; the file is replaced whole.
Status WriteServiceImportMark(const std::filesystem::path& data_dir, std::string_view source,
                              std::string_view instance, std::int64_t started);
// The file that holds those records.
inline constexpr std::string_view kServiceImportStateFile = "service_imports.json";

// The steps of one service, as the non-generic runner sees them.
struct ServiceRunSteps {
  std::string_view variable;         // VESKO_IMPORT_LINKDING_TOKEN
  std::string_view display_name;     // Linkding
  std::string_view credential_word;  // API token
  // Builds the service client; returns the instance it talks to.
  std::function<Result<std::string>(std::string_view instance_url, std::string token)> build;
  // Sets the start of an incremental run; empty: every run reads all.
  std::function<void(std::int64_t)> set_start;
  std::function<ServiceImportResult(const CancelToken&, ServiceImportRuntime&)> import;
};
Status RunServiceImport(platform::cli::Command& cmd, platform::cli::Args args, const ServiceRunSteps& steps);

// One row of the service command table, for a service client type C with
// baseURL().
template <class C>
struct ServiceCommand {
  std::string_view variable;
  std::string_view display_name;
  std::string_view credential_word;
  std::function<Result<C>(std::string_view instance_url, std::string token)> new_client;
  std::function<void(C&, std::int64_t)> set_start;  // may be empty
  std::function<ServiceImportResult(const CancelToken&, C&, const client::Client& target,
                                    const server::document::LanguageDetector* detector,
                                    ServiceContentFetcher* fetcher, const ServiceImportOptions& options)>
      import;
};

// The run function of a service command.
template <class C>
platform::cli::Hook ServiceImportRunE(ServiceCommand<C> service) {
  return [service = std::move(service)](platform::cli::Command& cmd, platform::cli::Args args) -> Status {
    std::optional<C> client;
    ServiceRunSteps steps;
    steps.variable = service.variable;
    steps.display_name = service.display_name;
    steps.credential_word = service.credential_word;
    steps.build = [&](std::string_view instance_url, std::string token) -> Result<std::string> {
      VESKO_ASSIGN_OR_RETURN(C made, service.new_client(instance_url, std::move(token)));
      client.emplace(std::move(made));
      return std::string(client->baseURL());
    };
    if (service.set_start) steps.set_start = [&](std::int64_t start) { service.set_start(*client, start); };
    steps.import = [&](const CancelToken& cancel, ServiceImportRuntime& rt) {
      return service.import(cancel, *client, *rt.target, rt.languageDetector.get(), rt.contentFetcher.get(),
                         rt.options);
    };
    return RunServiceImport(cmd, args, steps);
  };
}

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_SERVICE_H_
