// `check-update`: asks the code host for the latest published release and
// tells whether it is newer than the running program.
#ifndef VESKO_CMD_UPDATE_COMMAND_H_
#define VESKO_CMD_UPDATE_COMMAND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/cli/command.h"
#include "platform/http/client.h"

namespace vesko::cmd {

// What the command sends its one request through.
class ReleaseHTTPClient {
 public:
  virtual ~ReleaseHTTPClient() = default;
  virtual Result<platform::http::Response> Do(const CancelToken& ctx, const platform::http::Request& request) const = 0;
};

// The outgoing HTTP client as a ReleaseHTTPClient.
std::shared_ptr<const ReleaseHTTPClient> ReleaseClientOver(platform::http::Client client);

// The project's release list, shown when a release names no page of its own.
std::string ReleaseListPage();

struct LatestRelease {
  std::string tag;
  std::string page;  // the release's web page
};

// GETs `endpoint` and decodes its `tag_name` and `html_url`.
Result<LatestRelease> FetchLatestRelease(const CancelToken& ctx, const ReleaseHTTPClient& client,
                                         std::string_view endpoint);

// A stable release version: "v1.2.3", "1.2.3", "v1.2.3+build" or
// "v1.2.3 (abcdef1)"; pre-releases and numbers with leading zeros are
// refused.
struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};
Result<ReleaseVersion> ParseReleaseVersion(std::string_view text);
// -1 when `current` is older than `latest`, 0 when equal, 1 when newer.
Result<int> CompareReleaseVersions(std::string_view current, std::string_view latest);

// The command with its HTTP client, release endpoint and the version it
// compares against fixed at construction.
class CheckUpdateCommand {
 public:
  CheckUpdateCommand(std::shared_ptr<const ReleaseHTTPClient> client, std::string endpoint,
                     std::string program_version);

  Status Run(platform::cli::Command& cmd, platform::cli::Args args) const;
  // Run as the command's handler.
  platform::cli::Hook Hook() const;

 private:
  std::shared_ptr<const ReleaseHTTPClient> client_;
  std::string endpoint_;
  std::string program_version_;
};

// The command as the program ships it: the outgoing HTTP client with a
// 10-second limit, the build's release endpoint and the program's version.
platform::cli::Hook RunCheckUpdate();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_UPDATE_COMMAND_H_
