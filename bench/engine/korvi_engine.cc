// The project's engine: documents mapped with the indexer's field layout
// (title and text with the "en" analyzer, stored, with term vectors and doc
// values; url and domain as single terms; numeric dates) and indexed by the
// segmented engine in batches on the calling thread.
//
// On disk (the default) the engine keeps its index in the directory: every
// batch returns once it is durable, merges run in the engine's background;
// commit closes the engine and opens it again, and searches go to the opened
// index ("korvi") and, after a forced merge, to the merged one
// ("korvi-merged"). In memory, commit writes the engine's segments as one
// segment file and searches go to that file ("korvi") and to the engine's
// in-memory snapshot ("korvi-mem").
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/mapping/mapping.h"
#include "korvi/mapping/value.h"
#include "korvi/search/collector/topn.h"
#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/phrase_searcher.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/search/sort/sort.h"
#include "korvi_index_api/batch.h"
#include "korvi_index_api/context.h"
#include "server/indexer/mapping.h"

namespace engine_bench {
namespace {

namespace fs = std::filesystem;
namespace km = korvi::mapping;
namespace ks = korvi::search;

constexpr std::string_view kTextAnalyzer = "en";
constexpr std::string_view kSearchField = "text";

vesko::Status SyncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesko::Fail(fmt::format("open {} to sync it failed", path.string()));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return vesko::Fail(fmt::format("sync {} failed", path.string()));
  return vesko::Ok();
}

class KorviEngine final : public Engine {
 public:
  explicit KorviEngine(const KorviOptions& options) : options_(options) {}
  ~KorviEngine() override { Close(); }

  std::string Name() const override { return "korvi"; }

  vesko::Status Create(const fs::path& dir) override {
    VESKO_RETURN_IF_ERROR(vesko::server::indexer::RegisterEngineComponents());
    // The mapping of the indexer's English index.
    mapping_ = vesko::server::indexer::createMapping(kTextAnalyzer, false);
    VESKO_RETURN_IF_ERROR(mapping_->Validate());
    analyzer_ = mapping_->AnalyzerNamed(kTextAnalyzer);
    if (!analyzer_) return vesko::Fail(fmt::format("no analyzer {}", kTextAnalyzer));
    dir_ = dir;
    VESKO_RETURN_IF_ERROR(OpenEngine());
    batch_ = std::make_unique<korvi::Batch>();
    return vesko::Ok();
  }

  vesko::Status Add(const Page& page, std::size_t number) override {
    auto doc = std::make_shared<korvi::document::Document>(fmt::format("{}", number));
    std::vector<std::pair<std::string, km::Value>> members;
    members.reserve(5);
    members.emplace_back("title", km::Value::Text(page.title));
    members.emplace_back("text", km::Value::Text(page.text));
    members.emplace_back("url", km::Value::Text(page.url));
    members.emplace_back("domain", km::Value::Text("localhost"));
    members.emplace_back("updated", km::Value::Float(static_cast<double>(page.updated)));
    VESKO_RETURN_IF_ERROR(mapping_->MapDocument(*doc, km::Value::Map(std::move(members))));
    batch_->Update(std::move(doc));
    if (++pending_ >= options_.batch_size) return Flush();
    return vesko::Ok();
  }

  vesko::Status Commit() override {
    VESKO_RETURN_IF_ERROR(Flush());
    if (options_.on_disk) {
      // Every batch is durable once Batch returned; closing stops the
      // background work, and the index is searched as a later start finds it.
      VESKO_RETURN_IF_ERROR(engine_->Close());
      engine_.reset();
      VESKO_RETURN_IF_ERROR(OpenEngine());
      VESKO_ASSIGN_OR_RETURN(primary_reader_, engine_->Reader());
      segments_ = SegmentCount();
      primary_docs_ = segment_docs_;
      reader_ = primary_reader_.get();
      return vesko::Ok();
    }
    brenix::SnapshotRef root(engine_->CurrentSnapshot());
    if (!root) return vesko::Fail("the engine has no snapshot");
    std::vector<brenix::SegmentPtr> segments;
    std::vector<const segment::Bitmap*> deleted;
    for (const auto& ss : root->Segments()) {
      segments.push_back(ss->Segment());
      deleted.push_back(ss->Deleted());
    }
    segments_ = segments.size();
    const fs::path file = dir_ / "000000000001.dru";
    auto plugin = brenix::DefaultSegmentPlugin();
    if (!plugin) return vesko::Fail("no segment format registered");
    VESKO_ASSIGN_OR_RETURN(auto merged, plugin->Merge(segments, deleted, file.string(), vesko::CancelToken(), nullptr));
    (void)merged;
    VESKO_RETURN_IF_ERROR(SyncFile(file));
    VESKO_ASSIGN_OR_RETURN(brenix::SegmentPtr seg, plugin->Open(file.string()));
    auto snap = std::make_shared<brenix::IndexSnapshot>(nullptr, "bench");
    snap->AppendSegment(std::make_shared<brenix::SegmentSnapshot>(1, std::move(seg), nullptr, "bench", nullptr), 0);
    snap->AddRef();
    primary_reader_ = std::make_unique<brenix::SnapshotReader>(std::move(snap));
    reader_ = primary_reader_.get();
    return vesko::Ok();
  }

  std::uint64_t DiskBytes() const override { return DirectoryBytes(dir_); }

  vesko::Result<QueryResult> Search(const Query& query) override {
    std::vector<std::string> terms;
    for (const auto& w : query.words) {
      for (auto& t : analyzer_->Analyze(w)) terms.push_back(std::move(t.Term));
    }
    if (terms.empty()) return QueryResult{};
    const korvi::SearchContext& ctx = context_;
    const ks::SearcherOptions opts;
    std::unique_ptr<ks::Searcher> searcher;
    if (query.cls == QueryClass::kPhrase2 && terms.size() > 1) {
      VESKO_ASSIGN_OR_RETURN(searcher,
                             ks::searcher::NewPhraseSearcher(&ctx, *reader_, terms, 0, false, kSearchField, 1.0, opts));
    } else if (terms.size() == 1) {
      VESKO_ASSIGN_OR_RETURN(searcher, ks::searcher::NewTermSearcher(&ctx, *reader_, terms[0], kSearchField, 1.0, opts));
    } else {
      std::vector<std::unique_ptr<ks::Searcher>> children;
      for (const auto& t : terms) {
        VESKO_ASSIGN_OR_RETURN(auto s, ks::searcher::NewTermSearcher(&ctx, *reader_, t, kSearchField, 1.0, opts));
        children.push_back(std::move(s));
      }
      VESKO_ASSIGN_OR_RETURN(searcher, ks::searcher::NewConjunctionSearcher(&ctx, *reader_, std::move(children), opts));
    }
    static const std::vector<std::string> kByScore{"-_score"};
    ks::collector::TopNCollector collector(10, 0, ks::ParseSortOrderStrings(kByScore));
    auto status = collector.Collect(ctx, *searcher, *reader_);
    auto closed = searcher->Close();
    VESKO_RETURN_IF_ERROR(status);
    VESKO_RETURN_IF_ERROR(closed);
    return QueryResult{collector.Total(), collector.Results().size()};
  }

  std::vector<std::string> ExtraSearchModes() const override {
    return {options_.on_disk ? "korvi-merged" : "korvi-mem"};
  }

  vesko::Status UseSearchMode(std::size_t mode) override {
    if (mode == 0) {
      reader_ = primary_reader_.get();
      return vesko::Ok();
    }
    if (!second_reader_) {
      if (options_.on_disk) {
        VESKO_RETURN_IF_ERROR(engine_->ForceMerge(vesko::CancelToken(), nullptr));
        merged_segments_ = SegmentCount();
      }
      VESKO_ASSIGN_OR_RETURN(second_reader_, engine_->Reader());
    }
    reader_ = second_reader_.get();
    return vesko::Ok();
  }

  void Close() override {
    reader_ = nullptr;
    for (auto* r : {&primary_reader_, &second_reader_}) {
      if (*r) {
        (void)(*r)->Close();
        r->reset();
      }
    }
    if (engine_) {
      (void)engine_->Close();
      engine_.reset();
    }
  }

  std::string Note() const override {
    const std::string layout =
        "korvi: indexer mapping (title+text \"en\" stored with term vectors and doc values, _all, url/domain "
        "keywords, numeric date)";
    if (options_.on_disk) {
      return fmt::format(
          "{}; on disk with the indexer's engine options, batches of {} docs, each durable when Batch returns, "
          "background merges; searched after "
          "close and reopen ({} segments: {} docs); korvi-merged: after a forced merge ({} segments)",
          layout, options_.batch_size, segments_, primary_docs_, merged_segments_);
    }
    return fmt::format(
        "{}; in memory, batches of {} docs ({} segments) written as one segment file on commit; korvi searches "
        "the mmapped file, korvi-mem the engine's in-memory snapshot",
        layout, options_.batch_size, segments_);
  }

 private:
  vesko::Status OpenEngine() {
    // No analysis queue: documents are analysed on the batch's thread, so
    // indexing stays on one thread like the other engines'.
    const std::string path = options_.on_disk ? (dir_ / "index").string() : std::string();
    // The persister and merge-plan options the indexer opens its indexes
    // with: small segments are merged as if they were 20 MiB files.
    nlohmann::json config{
        {"path", path},
        {"brenixPersisterOptions", {{"NumPersisterWorkers", 4}, {"MaxSizeInMemoryMergePerWorker", 41'943'040}}},
        {"brenixMergePlanOptions", {{"FloorSegmentFileSize", 20'971'520}, {"SegmentsPerMergeTask", 10}}},
    };
    VESKO_ASSIGN_OR_RETURN(engine_, brenix::Brenix::New("", std::move(config), nullptr));
    return engine_->Open();
  }

  std::size_t SegmentCount() {
    brenix::SnapshotRef root(engine_->CurrentSnapshot());
    if (!root) return 0;
    // The documents per segment: how the background merges left them
    // weighs on the searches over the unmerged index.
    segment_docs_.clear();
    for (const auto& ss : root->Segments()) {
      segment_docs_ += fmt::format("{}{}", segment_docs_.empty() ? "" : "+", ss->Segment()->Count());
    }
    return root->Segments().size();
  }

  vesko::Status Flush() {
    if (pending_ == 0) return vesko::Ok();
    auto status = engine_->Batch(*batch_);
    batch_ = std::make_unique<korvi::Batch>();
    pending_ = 0;
    return status;
  }

  KorviOptions options_;
  fs::path dir_;
  std::shared_ptr<km::IndexMappingImpl> mapping_;
  std::shared_ptr<const korvi::analysis::Analyzer> analyzer_;
  std::unique_ptr<brenix::Brenix> engine_;
  std::unique_ptr<korvi::Batch> batch_;
  std::size_t pending_ = 0;
  std::size_t segments_ = 0;
  std::size_t merged_segments_ = 0;
  std::string segment_docs_;
  std::string primary_docs_;
  std::unique_ptr<korvi::IndexReader> primary_reader_;
  std::unique_ptr<korvi::IndexReader> second_reader_;
  korvi::IndexReader* reader_ = nullptr;
  korvi::SearchContext context_;
};

}  // namespace

std::unique_ptr<Engine> NewKorviEngine(const KorviOptions& options) { return std::make_unique<KorviEngine>(options); }

}  // namespace engine_bench
