// Plain-text extraction speed over the PDFs that Debian documentation
// packages install, in pages per second, next to poppler's pdftotext run on
// the same files in the same run (as a subprocess, so its figure includes
// process start-up and writing its output to /dev/null).
//
// Each iteration opens the document from memory and extracts every page.
// Wall-clock time is used for both so the two are comparable.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/source.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Document {
  std::string name;
  std::shared_ptr<pdf::MemoryReaderAt> bytes;
  std::int64_t size = 0;
  std::int64_t pages = 0;
  std::string plainPath;  // an uncompressed copy for pdftotext
};

std::optional<std::string> Load(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs argv (no shell) with all output discarded; true on exit status 0.
bool RunQuietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the uncompressed copies go; empty until made (or when it cannot be).
fs::path gScratch;

fs::path MakeScratchDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return {};
  std::string tmpl = (tmp / "pdf_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::path(tmpl);
}

std::vector<Document> LoadDocuments() {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    if ((p.ends_with(".pdf") || p.ends_with(".pdf.gz")) && it->is_regular_file(ec)) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Document> out;
  if (!paths.empty()) gScratch = MakeScratchDir();
  for (const std::string& p : paths) {
    auto bytes = Load(p);
    if (!bytes || !bytes->starts_with("%PDF-")) continue;
    Document d;
    d.name = fs::path(p).filename().string();
    if (d.name.ends_with(".gz")) d.name.resize(d.name.size() - 3);
    if (!gScratch.empty()) {
      d.plainPath = (gScratch / d.name).string();
      if (!vesko::WriteFileAtomic(d.plainPath, *bytes)) d.plainPath.clear();
    }
    d.bytes = std::make_shared<pdf::MemoryReaderAt>(std::move(*bytes));
    d.size = d.bytes->size();
    auto r = pdf::Reader::NewReader(d.bytes, d.size);
    if (!r) continue;
    d.pages = (*r)->NumPage();
    out.push_back(std::move(d));
  }
  return out;
}

void BM_PlainText(benchmark::State& state, const Document* d) {
  for (auto _ : state) {
    auto r = pdf::Reader::NewReader(d->bytes, d->size);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::size_t bytes = 0;
    for (std::int64_t i = 1; i <= d->pages; ++i) {
      auto text = (*r)->Page(i).GetPlainText(nullptr);
      if (text) bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(d->pages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Pdftotext(benchmark::State& state, const Document* d, const std::string* program) {
  if (d->plainPath.empty()) {
    state.SkipWithError("no scratch copy of the document");
    return;
  }
  for (auto _ : state) {
    if (!RunQuietly({*program, "-q", "-enc", "UTF-8", d->plainPath, "/dev/null"})) {
      state.SkipWithError("pdftotext failed");
      return;
    }
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(d->pages), benchmark::Counter::kIsIterationInvariantRate);
}

// Registered before main runs; the documents live for the whole program.
const bool kRegistered = [] {
  static const std::vector<Document> docs = LoadDocuments();
  static const std::optional<std::string> pdftotext = FindProgram("pdftotext");
  for (const Document& d : docs) {
    benchmark::RegisterBenchmark(("BM_PlainText/" + d.name).c_str(), BM_PlainText, &d)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    if (pdftotext) {
      benchmark::RegisterBenchmark(("BM_Pdftotext/" + d.name).c_str(), BM_Pdftotext, &d, &*pdftotext)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

// Removes the scratch copies when the program ends.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    if (!gScratch.empty()) fs::remove_all(gScratch, ec);
  }
} kScratchCleanup;

}  // namespace
