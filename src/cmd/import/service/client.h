// The HTTP client of the service importers: it checks the instance URL the
// user gave, sends the service credential in the Authorization header, keeps
// that credential on the instance's own origin (every redirect is checked,
// at most 10 requests per call), bounds what it reads (64 MiB answers, 64 KiB
// error pages, 30 s per request), turns every status outside 200..299 into
// a message for the user and, for the services that ask for it, waits out
// rate limits.
#ifndef VESKO_CMD_IMPORT_SERVICE_CLIENT_H_
#define VESKO_CMD_IMPORT_SERVICE_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace vesko::cmd {

// Bounds of one service request.
inline constexpr std::int64_t kServiceResponseLimitMiB = 64;
inline constexpr std::int64_t kServiceResponseLimit = kServiceResponseLimitMiB << 20;
inline constexpr std::int64_t kServiceErrorBodyLimit = 64 << 10;
inline constexpr std::chrono::seconds kServiceRequestTimeout{30};
// Requests per call, the first one and its redirects.
inline constexpr int kServiceMaxRequests = 10;
// Rate-limit waits per call of GetJSONWithRetry, and the longest wait.
inline constexpr int kServiceRateLimitWaits = 3;
inline constexpr std::chrono::seconds kServiceMaxRetryDelay{300};

// An answer outside 200..299: its status, a copy of its header fields and
// the text the user is shown.
struct ServiceAPIError {
  int StatusCode = 0;
  platform::http::Headers Header;
  std::string message;
};

// Query keys and values of a request; encoded with the keys in ascending
// order (values of one key keep their order).
using ServiceQuery = std::vector<std::pair<std::string, std::string>>;
// Asked for the credential before every request.
using ServiceTokenProvider = std::function<std::string()>;
// Decodes the JSON of an answer into the caller's record.
using ServiceJSONDecoder = std::function<Status(const nlohmann::json&)>;
// Waits for `delay` unless `cancel` ends first (then its error).
using ServiceWaitFn = std::function<Status(const CancelToken& cancel, std::chrono::seconds delay)>;

class ServiceAPIClient {
 public:
  // A client with the scheme word "Bearer" and the given token.
  static Result<ServiceAPIClient> New(std::string name, std::string_view instance_url, std::string token,
                                      std::string token_hint,
                                      std::optional<platform::http::Client> http = std::nullopt);
  // Checks the instance URL, the scheme word and the provider. Without an
  // HTTP client one is made with the 30 s limit and the origin rule for
  // redirects; a given one is used as it is.
  static Result<ServiceAPIClient> NewWithAuthorization(std::string name, std::string_view instance_url,
                                                       std::string scheme, ServiceTokenProvider token,
                                                       std::string token_hint,
                                                       std::optional<platform::http::Client> http = std::nullopt);

  const std::string& name() const { return name_; }
  // The instance URL as checked, without trailing "/".
  const std::string& baseURL() const { return baseURL_; }

  // One request of `path` (below the base URL) with `query` (none when
  // null). A 2xx answer comes back with its body read (at most 64 MiB and
  // one byte of it); any other status gives the user's message, and its
  // record in `api_error` when given.
  Result<platform::http::Response> DoRequest(const CancelToken& cancel, std::string_view method,
                                             std::string_view path, const ServiceQuery* query,
                                             std::string_view accept, std::string_view content_type,
                                             std::string body, ServiceAPIError* api_error = nullptr) const;
  // One GET whose JSON answer is handed to `decode`.
  Status GetJSON(const CancelToken& cancel, std::string_view path, const ServiceQuery* query,
                 const ServiceJSONDecoder& decode, ServiceAPIError* api_error = nullptr) const;
  // GetJSON that waits (through `wait`) and asks again after status 429, at
  // most three times.
  Status GetJSONWithRetry(const CancelToken& cancel, std::string_view path, const ServiceQuery* query,
                          const ServiceJSONDecoder& decode, const ServiceWaitFn& wait) const;

 private:
  ServiceAPIClient() = default;

  std::string name_;
  std::string baseURL_;
  std::string scheme_;
  ServiceTokenProvider token_;
  std::string tokenHint_;
  std::optional<platform::http::Client> http_;
  bool ownHTTP_ = false;  // the origin rule applies to redirects
};

// Whether a redirect from a request to `first` may go on to `next`: the
// same scheme and host with its port, any letter case.
bool ServiceSameOrigin(std::string_view first, std::string_view next);

// `text` trimmed, control characters (C0, DEL and C1) turned into blanks and
// runs of white space into one blank: an outside service's page shown in a
// one-line message.
std::string ServiceDisplayText(std::string_view text);

// How long to wait after a 429 answer with `headers` at `now_unix`:
// Retry-After as seconds (at most 300) or as an HTTP date (0 to 300 s from
// now), else X-RateLimit-Reset as a Unix time (1 to 300 s: that time minus
// now plus one second), else 60 s.
std::chrono::seconds ServiceImportRetryDelay(const platform::http::Headers& headers, std::int64_t now_unix);

// The wait of the importers: `delay`, or the token's error once it ends.
Status WaitForServiceImport(const CancelToken& cancel, std::chrono::seconds delay);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_SERVICE_CLIENT_H_
