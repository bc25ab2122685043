// The outgoing HTTP client: every request the program makes to other servers
// (pages, robots.txt, favicons, embeddings, service APIs) goes through it.
//
// Only http and https are ever fetched, for the first request and for every
// redirect. Redirects are followed here, not by the transport, so that each
// hop is checked: its scheme, an optional caller check (for example one that
// refuses private addresses), and the hop count; credentials set by the
// caller (Authorization, Cookie, Proxy-Authorization) never follow a
// redirect to another host. A body limit is checked against the declared
// length before any body byte is read and against the bytes as they arrive.
//
// A Client is cheap to copy: copies share one connection pool and one
// cookie store, and may be used from any number of threads at once.
#ifndef VESKO_PLATFORM_HTTP_CLIENT_H_
#define VESKO_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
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

namespace vesko::platform::http {

// Header fields in order, names as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A cookie placed in the client's cookie store at creation. It is sent to
// `domain` and every host below it, for paths under `path` ("/" when empty).
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

struct ClientOptions {
  // Limit for one whole exchange, redirects included; zero means none (the
  // caller's cancellation and deadline still apply).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // "http://host:port" or "socks5h://host:port"; empty: the usual proxy
  // environment variables (http_proxy, https_proxy, no_proxy, ...) apply.
  std::string proxy;
  // The User-Agent sent when a request sets none; empty: kDefaultUserAgent.
  std::string user_agent;
  // Keep cookies that servers set and send them back (shared by every copy
  // of the client). Implied by non-empty `cookies`.
  bool cookie_jar = false;
  std::vector<Cookie> cookies;
  // Redirects followed per request before failing.
  int max_redirects = 10;
};

inline constexpr std::string_view kDefaultUserAgent = "vesko-http-client/1.1";

// The response to a request, as far as it was read. Only http(s) responses
// with a status line come back; transport failures are errors.
struct Response {
  int status = 0;
  // The address of the last request made (after redirects).
  std::string url;
  // Header fields of the final response in order, names as sent.
  Headers headers;
  // The declared length (Content-Length), or -1.
  std::int64_t content_length = -1;
  std::string body;
  // The body was not read because the declared length or the bytes that
  // arrived exceeded Request::max_body; `body` holds at most max_body bytes.
  bool body_too_large = false;
  // The body was not read because Request::want_body said no.
  bool body_skipped = false;

  // The first value of the header field `name` (any letter case), or empty.
  std::string_view Header(std::string_view name) const;
  // Header("Content-Type").
  std::string_view ContentType() const { return Header("Content-Type"); }
};

// Checks one address before it is requested (the first and every redirect
// target); a failure ends the request with that error.
using URLCheck = std::function<Status(std::string_view url)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order; a later field replaces an earlier one of the same name
  // (any letter case), and a "User-Agent" field replaces the client's.
  Headers headers;
  // The request body (for POST, PUT, PATCH); sent as given.
  std::string body;
  // Body limit in bytes; negative: none.
  std::int64_t max_body = -1;
  // Body limit for a final response whose status is outside 200..299, in
  // place of max_body: such a body is read up to this many bytes (then
  // body_too_large is set); negative: max_body applies.
  std::int64_t max_error_body = -1;
  // Replaces ClientOptions::timeout for this request; zero: none.
  std::optional<std::chrono::milliseconds> timeout;
  // Follow redirects (up to ClientOptions::max_redirects); when false a 3xx
  // response is returned as it is.
  bool follow_redirects = true;
  // Asked once the final response's header is in; false: the body is not
  // read (Response::body_skipped).
  std::function<bool(const Response& head)> want_body;
  // Asked for every address before it is requested.
  URLCheck check_url;
};

// The scheme of `url` is not http or https: `unsupported URL scheme "file"`.
// Every such error is this sentinel wrapped.
inline const Error ErrUnsupportedScheme = Error::Sentinel("unsupported URL scheme");
// No connection could be made to the address: nothing listens there (the
// connection was refused), or the host cannot be reached. Found in the
// chain of such a failure, whose text stays the transport's own.
inline const Error ErrCouldNotConnect = Error::Sentinel("could not connect");
// More redirects than ClientOptions::max_redirects.
inline const Error ErrTooManyRedirects = Error::Sentinel("stopped after too many redirects");

class Client {
 public:
  // A client with the given options; fails only when the transport cannot
  // be set up or a configured cookie is unusable.
  static Result<Client> New(const ClientOptions& options);

  // Sends `request`, following redirects, until a final response or an
  // error. Errors: `unsupported URL scheme "<scheme>"`; the caller's URL
  // check's error; `<Method> "<url>": <cause>` for transport failures,
  // time-outs, cancellation (the cause then is the token's error, found
  // with Is(ErrCanceled)/Is(ErrDeadlineExceeded)) and too many redirects.
  Result<Response> Do(const CancelToken& cancel, const Request& request) const;

  // A GET request with the given header fields.
  Result<Response> Get(const CancelToken& cancel, std::string_view url, const Headers& headers = {}) const;
  // A POST request of `body` with the given Content-Type.
  Result<Response> Post(const CancelToken& cancel, std::string_view url, std::string_view content_type,
                        std::string body, const Headers& headers = {}) const;

  const ClientOptions& options() const;

  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The lower-case scheme of `url` (the text before the first ':'), or empty
// when it has none.
std::string SchemeOf(std::string_view url);

}  // namespace vesko::platform::http

#endif  // VESKO_PLATFORM_HTTP_CLIENT_H_
