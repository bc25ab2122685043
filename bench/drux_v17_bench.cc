// Building and persisting version-17 segments from analysed documents: real
// English prose (Debian's HTML documentation, markup stripped) analysed with
// the "standard" analyzer, in batches of 1, 100 and 10,000 documents.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "drux/v17/segment_base.h"
#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/registry/registry.h"
#include "korvi_index_api/document.h"

namespace {

using korvi::FieldIndexingOptions;

std::string StripTags(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') {
        in_tag = false;
        out.push_back(' ');
      }
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// About 4 MB of text in pieces of 1 KiB.
std::vector<std::string> Texts() {
  std::vector<std::string> v;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".html") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::size_t total = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text = StripTags(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    for (std::size_t off = 0; off < text.size() && total < (4u << 20); off += 1024) {
      v.push_back(text.substr(off, 1024));
      total += v.back().size();
    }
    if (total >= (4u << 20)) break;
  }
  if (v.empty()) v.push_back(std::string(1024, 'x'));
  return v;
}

class BenchField final : public korvi::Field {
 public:
  BenchField(std::string name, std::string value, FieldIndexingOptions options, korvi::TokenFrequencies* tfs,
             std::int64_t length)
      : name_(std::move(name)), value_(std::move(value)), options_(options), tfs_(tfs), length_(length) {}
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return length_; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return value_.size(); }
  FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return value_; }

 private:
  std::string name_, value_;
  FieldIndexingOptions options_;
  korvi::TokenFrequencies* tfs_;
  std::int64_t length_;
};

class BenchDoc final : public korvi::Document {
 public:
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  std::string_view ID() const override { return fields_[0]->Value(); }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  void VisitFields(korvi::FieldVisitor visitor) override {
    for (auto& f : fields_) visitor(*f);
  }
  std::vector<std::unique_ptr<BenchField>> fields_;
  std::uint64_t bytes = 0;
};

struct Corpus {
  std::vector<korvi::TokenFrequencies> id_tfs;
  std::vector<korvi::TokenFrequencies> body_tfs;
  std::vector<std::unique_ptr<BenchDoc>> docs;
};

const Corpus& TheCorpus() {
  static const Corpus* corpus = [] {
    (void)korvi::analysis::RegisterTokenizers();
    (void)korvi::analysis::RegisterTokenFilters();
    (void)korvi::analysis::RegisterStopWordLists();
    (void)korvi::analysis::RegisterAnalyzers();
    auto* c = new Corpus;
    korvi::registry::Cache cache;
    auto analyzer = cache.AnalyzerNamed("standard");
    const auto texts = Texts();
    constexpr std::size_t kDocs = 10000;
    c->id_tfs.reserve(kDocs);
    c->body_tfs.reserve(kDocs);
    const FieldIndexingOptions body_opts(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                         FieldIndexingOptions::kIncludeTermVectors);
    for (std::size_t i = 0; i < kDocs; ++i) {
      const std::string& text = texts[i % texts.size()];
      const std::string id = "doc-" + std::to_string(i);
      auto& idf = c->id_tfs.emplace_back();
      idf.Insert(id).first->SetFrequency(1);
      std::int64_t len = 0;
      if (analyzer) {
        auto stream = (*analyzer)->Analyze(text);
        len = static_cast<std::int64_t>(stream.size());
        c->body_tfs.push_back(korvi::analysis::TokenFrequency(stream, {}, body_opts));
      } else {
        c->body_tfs.emplace_back();
      }
      auto d = std::make_unique<BenchDoc>();
      d->fields_.push_back(std::make_unique<BenchField>(
          "_id", id, FieldIndexingOptions(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField),
          &idf, 1));
      d->fields_.push_back(std::make_unique<BenchField>("body", text, body_opts, &c->body_tfs.back(), len));
      d->bytes = id.size() + text.size();
      c->docs.push_back(std::move(d));
    }
    return c;
  }();
  return *corpus;
}

void BM_BuildAndPersist(benchmark::State& state) {
  const auto& corpus = TheCorpus();
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::vector<korvi::Document*> docs;
  std::uint64_t batch_bytes = 0;
  for (std::size_t i = 0; i < batch; ++i) {
    docs.push_back(corpus.docs[i].get());
    batch_bytes += corpus.docs[i]->bytes;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("drux-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto seg = drux::v17::NewUsing(docs, nullptr);
    if (!seg) {
      state.SkipWithError(seg.error().text().c_str());
      break;
    }
    const std::string path = dir + "/seg-" + std::to_string(n++);
    if (auto st = seg->first->Persist(path); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(batch_bytes) * n);
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(batch) * static_cast<double>(n),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BuildAndPersist)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
