// The request log: one "WEB" line per request, written when it ends.
#include <chrono>

#include "logging/log.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

// Passes everything through and notes the status.
class LoggingResponseWriter final : public httpd::ResponseWriter {
 public:
  explicit LoggingResponseWriter(httpd::ResponseWriter& inner) : inner_(inner) {}
  httpd::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // The first status sent is the one logged. A body write sets wrote_ too, so a late WriteHeader
    // does not replace the implied 200.
    if (!wrote_) statusCode = status;
    wrote_ = true;
    inner_.WriteHeader(status);
  }
  Status Write(std::string_view data) override {
    wrote_ = true;
    return inner_.Write(data);
  }
  Status WriteOwned(std::string data) override {
    wrote_ = true;
    return inner_.WriteOwned(std::move(data));
  }
  Result<std::shared_ptr<httpd::WebSocket>> TakeOverWebSocket() override { return inner_.TakeOverWebSocket(); }
  void AfterWrite(std::function<void()> fn) override { inner_.AfterWrite(std::move(fn)); }

  int statusCode = 200;

 private:
  httpd::ResponseWriter& inner_;
  bool wrote_ = false;
};

// Without "=" find gives npos and the whole pair is the key, so a lone "code" is masked too.
std::string_view queryKey(std::string_view pair) { return pair.substr(0, pair.find('=')); }

}  // namespace

// Replaces the values of code and state on the OAuth callback before the target reaches the log;
// other targets are returned unchanged. The query "provider=oidc&code=a&state=b" becomes
// "provider=oidc&code=REDACTED&state=REDACTED".
std::string loggedURL(std::string_view target, std::string_view path, std::string_view base_prefix) {
  std::string callback(base_prefix);
  callback += "/api/oauth/callback";
  const std::size_t q = target.find('?');
  if (path != callback || q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  // Runs until no "&" is left instead of until query is empty, so empty pairs and a trailing "&"
  // are kept as sent.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::string_view key = queryKey(pair);
    if (key == "code" || key == "state") {
      out.append(key);
      out.append("=REDACTED");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

httpd::Handler withLogging(httpd::Handler next, std::string base_prefix) {
  return [next = std::move(next), base_prefix = std::move(base_prefix)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The steady clock is monotonic, so a change of the system time cannot distort LoadTimeMS.
    const auto start = std::chrono::steady_clock::now();
    // Noted before the layers below rewrite the request.
    const std::string method = r.method;
    const std::string url = loggedURL(r.target, r.path, base_prefix);
    LoggingResponseWriter lw(w);
    // lw lives in this call's stack frame, so layers below may use it until next returns; the log
    // line then reads the status it noted.
    next(lw, r);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logging::Info().Str("Method", method).Int("Status", lw.statusCode).Float("LoadTimeMS", ms).Str("URL", url).Msg("WEB");
  };
}

}  // namespace vesko::server::webserver
