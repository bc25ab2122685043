// Stand-ins for the Karakeep, Linkwarden, Readwise Reader and wallabag import
// tests: a service on 127.0.0.1 that answers only requests carrying the
// expected Authorization value and records every request, and a page
// downloader for in-process tests that records what it was asked for.
#ifndef VESKO_CMD_IMPORT_SERVICE_STUB_TEST_H_
#define VESKO_CMD_IMPORT_SERVICE_STUB_TEST_H_

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "cmd/import/service/buffer.h"
#include "platform/http/testing/server.h"
#include "server/document/document.h"

namespace vesko::cmd::servicestub {

using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

inline ServerResponse JSON(const nlohmann::json& body, int status = 200) {
  return Reply(status, "application/json", body.dump());
}

// The unescaped value of `key` in the query of `target`, or none.
inline std::optional<std::string> Query(const std::string& target, const std::string& key) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string query = target.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string::npos ? std::string() : testcli::QueryUnescape(pair.substr(eq + 1));
    }
    at = amp + 1;
  }
  return std::nullopt;
}

class Service {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;

  // `authorization` is the whole expected header value ("Bearer abc").
  Service(std::string authorization, Handler handler)
      : authorization_(std::move(authorization)), handler_(std::move(handler)), server_([this](const ServerRequest& r) {
          return Serve(r);
        }) {}

  std::string URL(const std::string& path = "/") const { return server_.URL(path); }
  void SetHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<std::string> Targets() const { return server_.Targets(); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  ServerResponse Serve(const ServerRequest& r) {
    if (r.Header("Authorization") != authorization_) {
      return Reply(401, "text/html", "<html><body>Unauthorized</body></html>");
    }
    Handler h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    return h(r);
  }

  std::string authorization_;
  std::mutex mu_;
  Handler handler_;
  platform::http::testing::Server server_;
};

// Pages by URL; any other URL fails as an unreachable page would.
class Pages final : public ServiceContentFetcher {
 public:
  std::map<std::string, std::string> pages;
  std::vector<std::string> fetched;
  Result<server::document::Document> Fetch(const CancelToken&, const std::string& url) override {
    fetched.push_back(url);
    auto it = pages.find(url);
    if (it == pages.end()) return Fail("download content: no response");
    server::document::Document d;
    d.URL = url;
    d.HTML = it->second;
    return d;
  }
};

// An article page whose text speaks of `word`.
inline std::string Article(const std::string& title, const std::string& word) {
  std::string body = "<html><head><title>" + title + "</title></head><body><article><h1>" + title + "</h1>";
  for (int i = 0; i < 3; ++i) {
    body += "<p>The " + word + " grows by the garden wall and is picked late in the autumn, after the frost.</p>";
  }
  return body + "</article></body></html>";
}

// The documents the running server at `server` finds for `word`.
inline nlohmann::json Search(testcli::Sandbox& box, const std::string& server, const std::string& word) {
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", word});
  EXPECT_EQ(o.status, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, false);
}

// The URLs among search hits.
inline std::vector<std::string> URLs(const nlohmann::json& hits) {
  std::vector<std::string> out;
  if (!hits.is_array()) return out;
  for (const nlohmann::json& h : hits) out.push_back(h.value("url", ""));
  return out;
}

// How often `path` was asked for.
inline int Asked(const std::vector<std::string>& paths, const std::string& path) {
  return static_cast<int>(std::count(paths.begin(), paths.end(), path));
}

}  // namespace vesko::cmd::servicestub

#endif  // VESKO_CMD_IMPORT_SERVICE_STUB_TEST_H_
