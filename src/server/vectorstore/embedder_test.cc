/*
 * Runs the embedder over real HTTP against a scripted service in the same process and checks both
 * what was sent and what came back. The service computes its default vectors with BagOfWords, and
 * the tests call the same function on the expected text, so a vector shows which text was embedded
 * and at which position. Tests prepare the service first (scripted answers, a rule, a hold), then
 * build an Embedder from Settings and read the recorded requests afterwards. Cancellation and
 * concurrency tests use that record and the service's in-flight count to learn when a request has
 * really arrived.
 */
#include "server/vectorstore/embedder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "logging/log.h"
#include "platform/http/testing/server.h"
#include "server/vectorstore/tokenizer.h"

namespace vesko::server::vectorstore {
namespace {

using json = nlohmann::json;
using platform::http::testing::ClosedPort;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Both the size the fake service answers with and the size Settings asks for, so the embedder's
// size check passes unless a test changes one of the two.
constexpr int kDims = 16;

// The deterministic vector of a text: a hashed bag of its lower-cased words,
// normalised.
std::vector<float> BagOfWords(const std::string& text, int dims) {
  std::vector<float> v(static_cast<std::size_t>(dims), 0.0f);
  // Without this return the modulo below would divide by zero.
  if (dims == 0) return v;
  for (std::string_view tok : tokenize(text)) {
    std::string lower(tok);
    // The cast to unsigned char matters for bytes above 127: std::tolower is undefined for
    // negative values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // std::hash need only be stable within one run of the program, which is enough here because
    // service and test share a process. Word order is lost and two words may land in one slot, so
    // equal vectors are strong evidence of equal texts but no proof.
    v[std::hash<std::string>{}(lower) % static_cast<std::size_t>(dims)] += 1;
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  // A text without tokens keeps its all-zero vector; dividing by its norm would give NaN.
  if (norm > 0) {
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  }
  return v;
}

// Builds one data item per input, in input order, which is what lets the tests compare vectors by
// position.
json VectorsAnswer(const std::vector<std::string>& inputs, int dims) {
  json data = json::array();
  for (const auto& in : inputs) data.push_back({{"object", "embedding"}, {"embedding", BagOfWords(in, dims)}});
  return {{"object", "list"}, {"data", data}, {"model", "m"}};
}

// The inputs of a request: one for a string, all for an array.
std::vector<std::string> Inputs(const ServerRequest& r) {
  const json body = json::parse(r.body);
  if (body["input"].is_string()) return {body["input"].get<std::string>()};
  return body["input"].get<std::vector<std::string>>();
}

// The two counts are written only when positive, so 0 means the field is absent from the JSON and
// not that a zero is sent.
std::string ContextErrorBody(std::string_view type, std::string_view message, int prompt = 0, int ctx = 0) {
  json e = {{"message", message}, {"type", type}};
  if (prompt > 0) e["n_prompt_tokens"] = prompt;
  if (ctx > 0) e["n_ctx"] = ctx;
  return json{{"error", e}}.dump();
}

// A fake embeddings service on 127.0.0.1: scripted answers first, then
// deterministic vectors for every input; a rule may answer instead; it
// records every request and how many were in flight at once.
class FakeService {
 public:
  using Rule = std::function<std::optional<ServerResponse>(const std::vector<std::string>& inputs)>;

  // The handler captures this and may run for several requests at once, so what Handle touches is
  // either atomic or used under mu_.
  FakeService() : server_([this](const ServerRequest& r) { return Handle(r); }) {}
  // A held request is answered at once when the test ends.
  ~FakeService() { Release(); }

  std::string URL() const { return server_.URL("/v1/embeddings"); }
  // Each scripted answer serves exactly one request, in the order added, and goes before the rule.
  // Once they are used up, requests get the rule's answer or vectors, so a test that scripts too
  // few answers sees a success.
  void Script(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back(Reply(status, "application/json", std::move(body)));
  }
  // A rule returns nullopt to let the normal vectors through. It is called with mu_ held, so it
  // must not call Script, SetRule or Release on the same service: the mutex is not recursive and
  // the call would deadlock.
  void SetRule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  void SetDims(int dims) { dims_ = dims; }
  // Each request waits this long (or until Release) before it is answered.
  void SetHold(std::chrono::milliseconds hold) { hold_ = hold; }
  // Each request waits until this many are in flight (at most a minute,
  // which only bounds a failing test).
  void SetGather(int n) { gather_ = n; }
  // This is one-way: released_ is not set back, so later requests pass the gather and the hold at
  // once as well.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  // The number of inputs per request in the order recorded; a single string input counts as 1,
  // just like an array of one.
  std::vector<std::size_t> BatchSizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : Requests()) out.push_back(Inputs(r).size());
    return out;
  }
  int MaxInFlight() const { return maxInFlight_.load(); }
  // The release comes first so that no handler is still sitting in a hold of 30 or 60 seconds
  // while the server stops.
  void Stop() {
    Release();
    server_.Stop();
  }

 private:
  // Counts the request in, waits as configured, picks an answer and counts it out. The answer is
  // picked after the waits, so the script is used up in the order in which requests leave them.
  ServerResponse Handle(const ServerRequest& r) {
    const int now = ++inFlight_;
    int seen = maxInFlight_.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // either when this count is stored or when another thread has already stored one at least as
    // large.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // The count was raised before taking the lock and waiters test it under the lock. A waiter
    // therefore either sees the new count or is already asleep when the notification comes, and no
    // wake-up is lost.
    std::unique_lock lock(mu_);
    cv_.notify_all();
    if (gather_ > 0) cv_.wait_for(lock, 60s, [&] { return inFlight_.load() >= gather_ || released_; });
    // The hold starts only after the gathering is complete. It keeps this request counted for a
    // while longer, which gives the other waiters time to wake and still see the full count.
    if (hold_.count() > 0) cv_.wait_for(lock, hold_, [&] { return released_; });
    ServerResponse resp;
    if (!script_.empty()) {
      resp = script_.front();
      script_.pop_front();
    } else {
      const auto inputs = Inputs(r);
      std::optional<ServerResponse> ruled;
      if (rule_) ruled = rule_(inputs);
      resp = ruled ? *ruled : Reply(200, "application/json", VectorsAnswer(inputs, dims_).dump());
    }
    lock.unlock();
    // The request is counted out before its answer is returned, so a request the client sends in
    // reaction to that answer cannot overlap this one in the count and push the maximum too high.
    --inFlight_;
    return resp;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServerResponse> script_;
  Rule rule_;
  bool released_ = false;
  std::atomic<int> dims_{kDims};
  // This and gather_ are plain fields which their setters write without mu_, so they have to be
  // set before the first request is sent. dims_ is atomic and has no such limit.
  std::chrono::milliseconds hold_{0};
  int gather_ = 0;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  Server server_;  // last: stopped before the state it uses goes away
};

// What is not set here keeps the configuration's defaults, and several tests depend on them:
// groups of 8 inputs, a budget of 486 tokens and the "query: " prefix. Changing those defaults
// changes the numbers expected below.
config::SemanticSearch Settings(const std::string& endpoint) {
  config::SemanticSearch s;
  s.enable = true;
  s.embedding_endpoint = endpoint;
  s.embedding_model = "test-model";
  s.dimensions = kDims;
  return s;
}

// EXPECT is used because the ASSERT macros of GoogleTest need a function that returns void.
std::unique_ptr<Embedder> Make(const config::SemanticSearch& s) {
  auto e = Embedder::New(s);
  EXPECT_TRUE(e.has_value()) << e.error().text();
  return std::move(e).value();
}

// The number in each text makes the texts distinct, so a swapped or repeated one shows up when the
// sent list is compared.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("text number " + std::to_string(i));
  return out;
}

// Keeps fractions of a millisecond, so the lower bounds in the timing tests are not affected by
// rounding down.
double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// --- budgets and settings ---

TEST(EmbedderTest, BudgetWithHeadroom) {
  // The share kept free is rounded up: 5% of 512 is 25.6, so 26 go and 486 stay; 5% of 21 is 1.05,
  // so 2 go and 19 stay, the same as for 20. For 1, 0 and negative lengths the result is lifted to
  // 1.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{512, 486}, {20, 19}, {21, 19}, {2, 1},
                                                         {1, 1},     {0, 1},   {-4, 1}, {8192, 7782}};
  for (const auto& [length, want] : cases) {
    EXPECT_EQ(internal::contextLengthWithHeadroom(length), want) << length;
  }
  auto s = Settings("http://127.0.0.1:1/");
  s.max_context_length = 512;
  EXPECT_EQ(Make(s)->maxContextLength(), 486);
}

TEST(EmbedderTest, CanonicalHeaderKeys) {
  EXPECT_EQ(internal::canonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(internal::canonicalHeaderKey("AUTHORIZATION"), "Authorization");
  // A space is not allowed in a header token, so the name comes back unchanged and not even its
  // first letter is raised.
  EXPECT_EQ(internal::canonicalHeaderKey("bad key"), "bad key");
}

// --- requests ---

TEST(EmbedderTest, QueryIsOnePrefixedString) {
  FakeService svc;
  auto e = Make(Settings(svc.URL()));
  auto v = e->EmbedQuery({}, "apples");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, BagOfWords("query: apples", kDims));
  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/embeddings");
  const json body = json::parse(reqs[0].body);
  // Comparing parsed JSON ignores the order of the keys, so this checks that exactly these three
  // fields are present; the next check looks at the raw bytes to see that model comes before
  // input.
  EXPECT_EQ(body, json::parse(R"({"model":"test-model","input":"query: apples","dimensions":16})"));
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"model":"test-model","input":"query: apples")")) << reqs[0].body;
}

TEST(EmbedderTest, HeadersInOrderAndConfiguredOnesOverride) {
  FakeService svc;
  auto s = Settings(svc.URL());
  s.api_key = "k1";
  // The names are given in lower case but expected in canonical form, and after the built-in
  // fields in the order configured.
  s.headers = {{"x-api-key", "abc"}, {"x-tenant", "t"}};
  auto e = Make(s);
  ASSERT_TRUE(e->Embed({}, "hello").has_value());

  // The key k1 is still set, so this shows a configured header replacing the one made from the
  // key, even though its name is spelled in another case.
  s.headers = {{"authorization", "Token other"}};
  auto overridden = Make(s);
  ASSERT_TRUE(overridden->Embed({}, "hello").has_value());

  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> names;
  // Only the fields the embedder is responsible for are collected; whatever the HTTP layer adds on
  // its own would otherwise upset the exact list.
  for (const auto& [k, v] : reqs[0].headers) {
    if (k == "Content-Type" || k == "Authorization" || k.starts_with("X-")) names.push_back(k + "=" + v);
  }
  EXPECT_THAT(names, ElementsAre("Content-Type=application/json", "Authorization=Bearer k1", "X-Api-Key=abc",
                                 "X-Tenant=t"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Token other");
  int authorizations = 0;
  // Counting without regard to case catches a second Authorization field under any spelling, which
  // the lookup by name above might not reveal.
  for (const auto& [k, v] : reqs[1].headers) authorizations += EqualFoldASCII(k, "Authorization");
  EXPECT_EQ(authorizations, 1);
}

TEST(EmbedderTest, NoKeyNoAuthorization) {
  FakeService svc;
  ASSERT_TRUE(Make(Settings(svc.URL()))->Embed({}, "x").has_value());
  EXPECT_EQ(svc.Requests().at(0).Header("Authorization"), "");
}

TEST(EmbedderTest, ZeroDimensionsIsNotSentAndAnySizePasses) {
  FakeService svc;
  // The service's 3 differs from the usual 16, so the calls can succeed only if a setting of 0
  // turns the size check off, for one text and for a batch.
  svc.SetDims(3);
  auto s = Settings(svc.URL());
  s.dimensions = 0;
  auto e = Make(s);
  auto v = e->Embed({}, "alpha beta");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->size(), 3u);
  auto batch = e->EmbedBatch({}, {"a", "b"});
  ASSERT_TRUE(batch.has_value());
  EXPECT_FALSE(json::parse(svc.Requests().at(0).body).contains("dimensions"));
}

TEST(EmbedderTest, BatchesInOrder) {
  FakeService svc;
  auto e = Make(Settings(svc.URL()));
  // With groups of at most 8, twenty texts go out as 8, 8 and 4. The test checks the vectors and
  // the flattened list of sent inputs, so both the joining of the answers and the order of sending
  // are covered.
  const auto texts = Numbered(20);
  auto vectors = e->EmbedBatch({}, texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().text();
  ASSERT_EQ(vectors->size(), 20u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*vectors)[i], BagOfWords(texts[i], kDims)) << i;
  EXPECT_THAT(svc.BatchSizes(), ElementsAre(8u, 8u, 4u));
  std::vector<std::string> sent;
  for (const auto& r : svc.Requests()) {
    for (auto& in : Inputs(r)) sent.push_back(in);
  }
  EXPECT_EQ(sent, texts);
}

TEST(EmbedderTest, AnswerChecks) {
  // In each case the service answers 200, so the failure comes from reading the body. In the batch
  // case the first vector has the right 16 values and the second only one, which is why the error
  // names index 1.
  struct Case {
    std::string name;
    std::string answer;
    bool batch;
    std::string want;
  } cases[] = {
      {"empty data", R"({"data":[]})", false, "embedding response contained no data"},
      {"no data", R"({"object":"list"})", false, "embedding response contained no data"},
      {"empty vector", R"({"data":[{"embedding":[]}]})", false, "embedding response contained no data"},
      {"wrong size", R"({"data":[{"embedding":[0.5,0.5]}]})", false,
       "embedding dimension mismatch: expected 16, got 2; set semantic_search.dimensions to the output size "
       "supported by the embedding model and restart Vesko before reindexing"},
      {"wrong size in batch",
       json{{"data", {{{"embedding", std::vector<float>(16, 0.25f)}}, {{"embedding", {1.0}}}}}}.dump(), true,
       "embedding at index 1: embedding dimension mismatch: expected 16, got 1; set semantic_search.dimensions to "
       "the output size supported by the embedding model and restart Vesko before reindexing"},
      {"not json", "<html>", false, "decode embedding response: "},
      {"not numbers", R"({"data":[{"embedding":["x"]}]})", false,
       "decode embedding response: embedding holds a value that is not a number"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.Script(200, c.answer);
    auto e = Make(Settings(svc.URL()));
    Error err("none");
    if (c.batch) {
      auto r = e->EmbedBatch({}, {"a", "b"});
      ASSERT_FALSE(r.has_value()) << c.name;
      err = r.error();
    } else {
      auto r = e->Embed({}, "a");
      ASSERT_FALSE(r.has_value()) << c.name;
      err = r.error();
    }
    // An expected text ending in ": " is only a prefix, because what follows is the JSON parser's
    // own message.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.text().starts_with(c.want)) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
    if (c.name.starts_with("wrong size")) {
      // In the batch case the mismatch sits behind the "embedding at index 1" wrapping, so this
      // also checks that the search goes through the error chain.
      const auto found = FindDimensionMismatch(err);
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(found->Expected, 16);
      EXPECT_EQ(found->Got, c.batch ? 1 : 2);
    } else {
      EXPECT_FALSE(FindDimensionMismatch(err).has_value()) << c.name;
    }
    EXPECT_EQ(svc.Requests().size(), 1u) << c.name << ": not retried";
  }
}

TEST(EmbedderTest, CountMismatch) {
  FakeService svc;
  // Removes the last vector from an otherwise good answer, so four inputs get three vectors.
  svc.SetRule([](const std::vector<std::string>& inputs) -> std::optional<ServerResponse> {
    auto answer = VectorsAnswer(inputs, kDims);
    answer["data"].erase(answer["data"].size() - 1);
    return Reply(200, "application/json", answer.dump());
  });
  DocumentContext doc;
  doc.Title = "T";
  // Three paragraphs of 300 tokens: three content chunks after the card.
  std::string text;
  // Two paragraphs make 600 tokens, more than the budget of 486, so no two share a chunk. Three
  // chunks and the card are 4 inputs, below the group size of 8, and so they travel in one
  // request.
  for (char p : {'a', 'b', 'c'}) {
    for (int i = 0; i < 300; ++i) text += std::string(i ? " " : "") + p + std::to_string(i);
    text += "\n\n";
  }
  auto small = Make(Settings(svc.URL()));
  auto r = small->ChunkAndEmbed({}, text, doc);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(svc.Requests().size(), 1u);
  ASSERT_EQ(Inputs(svc.Requests()[0]).size(), 4u);
  EXPECT_EQ(r.error().text(), "embedding count mismatch: expected 4, got 3");
}

// --- retries ---

TEST(EmbedderTest, TransientStatusIsRetriedWithBackoff) {
  FakeService svc;
  svc.Script(503, "busy");
  svc.Script(503, "busy");
  auto e = Make(Settings(svc.URL()));
  auto v = e->Embed({}, "hello");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The nominal waits are 250 and then 500 ms; the bounds leave 10 ms for the coarseness of
  // timers. There is no upper bound, since a busy machine may take any time.
  EXPECT_GE(Millis(reqs[1].at - reqs[0].at), 240);
  EXPECT_GE(Millis(reqs[2].at - reqs[1].at), 490);
}

TEST(EmbedderTest, PersistentFailureEndsAfterThreeAttempts) {
  FakeService svc;
  // Exactly three failures are scripted: a fourth attempt would be answered with vectors, and the
  // call would succeed.
  for (int i = 0; i < 3; ++i) svc.Script(503, "service unavailable");
  auto v = Make(Settings(svc.URL()))->Embed({}, "hello");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "embedding endpoint returned 503: service unavailable");
  EXPECT_EQ(svc.Requests().size(), 3u);
}

TEST(EmbedderTest, PermanentStatusIsNotRetried) {
  // The 400 belongs here because its body "no" is not JSON and so cannot be taken for a
  // context-window error.
  for (int status : {401, 404, 400, 422}) {
    FakeService svc;
    svc.Script(status, "no");
    auto v = Make(Settings(svc.URL()))->Embed({}, "hello");
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), "embedding endpoint returned " + std::to_string(status) + ": no");
    EXPECT_EQ(svc.Requests().size(), 1u) << status;
  }
}

TEST(EmbedderTest, TimeOutIsNotRetried) {
  FakeService svc;
  svc.SetHold(30s);  // released by Stop; far past the limit, however late its timer fires
  auto s = Settings(svc.URL());
  s.embedding_timeout = 1;
  auto v = Make(s)->Embed({}, "slow");
  ASSERT_FALSE(v.has_value());
  // A request time-out carries this prefix, whereas a cancelled call and an expired query limit
  // give the bare context error.
  EXPECT_TRUE(v.error().text().starts_with("embedding request failed: ")) << v.error().text();
  svc.Stop();
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST(EmbedderTest, RefusedConnectionIsRetried) {
  auto e = Make(Settings("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/embeddings"));
  // No service is there to count the attempts, so the time spent in the waits is the evidence that
  // the call was retried.
  const auto start = std::chrono::steady_clock::now();
  auto v = e->Embed({}, "x");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().text().starts_with("embedding request failed: ")) << v.error().text();
  // Three attempts: waits of 250 and 500 ms between them.
  EXPECT_GE(Millis(std::chrono::steady_clock::now() - start), 740);
}

// --- cancellation ---

TEST(EmbedderTest, CancelEndsTheRequest) {
  FakeService svc;
  svc.SetHold(60s);  // released by Stop
  auto e = Make(Settings(svc.URL()));
  CancelSource cancel;
  // Cancelling only after the service has recorded the request makes sure that a request in flight
  // is ended, not one that was never sent.
  std::thread stopper([&] {
    EXPECT_TRUE(vesko::testing::Eventually([&] { return !svc.Requests().empty(); }));
    cancel.Cancel();
  });
  auto v = e->Embed(cancel.token(), "x");
  stopper.join();
  ASSERT_FALSE(v.has_value());
  // The text is bare, without "embedding request failed: ", so callers can tell a cancellation
  // from a failure of the service.
  EXPECT_EQ(v.error().text(), "context canceled");
  EXPECT_TRUE(v.error().Is(ErrCanceled));
  svc.Stop();
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST(EmbedderTest, CancelEndsTheRetryWait) {
  FakeService svc;
  for (int i = 0; i < 3; ++i) svc.Script(503, "busy");
  auto e = Make(Settings(svc.URL()));
  CancelSource cancel;
  std::thread stopper([&] {
    EXPECT_TRUE(vesko::testing::Eventually([&] { return !svc.Requests().empty(); }));
    // Gives the 503 answer time to travel back, so that the cancellation falls into the wait of
    // 250 ms before the second attempt.
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  auto v = e->Embed(cancel.token(), "x");
  stopper.join();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "context canceled");
  // Cancelled in the first wait (250 ms); a busy machine may hold the
  // canceller back into the second.
  EXPECT_LE(svc.Requests().size(), 2u);
}

TEST(EmbedderTest, CancelEndsTheWaitForASlot) {
  FakeService svc;
  svc.SetHold(60s);  // released below
  auto s = Settings(svc.URL());
  // With a single document slot, the held first request keeps the pool empty, and the second call
  // has to wait in it.
  s.max_embedding_concurrency = 1;
  auto e = Make(s);
  std::thread holder([&] { (void)e->Embed({}, "first"); });
  // The second call must not start before the first has the slot, or it could take the slot itself
  // and be held as a request.
  EXPECT_TRUE(vesko::testing::Eventually([&] { return !svc.Requests().empty(); }));

  CancelSource cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  auto v = e->EmbedBatch(cancel.token(), {"second"});
  stopper.join();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "context canceled");
  // Still one: the second call gave up in the pool and sent nothing.
  EXPECT_EQ(svc.Requests().size(), 1u);
  // Since a release is lasting, the first request ends now and the third one below is not held
  // either.
  svc.Release();
  holder.join();
  // The slot came back: the next request goes through.
  EXPECT_TRUE(e->Embed({}, "third").has_value());
}

TEST(EmbedderTest, QueryTimeLimit) {
  FakeService svc;
  svc.SetHold(30s);  // released by Stop; far past the limit, however late its timer fires
  auto s = Settings(svc.URL());
  s.query_embedding_timeout = 1;
  auto v = Make(s)->EmbedQuery({}, "slow");
  ASSERT_FALSE(v.has_value());
  // The query limit covers the whole call and shows up as the context's deadline, unlike the
  // time-out of a single request, which is reported as a failed request.
  EXPECT_EQ(v.error().text(), "context deadline exceeded");
  svc.Stop();
  EXPECT_EQ(svc.Requests().size(), 1u);
}

// --- concurrency ---

TEST(EmbedderTest, SlotPoolsLimitRequestsInFlight) {
  // The field want is both the number of requests to gather and the maximum expected. The last row
  // has 1 document slot and 3 query slots: all three queries run together, which shows that the
  // pools do not share slots.
  struct Case {
    std::int64_t documents, queries;
    bool query;
    int callers, want;
  } cases[] = {
      {2, 1, false, 4, 2},
      {0, 1, false, 4, 4},  // no document limit
      {2, 1, true, 3, 1},
      {2, 0, true, 3, 1},  // the query pool has at least one slot
      {1, 3, true, 3, 3},
  };
  for (const auto& c : cases) {
    FakeService svc;
    // Gathering proves that the limit is reached: requests stay until want of them are in flight.
    // The hold after it proves that it is not passed, as it gives surplus callers 100 ms to
    // appear.
    svc.SetGather(c.want);
    svc.SetHold(100ms);
    auto s = Settings(svc.URL());
    s.max_embedding_concurrency = c.documents;
    s.max_query_embedding_concurrency = c.queries;
    // Waiting for a slot counts towards the query limit. With one slot, three queries of 100 ms
    // each run one after another, so the last needs at least 300 ms and the limit must be well
    // above that.
    s.query_embedding_timeout = 20;
    auto e = Make(s);
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < c.callers; ++i) {
      // The index is captured by value because the loop changes it while threads start; the rest
      // may be captured by reference because all threads are joined before this scope ends.
      callers.emplace_back([&, i] {
        const auto r = c.query ? e->EmbedQuery({}, "q" + std::to_string(i)) : e->Embed({}, "d" + std::to_string(i));
        ok += r.has_value();
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), c.callers);
    EXPECT_EQ(svc.MaxInFlight(), c.want) << c.documents << " " << c.queries << " " << c.query;
  }
}

// --- context window ---

TEST(EmbedderTest, ContextErrorDetails) {
  const std::string batchMessage =
      "Input (700 tokens) is too large to process. Increase the physical batch size (current batch size: 512)";
  // A type or message about the context length counts only with status 400: the same body with 500
  // gives nothing. The batch-size message counts with 400 and 500, and its numbers, 700 and 512,
  // are read from the text. A message with 0 tokens is not accepted, nor is an error that is a
  // string and not an object.
  struct Case {
    int status;
    std::string body;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  } cases[] = {
      {400, ContextErrorBody("context_length_exceeded", "too long", 700, 512), {{700, 512}}},
      {400, ContextErrorBody("exceed_context_size_error", ""), {{0, 0}}},
      {400, ContextErrorBody("invalid_request_error", "This model's maximum context length was exceeded"), {{0, 0}}},
      {400, ContextErrorBody("", "the input is too long for the context window", 9, 0), {{9, 0}}},
      {400, ContextErrorBody("server_error", batchMessage), {{700, 512}}},
      {500, ContextErrorBody("server_error", batchMessage), {{700, 512}}},
      {500, ContextErrorBody("context_length_exceeded", "too long", 700, 512), std::nullopt},
      {400, ContextErrorBody("invalid_request_error", "bad model"), std::nullopt},
      {400, R"({"error":"context length exceeded"})", std::nullopt},
      {400, "not json", std::nullopt},
      {413, ContextErrorBody("context_length_exceeded", ""), std::nullopt},
      {400, ContextErrorBody("server_error", "input (0 tokens) is too large to process. increase the physical batch "
                                             "size (current batch size: 512)"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = internal::embeddingContextErrorDetails(internal::embeddingStatusError(c.status, c.body));
    // This must be an ASSERT, since the lines below read both optionals once got is known to hold
    // a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.status << " " << c.body;
    if (got) {
      EXPECT_EQ(got->promptTokens, c.want->first) << c.body;
      EXPECT_EQ(got->contextLength, c.want->second) << c.body;
    }
  }
  // An error with no HTTP status behind it is never a context error, while one wrapped in another
  // error is still recognised.
  EXPECT_FALSE(internal::embeddingContextErrorDetails(Error("embedding request failed: x")).has_value());
  EXPECT_TRUE(internal::embeddingContextErrorDetails(
                  Error::Wrap("outer", internal::embeddingStatusError(400, ContextErrorBody("context_length_exceeded",
                                                                                              ""))))
                  .has_value());
}

TEST(EmbedderTest, ReducedBudget) {
  std::string words;  // 480 one-letter words: an estimate of 480
  for (int i = 0; i < 480; ++i) words += i ? " a" : "a";
  ASSERT_EQ(estimateEmbeddingTokens(words), 480);
  // The longest text decides, so "short" has no influence on the results.
  const std::vector<std::string> texts = {"short", words};
  const Error numbers = internal::embeddingStatusError(400, ContextErrorBody("context_length_exceeded", "", 700, 512));
  const Error bare = internal::embeddingStatusError(400, ContextErrorBody("context_length_exceeded", ""));
  // 512 * 480 * 9 / (P * 10) = 500 for P = 442.
  const Error high = internal::embeddingStatusError(400, ContextErrorBody("context_length_exceeded", "", 442, 512));

  // With both counts known the budget is scaled: 512 * 480 * 9 / (700 * 10) is 315.97, cut to 315.
  EXPECT_EQ(internal::reducedEmbeddingContextLength(numbers, texts, 486), 315);
  // Without counts a quarter is taken off: three quarters of 486 is 364.5, cut to 364.
  EXPECT_EQ(internal::reducedEmbeddingContextLength(bare, texts, 486), 364);
  // The scaled value of 500 would be no reduction at all, so the result is held to nine tenths of
  // the old budget: 437.4, cut to 437. This guarantees that each new round is really smaller.
  EXPECT_EQ(internal::reducedEmbeddingContextLength(high, texts, 486), 437);
  EXPECT_EQ(internal::reducedEmbeddingContextLength(bare, texts, 2), 1);
  // There is no budget below 1, and the empty result is what ends the shrinking.
  EXPECT_EQ(internal::reducedEmbeddingContextLength(bare, texts, 1), std::nullopt);
  EXPECT_EQ(internal::reducedEmbeddingContextLength(internal::embeddingStatusError(503, "x"), texts, 486),
            std::nullopt);
}

TEST(EmbedderTest, ContextErrorSplitsTheGroup) {
  FakeService svc;
  svc.SetRule([](const std::vector<std::string>& inputs) -> std::optional<ServerResponse> {
    for (const auto& in : inputs) {
      if (in.find("LONG") != std::string::npos) {
        return Reply(400, "application/json", ContextErrorBody("context_length_exceeded", "too long"));
      }
    }
    return std::nullopt;
  });
  auto e = Make(Settings(svc.URL()));
  auto texts = Numbered(8);
  // The untouched texts pass as one group of 8, which accounts for the first entry in the list of
  // sizes below.
  auto ok = e->EmbedBatch({}, texts);
  ASSERT_TRUE(ok.has_value());
  texts[5] = "LONG";
  auto v = e->EmbedBatch({}, texts);
  ASSERT_FALSE(v.has_value());
  // The error of the lone input that cannot be split further is returned. Texts 6 and 7 are not
  // sent again in smaller groups, because the first final failure ends the call.
  EXPECT_TRUE(internal::embeddingContextErrorDetails(v.error()).has_value());
  // 8 fails; 4 (0-3) pass; 4 (4-7) fails; 2 (4-5) fails; 1 (4) passes; 1 (5) fails.
  EXPECT_THAT(svc.BatchSizes(), ElementsAre(8u, 8u, 4u, 4u, 2u, 1u, 1u));
}

TEST(EmbedderTest, ChunkAndEmbedShrinksTheBudget) {
  FakeService svc;
  std::mutex mu;
  std::vector<std::int64_t> largest;  // largest estimate of each request
  svc.SetRule([&](const std::vector<std::string>& inputs) -> std::optional<ServerResponse> {
    std::int64_t big = 0;
    for (const auto& in : inputs) big = std::max(big, estimateEmbeddingTokens(in));
    std::lock_guard lock(mu);
    largest.push_back(big);
    // The error carries no counts, so each round takes a quarter off the budget.
    if (big > 200) return Reply(400, "application/json", ContextErrorBody("context_length_exceeded", "too long"));
    return std::nullopt;
  });
  auto e = Make(Settings(svc.URL()));
  DocumentContext doc;
  doc.Title = "Long read";
  std::string text;
  for (int i = 0; i < 120; ++i) text += "Sentence number " + std::to_string(i) + " has a few words in it. ";
  auto chunks = e->ChunkAndEmbed({}, text, doc);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().text();
  ASSERT_GT(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].Index, 0);
  EXPECT_EQ((*chunks)[0].Text, "title: Long read");
  // The last round sent the card and every content chunk again.
  const auto reqs = svc.Requests();
  std::vector<std::string> lastRound;
  // The final round may span several requests, as a group holds at most 8 inputs. Walking
  // backwards and inserting each request in front collects its inputs in their original order; if
  // the sizes never meet, the ASSERT after the loop reports it.
  for (std::size_t i = reqs.size(); i-- > 0;) {
    auto in = Inputs(reqs[i]);
    lastRound.insert(lastRound.begin(), in.begin(), in.end());
    if (lastRound.size() == chunks->size()) break;
  }
  ASSERT_EQ(lastRound.size(), chunks->size());
  EXPECT_EQ(lastRound[0], "document:\ntitle: Long read");
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    EXPECT_EQ((*chunks)[i].Index, static_cast<std::int64_t>(i));
    // The sent text is the header lines followed by the stored text, and the vector belongs to the
    // longer, sent form.
    EXPECT_TRUE(lastRound[i].ends_with((*chunks)[i].Text));
    EXPECT_EQ((*chunks)[i].Embedding, BagOfWords(lastRound[i], kDims));
    EXPECT_LE(estimateEmbeddingTokens(lastRound[i]), 200);
  }
  // Budgets 486 -> 364 -> 273 -> 204 -> ...: the first request of each round
  // is the whole document and fails while an input is over 200.
  EXPECT_GT(largest.front(), 200);
}

TEST(EmbedderTest, ChunkAndEmbedRebuildsWithTheSmallerBudget) {
  // A document of 478 one-letter words and no metadata is one input,
  // "content:\n" and the text, estimated at 480 tokens. The service refuses
  // it once; the next round chunks for the new budget, so its first input
  // is exactly that many tokens.
  std::string text;
  // The words give 478 tokens, and "content" and ":" add two, which makes the 480 used in the
  // calculation of the reduced budget.
  for (int i = 0; i < 478; ++i) text += i ? " a" : "a";
  struct Case {
    int prompt, ctx;
    std::int64_t want;
  } cases[] = {{700, 512, 315}, {0, 0, 364}, {442, 512, 437}};
  for (const auto& c : cases) {
    FakeService svc;
    // One refusal is enough: the document is a single input, so the group cannot be halved and the
    // error leads straight to a new round of chunking.
    svc.Script(400, ContextErrorBody("context_length_exceeded", "too long", c.prompt, c.ctx));
    auto chunks = Make(Settings(svc.URL()))->ChunkAndEmbed({}, text, {});
    ASSERT_TRUE(chunks.has_value()) << chunks.error().text();
    const auto reqs = svc.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto first = Inputs(reqs[0]);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(estimateEmbeddingTokens(first[0]), 480);
    const auto second = Inputs(reqs[1]);
    // For a budget of 315 the first input holds two header tokens and 313 words, and the remaining
    // 165 words fit into a second one.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(estimateEmbeddingTokens(second[0]), c.want) << c.prompt;
    EXPECT_EQ(chunks->size(), 2u);
  }
}

TEST(EmbedderTest, OverflowAtBudgetOneReturnsTheServiceError) {
  FakeService svc;
  const std::string body = ContextErrorBody("context_length_exceeded", "always too long");
  svc.SetRule([&](const std::vector<std::string>&) -> std::optional<ServerResponse> {
    return Reply(400, "application/json", body);
  });
  DocumentContext doc;
  doc.Title = "T";
  auto r = Make(Settings(svc.URL()))->ChunkAndEmbed({}, "word", doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "embedding endpoint returned 400: " + body);
  // The budget falls from 486 by a quarter each round until it reaches 1, and each round sends at
  // least one request. Only then does the service's own error come back, with its text unchanged.
  EXPECT_GT(svc.Requests().size(), 5u);
}

TEST(EmbedderTest, BatchSizeMessageIsRecognisedOn500AndNotRetried) {
  FakeService svc;
  const std::string body = ContextErrorBody(
      "server_error",
      "input (700 tokens) is too large to process. increase the physical batch size (current batch size: 512)");
  // Only one answer is scripted, so a retry would be given vectors and the call would succeed.
  svc.Script(500, body);
  auto v = Make(Settings(svc.URL()))->Embed({}, "x");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(svc.Requests().size(), 1u);
}

// --- document inputs ---

TEST(EmbedderTest, FieldLines) {
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::string longWord(100, 'x');
  // Label and colon cost one token each. With budget 7, "title: one two" takes 4 and "type: a" the
  // other 3; with budget 6 only 2 are left for the second line, enough for its label but no value,
  // so the line is dropped. Long words are limited by bytes: the results agree with 8 per token,
  // 40 bytes for budget 5. With budget 3 the line has 23 bytes, since another two-byte letter
  // would pass 24 and letters are not split.
  struct Case {
    Fields fields;
    std::int64_t budget;
    std::string want;
  } cases[] = {
      {{{"title", "T"}}, 0, ""},
      {{{"title", "  My \n\t Title  "}, {"type", ""}, {"language", "en"}}, 100, "title: My Title\nlanguage: en"},
      {{{"title", "a b c d e f g h"}, {"type", "web"}}, 5, "title: a b c"},
      {{{"title", "a b c d e f g h"}, {"type", "web page"}}, 7, "title: a b c d e"},
      {{{"title", "one two"}, {"type", "a b c d e f"}}, 7, "title: one two\ntype: a"},
      {{{"title", "one two"}, {"type", "a b c d e f"}}, 6, "title: one two"},
      {{{"title", "one two"}, {"type", "web"}}, 5, "title: one two"},
      {{{"title", longWord}}, 5, "title: " + std::string(33, 'x')},
      {{{"title", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}, 3,
       "title: \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {{{"title", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}, 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::formatEmbeddingFields(c.fields, c.budget), c.want) << c.budget << " " << c.want;
  }
}

TEST(EmbedderTest, DocumentCardAndContentHeaders) {
  FakeService svc;
  auto s = Settings(svc.URL());
  // The prefix goes in front of the card and of each content input, but it is not part of the
  // stored texts.
  s.document_prefix = "passage: ";
  auto e = Make(s);
  DocumentContext doc;
  doc.Title = "My  Title\n";
  doc.URL = "https://example.org/a";
  doc.Type = "web";
  doc.Language = "en";
  doc.Author = "Ann";
  doc.Description = "About things";
  doc.Keywords = "a, b";
  auto chunks = e->ChunkAndEmbed({}, "Hello world.", doc);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().text();
  // The lines follow the embedder's own order, with the URL last, and the double space and newline
  // of the title are cleaned away. The content input repeats only title and language.
  const std::string card =
      "title: My Title\ntype: web\nlanguage: en\nauthor: Ann\ndescription: About things\nkeywords: a, b\n"
      "url: https://example.org/a";
  ASSERT_EQ(svc.Requests().size(), 1u);
  EXPECT_THAT(Inputs(svc.Requests()[0]),
              ElementsAre("passage: document:\n" + card, "passage: title: My Title\nlanguage: en\ncontent:\nHello world."));
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].Index, 0);
  EXPECT_EQ((*chunks)[0].Text, card);
  EXPECT_EQ((*chunks)[0].Embedding, BagOfWords("passage: document:\n" + card, kDims));
  EXPECT_EQ((*chunks)[1].Index, 1);
  EXPECT_EQ((*chunks)[1].Text, "Hello world.");
}

TEST(EmbedderTest, DocumentWithoutMetadataHasNoCard) {
  FakeService svc;
  auto e = Make(Settings(svc.URL()));
  auto chunks = e->ChunkAndEmbed({}, "Just the text.", {});
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].Index, 0);
  EXPECT_EQ((*chunks)[0].Text, "Just the text.");
  EXPECT_THAT(Inputs(svc.Requests().at(0)), ElementsAre("content:\nJust the text."));

  // White space alone counts as an empty document: the call succeeds with no chunks, and the
  // request count below stays at 1 because nothing is sent.
  auto none = e->ChunkAndEmbed({}, "  \n ", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST(EmbedderTest, LongFieldsAreCutToTheBudget) {
  FakeService svc;
  auto s = Settings(svc.URL());
  s.max_context_length = 40;  // budget 38
  auto e = Make(s);
  DocumentContext doc;
  // Sixty words are far more than fit. The card has 36 tokens for its lines, so the title line
  // keeps its label, the colon and 34 words, and the language line finds no room.
  for (int i = 0; i < 60; ++i) doc.Title += "w" + std::to_string(i) + " ";
  doc.Language = "en";
  auto chunks = e->ChunkAndEmbed({}, "Body.", doc);
  ASSERT_TRUE(chunks.has_value());
  for (const auto& in : Inputs(svc.Requests().at(0))) EXPECT_LE(estimateEmbeddingTokens(in), 38) << in;
  // The card's lines get the budget minus the header ("document", ":"): 36.
  EXPECT_EQ(countTokens((*chunks)[0].Text), 36);
  EXPECT_EQ(svc.Requests().size(), 1u);
}

// --- the API key ---

TEST(EmbedderTest, APIKeyNeverShows) {
  const std::string key = "sk-very-secret-key-123";
  FakeService svc;
  // A service that echoes the credentials it got, twice.
  svc.SetRule([&](const std::vector<std::string>&) -> std::optional<ServerResponse> {
    // Repeating the key twice checks that every occurrence is replaced, not just the first. A 401
    // is not retried, so each call ends with this answer.
    return Reply(401, "text/plain", "bad credentials: Bearer " + key + " (" + key + ")");
  });
  auto s = Settings(svc.URL());
  s.api_key = key;

  vesko::testing::TempDir dir;
  const auto logPath = (dir / "stderr.log").string();
  // Redirecting descriptor 2 itself catches output however it is written to standard error; the
  // duplicate is kept to put the old target back.
  const int saved = ::dup(2);
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before the redirection, so a failure here leaves the test with standard error still in
  // place.
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  const logging::Level level = logging::GlobalLevel();
  // The most detailed level lets through messages that would normally be filtered out.
  logging::SetGlobalLevel(logging::Level::kTrace);

  std::vector<std::string> errors;
  {
    auto e = Make(s);
    auto v = e->Embed({}, "x");
    // Errors are only collected here. An ASSERT that failed at this point would leave the function
    // with standard error still redirected and the log level changed.
    if (!v) errors.push_back(v.error().text());
    auto c = e->ChunkAndEmbed({}, "text", {});
    if (!c) errors.push_back(c.error().text());
    // The copy keeps the key but points to a closed port, so the error of a failed connection is
    // examined as well as that of a refused login.
    auto refused = s;
    refused.embedding_endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/" + "v1";
    auto r = Make(refused)->EmbedQuery({}, "q");
    if (!r) errors.push_back(r.error().text());
  }

  logging::SetGlobalLevel(level);
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);

  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "embedding endpoint returned 401: bad credentials: Bearer [REDACTED] ([REDACTED])");
  for (const auto& text : errors) EXPECT_THAT(text, Not(HasSubstr(key)));
  std::string logged;
  if (FILE* f = std::fopen(logPath.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) logged.append(buf, n);
    std::fclose(f);
  }
  EXPECT_THAT(logged, Not(HasSubstr(key)));
  // Shows that the key really was sent, so its absence from the errors and the log is not due to a
  // request made without it.
  EXPECT_EQ(svc.Requests().at(0).Header("Authorization"), "Bearer " + key);
}

}  // namespace
}  // namespace vesko::server::vectorstore
