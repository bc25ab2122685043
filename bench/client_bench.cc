// Batched document submission to a loopback sink: 10,000 documents of 20 KB
// each, with the sink accepting every batch or refusing large ones as too
// large so that batches are halved.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/client.h"
#include "platform/http/testing/server.h"

namespace {

using vesko::client::Client;
using vesko::client::Document;
namespace testing = vesko::platform::http::testing;

constexpr int kDocuments = 10000;
// One submission carries 10000 times 20480 bytes, about 195 MiB of HTML before JSON escaping.
constexpr std::size_t kDocumentBytes = 20 * 1024;

std::vector<Document> MakeDocuments() {
  std::string html;
  html.reserve(kDocumentBytes);
  while (html.size() < kDocumentBytes) html += "<p class=\"x\">Some text of a page, with \"quotes\" and a\ttab.</p>\n";
  // The loop overshoots by part of a line; the cut makes every document exactly kDocumentBytes
  // long, which the byte rate in Run relies on.
  html.resize(kDocumentBytes);
  std::vector<Document> docs(kDocuments);
  for (int i = 0; i < kDocuments; ++i) {
    docs[i].URL = "https://example.org/page/" + std::to_string(i);
    docs[i].Title = "Page " + std::to_string(i);
    docs[i].HTML = html;
  }
  return docs;
}

std::size_t CountOps(const std::string& body) {
  // Counts operations without parsing. Quotes inside the HTML are escaped in JSON, so page text
  // cannot match. The client must write "op" as the first key, without spaces.
  constexpr std::string_view kOp = "{\"op\":\"add\"";
  std::size_t n = 0;
  for (std::size_t at = body.find(kOp); at != std::string::npos; at = body.find(kOp, at + 1)) ++n;
  return n;
}

// Accepts batches of at most `max_ops` operations; refuses larger ones with 413.
void Run(benchmark::State& state, std::size_t max_ops) {
  // Atomic because the handler can run on the sink's threads while this function runs on the
  // benchmark's.
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> body_bytes{0};
  testing::Server sink([&](const testing::ServerRequest& r) {
    // Answered before the counters, so configuration requests do not enter the figures.
    if (r.Path() == "/api/config") return testing::Reply(200, "application/json", "{}");
    // Counted before the size check, so refused attempts are included. A batch of 40 against a
    // limit of 25 costs three requests, one refused and two of 20, and sends each document twice.
    ++requests;
    body_bytes += static_cast<std::int64_t>(r.body.size());
    const std::size_t n = CountOps(r.body);
    if (n > max_ops) {
      return testing::Reply(413, "application/json", R"({"error":"request body too large","limit_bytes":1048576})");
    }
    std::string out = "{\"results\":[";
    // The reply carries one result per operation, which is what the outcome count below adds up.
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "{\"status\":201}" : ",{\"status\":201}";
    out += "]}";
    return testing::Reply(200, "application/json", out);
  });
  Client client = Client::New(sink.URL("/"));
  std::vector<Document> docs = MakeDocuments();
  std::int64_t outcomes = 0;
  for (auto _ : state) {
    auto out = client.AddDocumentsJSON(docs);
    if (out.error) {
      state.SkipWithError(out.error->text().c_str());
      break;
    }
    outcomes += static_cast<std::int64_t>(out.results.size());
  }
  const double docs_sent = static_cast<double>(outcomes);
  state.counters["requests_per_run"] =
      benchmark::Counter(static_cast<double>(requests.load()) / static_cast<double>(state.iterations()));
  state.counters["body_bytes_per_doc"] = benchmark::Counter(static_cast<double>(body_bytes.load()) / docs_sent);
  state.counters["docs_per_s"] = benchmark::Counter(docs_sent, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(docs_sent * kDocumentBytes));
}

// The cast gives the largest std::size_t, so no batch is ever refused.
void BM_AddDocumentsJSON(benchmark::State& state) { Run(state, static_cast<std::size_t>(-1)); }
void BM_AddDocumentsJSONHalving(benchmark::State& state) { Run(state, 25); }

BENCHMARK(BM_AddDocumentsJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddDocumentsJSONHalving)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
