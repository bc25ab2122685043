// The Raindrop.io REST API on 127.0.0.1 for the Raindrop import tests: the
// two collection lists and pages of bookmarks below "/rest/v1", served to
// requests with the expected token, every request recorded, and a hook that
// answers chosen requests differently. While it lives, the importer's API
// base points at it.
#ifndef VESKO_CMD_IMPORT_SERVICE_RAINDROP_FAKE_TEST_H_
#define VESKO_CMD_IMPORT_SERVICE_RAINDROP_FAKE_TEST_H_

#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/import/service/linkding_fake_test.h"
#include "cmd/import/service/raindrop.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd::raindropfake {

using linkdingfake::QueryValue;
using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// A bookmark with the keys Raindrop.io sends.
inline nlohmann::json Item(std::int64_t id, const std::string& link, std::int64_t collection = -1,
                           const std::string& last_update = "2024-05-02T10:00:00.000Z") {
  // Title and excerpt are built from the ID, so ID 7 gives "Raindrop 7". "created" is the same for
  // each item, which leaves "lastUpdate" as the time that tells two items apart. Tests overwrite
  // or erase single keys afterwards to get odd input.
  return {{"_id", id},
          {"link", link},
          {"title", "Raindrop " + std::to_string(id)},
          {"excerpt", "Excerpt " + std::to_string(id)},
          {"note", ""},
          {"created", "2024-05-01T10:00:00.000Z"},
          {"lastUpdate", last_update},
          {"tags", nlohmann::json::array()},
          {"cover", ""},
          {"type", "link"},
          {"important", false},
          {"broken", false},
          {"collection", {{"$id", collection}}},
          {"highlights", nlohmann::json::array()},
          {"domain", "example.test"}};
}

// The "parent" key is left out, not set to null, when no parent is given, so a root collection
// carries no parent at all.
inline nlohmann::json Collection(std::int64_t id, const std::string& title, std::optional<std::int64_t> parent = {}) {
  nlohmann::json c = {{"_id", id}, {"title", title}, {"count", 1}};
  if (parent) c["parent"] = {{"$id", *parent}};
  return c;
}

// The base override is an environment variable of the whole process, so two of these alive at once
// would overwrite each other's address, and the first one destroyed would clear it for both.
class FakeRaindrop {
 public:
  using Hook = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

  // server_ is the last member and so is built after the token, the mutex and the lists that Serve
  // reads. The final 1 makes setenv replace a value that is already there.
  explicit FakeRaindrop(std::string token = "rain-token")
      : token_(std::move(token)), server_([this](const ServerRequest& r) { return Serve(r); }) {
    ::setenv(kRaindropAPIBaseOverride, Base().c_str(), 1);
  }
  // This body runs before the members are destroyed, so the override is gone by the time the
  // server stops. A value set before the constructor ran is not restored.
  ~FakeRaindrop() { ::unsetenv(kRaindropAPIBaseOverride); }

  // The API base the client is pointed at.
  std::string Base() { return server_.URL("/rest/v1"); }

  void SetCollections(std::vector<nlohmann::json> roots, std::vector<nlohmann::json> children) {
    std::lock_guard lock(mu_);
    roots_ = std::move(roots);
    children_ = std::move(children);
  }
  // The bookmark pages, in order; pages past the last are empty.
  void SetPages(std::vector<std::vector<nlohmann::json>> pages) {
    std::lock_guard lock(mu_);
    pages_ = std::move(pages);
  }
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Targets() const { return server_.Targets(); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  // The mutex is held for the whole answer, the hook included. A hook that calls SetPages,
  // SetCollections or SetHook would therefore lock a mutex its own thread already holds. The hook
  // comes before the token check, so it also sees requests with a wrong token.
  ServerResponse Serve(const ServerRequest& r) {
    std::lock_guard lock(mu_);
    if (hook_) {
      if (auto answer = hook_(r)) return *answer;
    }
    if (r.Header("Authorization") != "Bearer " + token_) {
      return Reply(401, "application/json", R"({"result":false,"error":"Unauthorized"})");
    }
    const auto list = [](const std::vector<nlohmann::json>& items) {
      return Reply(200, "application/json", nlohmann::json{{"result", true}, {"items", items}}.dump());
    };
    const std::string path = r.Path();
    if (path == "/rest/v1/collections") return list(roots_);
    if (path == "/rest/v1/collections/childrens") return list(children_);
    if (path == "/rest/v1/raindrops/0") {
      // A request without "page" counts as page 0. With two pages set, page=2 gets a successful
      // answer with an empty list, not a 404.
      const std::size_t page = std::stoul(QueryValue(r.target, "page").value_or("0"));
      return list(page < pages_.size() ? pages_[page] : std::vector<nlohmann::json>{});
    }
    return Reply(404, "application/json", R"({"result":false,"error":"not found"})");
  }

  std::string token_;
  std::mutex mu_;
  std::vector<nlohmann::json> roots_, children_;
  std::vector<std::vector<nlohmann::json>> pages_;
  Hook hook_;
  // Keep this member last: it is destroyed first, while everything Serve uses still exists.
  platform::http::testing::Server server_;
};

}  // namespace vesko::cmd::raindropfake

#endif  // VESKO_CMD_IMPORT_SERVICE_RAINDROP_FAKE_TEST_H_
