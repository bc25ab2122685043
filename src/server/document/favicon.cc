// The favicon download's fetch, over the shared outgoing HTTP client.
#include <chrono>
#include <optional>

#include "platform/http/client.h"
#include "server/document/document.h"

namespace vesko::server::document {

namespace {

constexpr std::int64_t kBodyLimit = 8 * 1024 * 1024;
constexpr int kMaxRedirects = 5;
constexpr auto kTimeout = std::chrono::seconds(10);

const platform::http::Client* FaviconClient() {
  // One client for every download, so that connections are reused; no
  // cookie jar: a favicon request carries no state.
  static const std::optional<platform::http::Client> client = [] {
    platform::http::ClientOptions o;
    o.timeout = kTimeout;
    o.max_redirects = kMaxRedirects;
    auto c = platform::http::Client::New(o);
    return c ? std::optional<platform::http::Client>(std::move(*c)) : std::nullopt;
  }();
  return client ? &*client : nullptr;
}

}  // namespace

Result<FaviconResponse> DefaultFaviconFetch(const std::string& url, const std::string& user_agent) {
  const platform::http::Client* client = FaviconClient();
  if (client == nullptr) return Fail("create HTTP client");
  platform::http::Request req;
  req.url = url;
  req.headers.emplace_back("User-Agent", user_agent);
  // One byte over the limit is read so that the caller sees the excess; a
  // failed status or a declared length over the limit stops the transfer
  // before any body byte.
  req.max_body = kBodyLimit + 1;
  req.want_body = [](const platform::http::Response& head) {
    return head.status == 200 && head.content_length <= kBodyLimit;
  };
  VESKO_ASSIGN_OR_RETURN(platform::http::Response resp, client->Do(CancelToken(), req));
  FaviconResponse out;
  out.status = resp.status;
  out.content_type = std::string(resp.ContentType());
  out.content_length = resp.content_length;
  out.body = std::move(resp.body);
  return out;
}

}  // namespace vesko::server::document
