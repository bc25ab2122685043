// Listing output: 100,000 search-result records written as one JSON array,
// as JSON lines and as CSV, into a sink that only counts bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/record/record.h"

namespace {

namespace rec = vesko::platform::record;

// Times rec::Writer turning one prepared set of records into text in three formats, all through
// WriteRecords. The records are built before the loop, so only writing and closing are measured.
// Each iteration gets a fresh counting sink that stores nothing, and the byte count of the last
// iteration, multiplied by the iterations, becomes the throughput figure.
class CountingBuf : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
  // No put area is ever set, so single characters put into the stream arrive here one by one.
  // Returning the character signals success; returning eof would make the stream fail.
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
};

constexpr int kRecords = 100000;

std::vector<rec::Record> SearchResults() {
  std::vector<rec::Record> out;
  out.reserve(kRecords);
  const vesko::TimePoint base(std::chrono::seconds(1709802301));
  for (int i = 0; i < kRecords; ++i) {
    const std::string n = std::to_string(i);
    // For i = 100 the domain is docs3.example.org (100 % 97), the language en (100 % 3 is 1) and
    // the second tag ref-9 (100 % 13). The title holds quotes, commas and markup so that the
    // writers have characters to escape or quote.
    out.push_back({
        {"added", base + std::chrono::seconds(i)},
        {"domain", "docs" + std::to_string(i % 97) + ".example.org"},
        {"language", i % 3 == 0 ? "de" : "en"},
        {"score", 0.5 + i * 1e-6},
        {"tags", rec::Value::List{"reading", "ref-" + std::to_string(i % 13)}},
        {"title", "Result " + n + ": a <title>, with \"quotes\" & commas"},
        {"url", "https://docs" + std::to_string(i % 97) + ".example.org/page/" + n + "?q=a&b=c"},
    });
  }
  return out;
}

void WriteRecords(benchmark::State& state, rec::Format format) {
  const std::vector<rec::Record> records = SearchResults();
  const std::vector<std::string> columns = {"url", "title", "domain", "language", "score", "added", "tags"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingBuf buf;
    std::ostream out(&buf);
    rec::Writer w(out, format, columns);
    for (const rec::Record& r : records) {
      if (!w.Write(r, [](std::ostream&) { return vesko::Ok(); })) state.SkipWithError("write failed");
    }
    if (!w.Close()) state.SkipWithError("close failed");
    // Read after Close, so whatever closing writes is counted too.
    bytes = buf.bytes;
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RecordsJSON(benchmark::State& state) { WriteRecords(state, rec::Format::kJSON); }
void BM_RecordsJSONLines(benchmark::State& state) { WriteRecords(state, rec::Format::kJSONL); }
void BM_RecordsCSV(benchmark::State& state) { WriteRecords(state, rec::Format::kCSV); }

BENCHMARK(BM_RecordsJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsJSONLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsCSV)->Unit(benchmark::kMillisecond);

}  // namespace
