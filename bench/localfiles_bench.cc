// Indexing a directory tree of real local files (a copy of text, HTML and
// PDF files from /usr/share/doc) from an empty data directory, and the
// re-scan of the unchanged tree. Each benchmark runs its pass once and
// reports files/s and the size of its index on disk.
//
//   ./build/release/bench/localfiles_bench            # 3000 files
//   VESKO_LOCALFILES_BENCH_FILES=10000 ./build/release/bench/localfiles_bench
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"


namespace {

namespace fs = std::filesystem;
using vesko::server::indexer::Indexer;

// The copied tree, made once for every benchmark of the run.
struct localFilesCorpus {
  vesko::testing::TempDir tmp;
  fs::path root;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

localFilesCorpus& corpus() {
  static localFilesCorpus* c = [] {
    auto* out = new localFilesCorpus();
    out->root = out->tmp.path() / "tree";
    std::int64_t want = 3000;
    if (const char* env = std::getenv("VESKO_LOCALFILES_BENCH_FILES")) want = std::max(1L, std::atol(env));
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string ext = it->path().extension().string();
      if (ext != ".txt" && ext != ".html" && ext != ".htm" && ext != ".pdf") continue;
      const auto size = it->file_size(ec);
      if (ec || size == 0 || size > (1u << 20)) continue;
      found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    if (static_cast<std::int64_t>(found.size()) > want) found.resize(static_cast<std::size_t>(want));
    for (const fs::path& p : found) {
      const fs::path to = out->root / p.lexically_relative("/usr/share/doc");
      fs::create_directories(to.parent_path(), ec);
      if (fs::copy_file(p, to, fs::copy_options::overwrite_existing, ec)) {
        ++out->files;
        out->bytes += static_cast<std::int64_t>(fs::file_size(to, ec));
      }
    }
    return out;
  }();
  return *c;
}

std::int64_t diskUsage(const fs::path& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<std::int64_t>(it->file_size(ec));
  }
  return total;
}

vesko::config::Config ourConfig(const fs::path& data) {
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = data.string();
  vesko::config::Directory d;
  d.path = corpus().root.string();
  cfg.indexer.directories = {d};
  return cfg;
}

// One pass of ours: open, index every file, close (which persists).
bool ourPass(const vesko::config::Config& cfg) {
  auto ix = Indexer::New(cfg);
  if (!ix) return false;
  (*ix)->IndexAll(cfg.indexer.directories);
  (*ix)->Close();
  return true;
}

void report(benchmark::State& state, const fs::path& index_dir) {
  state.counters["files"] = static_cast<double>(corpus().files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(corpus().files), benchmark::Counter::kIsRate);
  state.counters["index_MB"] = static_cast<double>(diskUsage(index_dir)) / 1e6;
  state.counters["tree_MB"] = static_cast<double>(corpus().bytes) / 1e6;
}

void BM_LocalFilesOursFirstPass(benchmark::State& state) {
  vesko::logging::SetGlobalLevel(vesko::logging::Level::kError);
  vesko::testing::TempDir data;
  const auto cfg = ourConfig(data.path());
  for (auto _ : state) {
    if (!ourPass(cfg)) state.SkipWithError("open indexer");
  }
  report(state, data.path());
}

void BM_LocalFilesOursRescan(benchmark::State& state) {
  vesko::logging::SetGlobalLevel(vesko::logging::Level::kError);
  vesko::testing::TempDir data;
  const auto cfg = ourConfig(data.path());
  if (!ourPass(cfg)) state.SkipWithError("open indexer");
  for (auto _ : state) {
    if (!ourPass(cfg)) state.SkipWithError("open indexer");
  }
  report(state, data.path());
}

BENCHMARK(BM_LocalFilesOursFirstPass)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalFilesOursRescan)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
