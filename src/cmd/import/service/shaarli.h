// `vesko import shaarli INSTANCE_URL`: the links and notes of a Shaarli
// instance. Every API request carries a fresh HS512 token signed with the
// instance's API secret; the secret itself never leaves this program. Links
// to web pages are completed with their downloaded page, notes (links to the
// instance's own permalink) are imported as they are.
#ifndef VESKO_CMD_IMPORT_SERVICE_SHAARLI_H_
#define VESKO_CMD_IMPORT_SERVICE_SHAARLI_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cmd/import/service/service.h"
#include "cmd/import/service/buffer.h"
#include "cmd/import/service/client.h"
#include "platform/cli/command.h"
#include "server/document/document.h"

namespace vesko::cmd {

inline constexpr std::string_view kShaarliLongHelp =
    "Import bookmarks, notes, and searchable page content from a Shaarli instance.\n\n"
    "Set the API secret from the Shaarli administration page with\n"
    "VESKO_IMPORT_SHAARLI_SECRET or --api-token. Vesko generates a short lived\n"
    "HS512 JWT for every API request. The API secret itself is never sent.\n\n"
    "Shaarli stores bookmark descriptions rather than complete page content. Vesko\n"
    "downloads linked pages using the configured crawler backend. Override the\n"
    "backend with --backend and --backend-option.\n\n"
    "The legacy MARVIK_IMPORT_SHAARLI_SECRET variable is also supported. The Vesko\n"
    "variable takes precedence, even when empty.\n\n"
    "The global --token flag remains the access token for the destination Vesko server.";

// One link as the API lists it.
struct ShaarliLink {
  std::int64_t id = 0;
  std::string url;
  std::string shorturl;
  std::string title;
  std::string description;
  std::vector<std::string> tags;
  bool is_private = false;  // "private"
  std::string created;
  std::string updated;
};

// One entry of the instance's history.
struct ShaarliHistoryEvent {
  std::string event;
  std::string datetime;
  std::int64_t id = 0;  // Shaarli numbers links from 0
  bool has_id = false;  // events without an id are passed over
};

// A link with neither URL nor short URL; such links are skipped.
inline const Error ErrShaarliNoURL = Error::Sentinel("shaarli record has no URL or short URL");

// The token of one request: header {"typ":"JWT","alg":"HS512"}, payload
// {"iat":<issued_at>}, both URL-safe base64 without padding, signed with
// HMAC-SHA-512 keyed by `secret`.
std::string GenerateShaarliJWT(std::string_view secret, std::int64_t issued_at);

// Whether the absolute `url` is the instance's permalink of the short URL:
// it has the instance's scheme and host (any letter case) and either the
// instance's path (trailing "/" ignored) with the short URL as its exact
// raw query, or no query and the path "/shaare/<short URL>" below the
// instance's path (the form of current Shaarli releases).
bool ShaarliURLIsPermalink(std::string_view base_url, std::string_view url, std::string_view shorturl);

// The metadata of a link.
server::document::MetadataMap ShaarliMetadata(bool note, const ShaarliLink& link);

class ShaarliClient {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  // The API client for the instance, signing every request with `secret`.
  static Result<ShaarliClient> New(std::string_view instance_url, std::string secret,
                                   std::optional<platform::http::Client> http = std::nullopt);

  const std::string& baseURL() const { return api_.baseURL(); }
  // Links changed since this Unix time only (through the history); 0 walks
  // all links.
  std::int64_t updatedAfter = 0;
  int pageSize = 100;
  // Replaces the clock the tokens are dated with.
  void SetClock(Clock clock) { *clock_ = std::move(clock); }

  Result<std::vector<ShaarliLink>> Links(const CancelToken& cancel, std::int64_t offset) const;
  Result<std::vector<ShaarliHistoryEvent>> History(const CancelToken& cancel, std::int64_t offset) const;
  Result<ShaarliLink> Link(const CancelToken& cancel, std::int64_t id) const;
  // Every link, or with updatedAfter the links changed since then.
  Status WalkLinks(const CancelToken& cancel, const std::function<void(const ShaarliLink&)>& fn) const;
  Status WalkChangedLinks(const CancelToken& cancel, const std::function<void(const ShaarliLink&)>& fn) const;

  // The address a link is imported under, and whether it is a note.
  Result<std::pair<std::string, bool>> DocumentURL(const ShaarliLink& link) const;
  // The processed document of a link and, unless it is a note, where its
  // page is found.
  Result<std::pair<server::document::Document, std::optional<ServiceContentRequest>>> Document(
      const server::document::LanguageDetector* detector, const ShaarliLink& link) const;

 private:
  ShaarliClient(ServiceAPIClient api, std::shared_ptr<Clock> clock) : api_(std::move(api)), clock_(std::move(clock)) {}
  ServiceAPIClient api_;
  std::shared_ptr<Clock> clock_;  // shared with the token provider
};

// The importer of the Shaarli row.
ServiceImportResult ImportShaarli(const CancelToken& cancel, ShaarliClient& c, const client::Client& target,
                                  const server::document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                  const ServiceImportOptions& options);

// The run function of `import shaarli`.
platform::cli::Hook RunImportShaarli();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_SHAARLI_H_
