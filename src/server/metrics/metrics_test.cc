/*
 * Tests the metric set through its public calls, with a fake gauge source and temporary
 * directories in place of the indexer and its data. The scrape tests change the source or the
 * files and then look for exact lines in the body that Handle returns. Others cover a failed size,
 * a set without a source, sets that are stopped or cancelled, and how dirSize counts symbolic
 * links. Each set hangs on a CancelSource made by its test, so that cancelling the parent can be
 * tried as well as Stop.
 */
#include "server/metrics/metrics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"

namespace vesko::server::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class FakeSource : public GaugeSource {
 public:
  // A plain string without a lock: tests change it only between calls, on the thread that also
  // triggers the refresh.
  std::string dir;
  std::atomic<std::uint64_t> total{0};
  std::string DataDir() override { return dir; }
  std::uint64_t Total() override { return total.load(); }
};

// Runs promtool on `text`; returns its exit status, or -1 when promtool is
// not installed.
int Promtool(const std::string& text, std::string& output) {
  if (::access("/usr/bin/promtool", X_OK) != 0) return -1;
  vesko::testing::TempDir dir;
  const auto file = dir.Write("scrape.txt", text);
  // Both output streams are joined, so a remark on either one ends up in `output`.
  FILE* p = ::popen(("/usr/bin/promtool check metrics < " + file.string() + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
  // pclose returns the wait status, in which an exit code of 1 reads as 256; the caller only
  // separates negative values from the rest.
  return ::pclose(p);
}

TEST(MetricsTest, ScrapeShowsEveryMetric) {
  vesko::testing::TempDir data;
  data.Write("index/seg1", std::string(100, 'x'));
  data.Write("data/store", std::string(23, 'y'));
  FakeSource source;
  source.dir = data.path().string();
  source.total = 42;
  CancelSource root;
  auto m = Metrics::New(root.token(), &source);
  // The gauges hold the source's values right away.
  EXPECT_EQ(m->IndexDocumentCount.Get(), 42);
  // 100 bytes in index/seg1 and 23 in data/store.
  EXPECT_EQ(m->DatastoreSizeBytes.Get(), 123);

  m->QueriesTotal.Inc("hit");
  m->QueriesTotal.Inc("miss");
  m->QueriesTotal.Inc("error");
  m->SearchDuration.Observe(0.25);
  m->DocumentsIndexedTotal.Inc("web");
  m->DocumentsIndexedTotal.Inc("local");
  m->IndexingDuration.Observe(0.5);

  const Exposition text = m->Handle("text/plain");
  EXPECT_THAT(text.content_type, HasSubstr("version=0.0.4"));
  for (const char* line : {"marvik_queries_total{result=\"hit\"} 1", "marvik_queries_total{result=\"error\"} 1",
                           "marvik_documents_indexed_total{type=\"local\"} 1",
                           "marvik_search_duration_seconds_bucket{le=\"+Inf\"} 1",
                           "marvik_search_duration_seconds_sum 0.25", "marvik_search_duration_seconds_count 1",
                           "marvik_indexing_duration_seconds_count 1", "marvik_datastore_size_bytes 123",
                           "marvik_index_document_count 42", "process_resident_memory_bytes",
                           "# TYPE marvik_search_duration_seconds histogram"}) {
    EXPECT_THAT(text.body, HasSubstr(line));
  }
  // No finer bucket than +Inf may appear, even though 0.25 and 0.5 were observed.
  EXPECT_THAT(text.body, Not(HasSubstr("le=\"0.")));

  std::string output;
  const int rc = Promtool(text.body, output);
  // A negative result means that promtool did not run, and the format check is then skipped.
  if (rc >= 0) {
    // The only remark allowed is promtool's naming lint on the document
    // count gauge, whose name is fixed for existing dashboards.
    std::string rest = output;
    const std::string lint =
        "marvik_index_document_count non-histogram and non-summary metrics should not have \"_count\" suffix\n";
    if (auto pos = rest.find(lint); pos != std::string::npos) rest.erase(pos, lint.size());
    EXPECT_EQ(rest, "") << text.body;
  }

  const Exposition om = m->Handle("application/openmetrics-text; version=1.0.0");
  EXPECT_THAT(om.content_type, HasSubstr("openmetrics"));
  // The header drops "_total" from the family name in this format only.
  EXPECT_THAT(om.body, HasSubstr("# TYPE marvik_queries counter"));
  EXPECT_TRUE(om.body.ends_with("# EOF\n"));
  m->Stop();
  // The second call checks that stopping twice does no harm.
  m->Stop();
}

TEST(MetricsTest, FailedSizeKeepsPreviousValue) {
  vesko::testing::TempDir data;
  data.Write("a", std::string(10, 'x'));
  FakeSource source;
  source.dir = data.path().string();
  CancelSource root;
  auto m = Metrics::New(root.token(), &source);
  EXPECT_EQ(m->DatastoreSizeBytes.Get(), 10);
  // The new path makes the refresh start a tracker on a directory that does not exist. Its size
  // fails, and the gauge must keep the 10 of the earlier refresh.
  source.dir = (data.path() / "missing").string();
  m->refreshGauges();
  EXPECT_EQ(m->DatastoreSizeBytes.Get(), 10);
  if (::geteuid() != 0) {
    // Permission bits do not stop the superuser.
    fs::create_directory(data.path() / "locked");
    ::chmod((data.path() / "locked").c_str(), 0);
    // Mode 0 keeps the subdirectory from being opened, and one unreadable directory must fail the
    // whole walk instead of giving a sum that is too small.
    EXPECT_FALSE(dirSize(data.path().string()).has_value());
    ::chmod((data.path() / "locked").c_str(), 0700);
  }
}

TEST(MetricsTest, NoSourceAndSeparateRegistries) {
  CancelSource root;
  // Without a source a refresh returns at once, so the gauges keep their initial 0.
  auto a = Metrics::New(root.token(), nullptr);
  auto b = Metrics::New(root.token(), nullptr);
  a->QueriesTotal.Inc("hit");
  EXPECT_EQ(a->QueriesTotal.Value("hit"), 1);
  EXPECT_EQ(b->QueriesTotal.Value("hit"), 0);
  // The family's header still appears in b, so the test looks for the label of a value line.
  EXPECT_THAT(b->Handle("").body, Not(HasSubstr("result=\"hit\"")));
  EXPECT_EQ(a->IndexDocumentCount.Get(), 0);
  // Cancelling the parent ends the refreshes of both.
  root.Cancel();
  a->Stop();
  b->Stop();
}

// Linux lists one entry per thread of the process in /proc/self/task, so equal counts before and
// after New show that no thread was left running.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The gauges are read when scraped, not by a task of their own: a scrape
// shows the source's values of that moment, a set starts no thread, and a
// stopped set no longer reads its source.
TEST(MetricsTest, ScrapeRefreshesGaugesWithoutATask) {
  vesko::testing::TempDir data;
  data.Write("index/seg1", std::string(100, 'x'));
  FakeSource source;
  source.dir = data.path().string();
  source.total = 1;
  CancelSource root;
  const std::size_t threads = ThreadCount();
  auto m = Metrics::New(root.token(), &source);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_THAT(m->Handle("").body, HasSubstr("marvik_datastore_size_bytes 100\n"));

  source.total = 5;
  // 100 + 20 = 120 bytes, expected in the very next scrape with no wait in between.
  data.Write("index/seg2", std::string(20, 'y'));
  const std::string body = m->Handle("").body;
  EXPECT_THAT(body, HasSubstr("marvik_index_document_count 5\n"));
  EXPECT_THAT(body, HasSubstr("marvik_datastore_size_bytes 120\n"));

  m->Stop();
  source.total = 9;
  // The source now says 9, but the stopped set still shows the 5 of its last refresh.
  EXPECT_THAT(m->Handle("").body, HasSubstr("marvik_index_document_count 5\n"));
  // Created before the cancel, so its first refresh reads 9; the later 11 must not show, as the
  // parent has ended by then.
  auto other = Metrics::New(root.token(), &source);
  root.Cancel();
  source.total = 11;
  EXPECT_THAT(other->Handle("").body, HasSubstr("marvik_index_document_count 9\n"));
}

TEST(MetricsTest, DirSizeCountsLinksBySelf) {
  vesko::testing::TempDir data;
  data.Write("f", std::string(1000, 'x'));
  fs::create_symlink(data.path() / "f", data.path() / "link");
  struct stat st;
  ASSERT_EQ(::lstat((data.path() / "link").c_str(), &st), 0);
  auto size = dirSize(data.path().string());
  ASSERT_TRUE(size.has_value());
  // The size of a link is the length of the path it holds, which varies with the temporary
  // directory, so it is taken from lstat. Following the link would count the 1000 bytes twice.
  EXPECT_EQ(*size, 1000u + static_cast<std::uint64_t>(st.st_size));
}

}  // namespace
}  // namespace vesko::server::metrics
