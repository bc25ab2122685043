// A scripted Vesko server for the export and import tests: search pages
// served from a script, batch and single additions recorded and answered
// with scripted statuses, and nothing held unless a test says so.
#ifndef VESKO_CMD_IMPORT_FAKE_TEST_H_
#define VESKO_CMD_IMPORT_FAKE_TEST_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cmd/cli_run_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd::importfake {

using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

class FakeServer {
 public:
  FakeServer() : server_([this](const ServerRequest& r) { return Serve(r); }) {}

  std::string URL() const { return server_.URL(""); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

  // Search replies, one per request in order; the last one repeats.
  void SetSearchPages(std::vector<ServerResponse> pages) {
    std::lock_guard lock(mu_);
    pages_ = std::move(pages);
  }
  // Statuses of the next single additions (POST /api/add); 201 afterwards.
  void QueueAddStatuses(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    add_statuses_.insert(add_statuses_.end(), statuses.begin(), statuses.end());
  }
  // URLs the server says it holds.
  void Hold(std::string url) {
    std::lock_guard lock(mu_);
    held_.insert(std::move(url));
  }
  // The documents of the batch requests, and the sizes of the batches.
  std::vector<nlohmann::json> Batched() const {
    std::lock_guard lock(mu_);
    return batched_;
  }
  std::vector<std::size_t> BatchSizes() const {
    std::lock_guard lock(mu_);
    return batch_sizes_;
  }
  // Every POST /api/add body with the status it was answered with.
  struct Add {
    nlohmann::json doc;
    int status = 0;
  };
  std::vector<Add> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  // Waits until `n` single additions were answered (the deadline only
  // bounds a failure).
  bool WaitForAdds(std::size_t n, std::chrono::seconds deadline = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return added_.size() >= n; });
  }

 private:
  ServerResponse Serve(const ServerRequest& r) {
    const std::string path = r.Path();
    if (path == "/api/config") return Reply(200, "application/json", "{}");
    if (r.method == "HEAD" && path == "/api/document") {
      std::lock_guard lock(mu_);
      const std::string url = testcli::QueryUnescape(r.target.substr(r.target.find("url=") + 4));
      return Reply(held_.count(url) != 0 ? 200 : 404, "text/plain", "");
    }
    if (path == "/search") {
      std::lock_guard lock(mu_);
      if (pages_.empty()) return Reply(200, "application/json", R"({"documents":[],"total":0})");
      const std::size_t at = std::min(search_count_++, pages_.size() - 1);
      return pages_[at];
    }
    if (r.method == "POST" && path == "/api/batch") {
      const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      nlohmann::json results = nlohmann::json::array();
      std::lock_guard lock(mu_);
      batch_sizes_.push_back(body["ops"].size());
      for (const nlohmann::json& op : body["ops"]) {
        nlohmann::json doc = op;
        doc.erase("op");
        batched_.push_back(doc);
        results.push_back({{"status", 201}});
      }
      return Reply(200, "application/json", nlohmann::json{{"results", results}}.dump());
    }
    if (r.method == "POST" && path == "/api/add") {
      int status = 201;
      {
        std::lock_guard lock(mu_);
        if (!add_statuses_.empty()) {
          status = add_statuses_.front();
          add_statuses_.pop_front();
        }
        added_.push_back({nlohmann::json::parse(r.body, nullptr, false), status});
      }
      cv_.notify_all();
      return Reply(status, "application/json", status == 201 ? "{}" : R"({"error":"scripted refusal"})");
    }
    return Reply(404, "text/plain", "not here");
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ServerResponse> pages_;
  std::size_t search_count_ = 0;
  std::deque<int> add_statuses_;
  std::set<std::string> held_;
  std::vector<nlohmann::json> batched_;
  std::vector<std::size_t> batch_sizes_;
  std::vector<Add> added_;
  platform::http::testing::Server server_;
};

}  // namespace vesko::cmd::importfake

#endif  // VESKO_CMD_IMPORT_FAKE_TEST_H_
