// A fake embeddings service on 127.0.0.1 for the semantic-search tests of
// the indexer: deterministic bag-of-words vectors for every input, a switch
// that makes it fail, and a hold that keeps requests waiting until released.
#ifndef VESKO_SERVER_INDEXER_FAKE_EMBEDDINGS_TEST_H_
#define VESKO_SERVER_INDEXER_FAKE_EMBEDDINGS_TEST_H_

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/http/testing/server.h"

namespace vesko::server::indexer::testenv {

class FakeEmbeddings {
 public:
  explicit FakeEmbeddings(int dims = 8)
      : dims_(dims), server_([this](const platform::http::testing::ServerRequest& r) { return Handle(r); }) {}
  ~FakeEmbeddings() { Stop(); }

  std::string URL() const { return server_.URL("/v1/embeddings"); }
  // Requests received so far (also those still waiting).
  int Received() const { return received_.load(); }
  int InFlight() const { return inFlight_.load(); }
  // Answer every request with `status` (0: answer normally).
  void FailWith(int status) { failStatus_ = status; }
  // Answer vectors of this many values.
  void SetDims(int dims) { dims_ = dims; }
  // Keep requests waiting until Release (at most a minute, so that a busy
  // machine between Hold and Release does not let one through early).
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void Stop() {
    Release();
    server_.Stop();
  }

  // The settings of a semantic search that uses this service.
  config::SemanticSearch Settings() const {
    config::SemanticSearch s;
    s.enable = true;
    s.embedding_endpoint = URL();
    s.embedding_model = "test-model";
    s.dimensions = dims_;
    s.query_prefix.clear();
    s.similarity_threshold = 0.01;
    return s;
  }

  // The vector of one text: its lower-cased words hashed into the values,
  // normalised.
  static std::vector<float> Vector(const std::string& text, int dims) {
    std::vector<float> v(static_cast<std::size_t>(dims), 0.0f);
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      v[std::hash<std::string>{}(word) % v.size()] += 1;
      word.clear();
    };
    for (char c : text) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      } else {
        flush();
      }
    }
    flush();
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    if (norm > 0) {
      for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    } else {
      v[0] = 1;
    }
    return v;
  }

 private:
  platform::http::testing::ServerResponse Handle(const platform::http::testing::ServerRequest& r) {
    ++received_;
    ++inFlight_;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
    }
    --inFlight_;
    if (const int status = failStatus_.load(); status != 0) {
      return platform::http::testing::Reply(status, "application/json", R"({"error":"service unavailable"})");
    }
    const auto body = nlohmann::json::parse(r.body);
    std::vector<std::string> inputs;
    if (body["input"].is_string()) {
      inputs.push_back(body["input"].get<std::string>());
    } else {
      inputs = body["input"].get<std::vector<std::string>>();
    }
    nlohmann::json data = nlohmann::json::array();
    for (const auto& in : inputs) data.push_back({{"object", "embedding"}, {"embedding", Vector(in, dims_.load())}});
    return platform::http::testing::Reply(200, "application/json",
                                          nlohmann::json{{"object", "list"}, {"data", data}}.dump());
  }

  std::atomic<int> dims_;
  std::atomic<int> received_{0};
  std::atomic<int> inFlight_{0};
  std::atomic<int> failStatus_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  platform::http::testing::Server server_;  // last: stopped before the state it uses goes away
};

}  // namespace vesko::server::indexer::testenv

#endif  // VESKO_SERVER_INDEXER_FAKE_EMBEDDINGS_TEST_H_
