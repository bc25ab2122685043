// A Linkding instance on 127.0.0.1 for the Linkding import tests: the
// ordinary and the archived list served in pages below a path prefix to
// requests with the expected token, every request recorded, and a hook that
// answers chosen requests differently.
#ifndef VESKO_CMD_IMPORT_SERVICE_LINKDING_FAKE_TEST_H_
#define VESKO_CMD_IMPORT_SERVICE_LINKDING_FAKE_TEST_H_

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/testing/server.h"

namespace vesko::cmd::linkdingfake {

using platform::http::testing::Redirect;
using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// A bookmark with the keys Linkding sends.
inline nlohmann::json Bookmark(std::int64_t id, const std::string& url, const std::string& description = "") {
  // The nulls and the extra "website_title" exercise the decoder's handling of null and unknown
  // keys. "date_added" carries fractions and an offset and equals 08:00 UTC; "date_modified" is
  // later and becomes the document's update time.
  return {{"id", id},
          {"url", url},
          {"title", ""},
          {"description", description},
          {"notes", ""},
          {"web_archive_snapshot_url", ""},
          {"favicon_url", nullptr},
          {"preview_image_url", nullptr},
          {"is_archived", false},
          {"unread", false},
          {"shared", false},
          {"tag_names", nlohmann::json::array()},
          {"date_added", "2024-05-01T10:00:00.123456+02:00"},
          {"date_modified", "2024-05-02T10:00:00Z"},
          {"website_title", nullptr}};
}

// The value of `key` in the query of `target`, or none.
inline std::optional<std::string> QueryValue(const std::string& target, const std::string& key) {
  // Values come back as they stand in the query, still percent-encoded; a caller that needs plain
  // text must decode them.
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  // For "limit=100&offset=200" the first pair ends at 9 and the next starts at 10. After the last
  // pair `at` is one past the size, which ends the loop.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    const std::size_t eq = pair.find('=');
    // A key without "=" gives an empty string, which keeps it apart from a key that isn't there.
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    at = amp + 1;
  }
  return std::nullopt;
}

// Lists and hook may be swapped between runs while the server is up, so `mu_` guards both. The
// record of requests is kept by the server itself.
class FakeLinkding {
 public:
  using Hook = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

  // The handler holds `this`, so the object must stay where it was built.
  explicit FakeLinkding(std::string prefix = "", std::string token = "abc")
      : prefix_(std::move(prefix)), token_(std::move(token)), server_([this](const ServerRequest& r) {
          return Serve(r);
        }) {}

  // "http://127.0.0.1:<port>" + prefix + path
  std::string URL(const std::string& path = "/") const { return server_.URL(prefix_ + path); }
  int port() const { return server_.port(); }
  void SetList(bool archived, std::vector<nlohmann::json> bookmarks) {
    std::lock_guard lock(mu_);
    // Replaces the whole list; the fake ignores modified_since and serves whatever is set here.
    lists_[archived] = std::move(bookmarks);
  }
  // Asked first for every request; an answer replaces the usual one.
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Targets() const { return server_.Targets(); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  ServerResponse Serve(const ServerRequest& r) {
    // Held while the hook runs, so a hook must not call SetList or SetHook, which would wait for
    // the same mutex.
    std::lock_guard lock(mu_);
    if (hook_) {
      // Comes before the token check, so a hook can answer requests with any credential.
      if (auto answer = hook_(r)) return *answer;
    }
    if (r.Header("Authorization") != "Token " + token_) {
      return Reply(401, "text/html", "<html><body><h1>Invalid token.</h1></body></html>");
    }
    const std::string path = r.Path();
    bool archived = false;
    if (path == prefix_ + "/api/bookmarks/archived/") {
      archived = true;
    } else if (path != prefix_ + "/api/bookmarks/") {
      return Reply(404, "application/json", R"({"detail":"Not found."})");
    }
    // A list that was never set is created empty here and served as a page without results.
    const std::vector<nlohmann::json>& list = lists_[archived];
    const std::size_t limit = std::stoul(QueryValue(r.target, "limit").value_or("100"));
    const std::size_t offset = std::stoul(QueryValue(r.target, "offset").value_or("0"));
    nlohmann::json results = nlohmann::json::array();
    // An offset past the end runs the loop zero times and gives an empty page.
    for (std::size_t i = offset; i < std::min(list.size(), offset + limit); ++i) results.push_back(list[i]);
    nlohmann::json page = {{"count", list.size()}, {"results", results}, {"previous", nullptr}, {"next", nullptr}};
    // With 250 bookmarks and a limit of 100, offsets 0 and 100 get a "next", while 200 does not,
    // as 300 is past the end.
    if (offset + limit < list.size()) {
      // Only the offset of "next" counts; its host is never asked.
      page["next"] = "http://next.invalid" + path + "?limit=" + std::to_string(limit) +
                     "&offset=" + std::to_string(offset + limit);
    }
    return Reply(200, "application/json", page.dump());
  }

  std::string prefix_;
  std::string token_;
  mutable std::mutex mu_;
  std::map<bool, std::vector<nlohmann::json>> lists_;
  Hook hook_;
  // Declared last, so it starts after the members its handler uses and stops before they are
  // destroyed.
  platform::http::testing::Server server_;
};

}  // namespace vesko::cmd::linkdingfake

#endif  // VESKO_CMD_IMPORT_SERVICE_LINKDING_FAKE_TEST_H_
