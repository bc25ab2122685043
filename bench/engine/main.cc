// Indexes one corpus of real web pages with the project's engine and with
// established search libraries, runs the same queries against each and
// prints one table with the engines side by side.
//
//   engine_bench [--engines=korvi,xapian,fts5,fts5-nc,lucene++] [--max-mb=100]
//                [--queries-per-class=60] [--classes=and-3,phrase-2,...] [--runs=5] [--index-runs=3]
//                [--max-docs=N] [--korvi-batch=250] [--korvi-store=disk|memory] [--workdir=DIR]
//                [--cache-dir=DIR] [--keep]
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corpus.h"
#include "engine.h"
#include "queries.h"

namespace engine_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t DirectoryBytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) total += it->file_size(fec);
  }
  return total;
}

namespace {

struct Options {
  std::vector<std::string> engines = {"korvi", "xapian", "fts5", "fts5-nc", "lucene++"};
  std::uint64_t max_mb = 100;
  std::size_t per_class = 60;
  std::vector<std::string> classes;  // empty: every query class
  int runs = 5;
  int index_runs = 3;
  std::size_t max_docs = 0;
  std::size_t korvi_batch = 250;
  bool korvi_on_disk = true;
  fs::path workdir = "engine-bench-work";
  fs::path cache_dir = "engine-bench-cache";
  bool keep = false;
};

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (!a.starts_with(name) || a.size() <= name.size() || a[name.size()] != '=') return std::nullopt;
      return a.substr(name.size() + 1);
    };
    auto number = [](std::string_view v) { return std::strtoull(std::string(v).c_str(), nullptr, 10); };
    if (auto v = value("--engines")) {
      o.engines = Split(*v);
    } else if (auto v = value("--max-mb")) {
      o.max_mb = number(*v);
    } else if (auto v = value("--queries-per-class")) {
      o.per_class = number(*v);
    } else if (auto v = value("--classes")) {
      o.classes = Split(*v);
    } else if (auto v = value("--runs")) {
      o.runs = static_cast<int>(std::max<unsigned long long>(1, number(*v)));
    } else if (auto v = value("--index-runs")) {
      o.index_runs = static_cast<int>(std::max<unsigned long long>(1, number(*v)));
    } else if (auto v = value("--max-docs")) {
      o.max_docs = number(*v);
    } else if (auto v = value("--korvi-batch")) {
      o.korvi_batch = std::max<unsigned long long>(1, number(*v));
    } else if (auto v = value("--korvi-store"); v && (*v == "disk" || *v == "memory")) {
      o.korvi_on_disk = *v == "disk";
    } else if (auto v = value("--workdir")) {
      o.workdir = *v;
    } else if (auto v = value("--cache-dir")) {
      o.cache_dir = *v;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: engine_bench [--engines=korvi,xapian,fts5,fts5-nc,lucene++] [--max-mb=100]\n"
                   "                    [--queries-per-class=60] [--classes=term-common,...,phrase-2]\n"
                   "                    [--runs=5] [--index-runs=3] [--max-docs=N] [--korvi-batch=250]\n"
                   "                    [--korvi-store=disk|memory] [--workdir=DIR] [--cache-dir=DIR] [--keep]\n");
      return std::nullopt;
    }
  }
  return o;
}

std::unique_ptr<Engine> MakeEngine(std::string_view name, const Options& o) {
  if (name == "korvi") return NewKorviEngine(KorviOptions{o.korvi_batch, o.korvi_on_disk});
  if (name == "xapian") return NewXapianEngine();
  if (name == "fts5") return NewFts5Engine(false);
  if (name == "fts5-nc") return NewFts5Engine(true);
  if (name == "lucene++") return NewLuceneEngine();
  return nullptr;
}

struct ClassStats {
  double mean = 0, p50 = 0, p99 = 0;  // microseconds
};

// One column of the table.
struct Column {
  std::string name;
  bool has_index = false;  // false for an extra search mode of the previous index
  double seconds = 0;
  double docs_per_s = 0;
  double mb_per_s = 0;
  double index_mb = 0;
  ClassStats classes[kQueryClasses];
  std::vector<std::uint64_t> totals;  // per query, from the warm-up pass
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The warm-up pass, whose totals are kept.
vesko::Status WarmUp(Engine& engine, const std::vector<Query>& queries, Column& col) {
  col.totals.assign(queries.size(), 0);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto r = engine.Search(queries[i]);
    if (!r) return vesko::FailWrap(fmt::format("{}: query {}", col.name, queries[i].Text()), r.error());
    col.totals[i] = r->total;
  }
  return vesko::Ok();
}

// One timed pass over every query; times[i] gets query i's latency. The
// engine before this one in the turn order has just filled the CPU caches
// with its own data: a few untimed queries first, so that no engine's
// first queries pay for that.
vesko::Status TimeRun(Engine& engine, const std::vector<Query>& queries, const Column& col,
                      std::vector<std::vector<double>>& times) {
  constexpr std::size_t kTurnWarmUp = 5;
  for (std::size_t i = 0; i < std::min(kTurnWarmUp, queries.size()); ++i) {
    auto r = engine.Search(queries[i]);
    if (!r) return vesko::FailWrap(fmt::format("{}: query {}", col.name, queries[i].Text()), r.error());
  }
  times.resize(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto t0 = Clock::now();
    auto r = engine.Search(queries[i]);
    const auto t1 = Clock::now();
    if (!r) return vesko::FailWrap(fmt::format("{}: query {}", col.name, queries[i].Text()), r.error());
    times[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return vesko::Ok();
}

// Per query the median of its runs; per class the mean, p50 and p99 of those.
void Summarize(const std::vector<std::vector<double>>& times, const std::vector<Query>& queries, Column& col) {
  std::vector<double> per_class[kQueryClasses];
  for (std::size_t i = 0; i < queries.size(); ++i) {
    per_class[static_cast<int>(queries[i].cls)].push_back(Percentile(times[i], 0.5));
  }
  for (int c = 0; c < kQueryClasses; ++c) {
    auto& v = per_class[c];
    if (v.empty()) continue;
    double sum = 0;
    for (double x : v) sum += x;
    col.classes[c] = {sum / static_cast<double>(v.size()), Percentile(v, 0.5), Percentile(v, 0.99)};
  }
}

// An engine whose index is built, with its columns: the first for its
// default search mode, then one per extra mode.
struct Built {
  std::unique_ptr<Engine> engine;
  fs::path dir;
  std::uint64_t index_bytes = 0;  // right after the commit
  std::vector<std::size_t> columns;
};

// The processor time of the calling thread: an engine's pass without its
// waits for the disk, which move with what else the machine writes.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Indexes the corpus with a fresh engine of `name` in its own directory and
// returns the seconds it took; `out` gets the engine and its directory.
vesko::Result<double> IndexEngine(std::string_view name, const Options& o, const Corpus& corpus, Built& out,
                                  bool warm_up) {
  auto engine = MakeEngine(name, o);
  if (!engine) return vesko::Fail(fmt::format("unknown engine {}", name));
  const fs::path dir = o.workdir / engine->Name();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return vesko::Fail(fmt::format("create {}: {}", dir.string(), ec.message()));
  std::fprintf(stderr, "%s: indexing %zu pages%s...\n", engine->Name().c_str(), corpus.pages.size(),
               warm_up ? " (warm-up, not timed)" : "");
  // The indexes written just before stay in the page cache, dirty, and the
  // kernel writes them out when it sees fit: during this engine's pass, it
  // would compete with the engine's own writes and syncs. Each engine
  // starts with nothing left to write.
  ::sync();
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = Clock::now();
  VESKO_RETURN_IF_ERROR(engine->Create(dir));
  for (std::size_t i = 0; i < corpus.pages.size(); ++i) {
    VESKO_RETURN_IF_ERROR(engine->Add(corpus.pages[i], i));
  }
  const auto t1 = Clock::now();
  VESKO_RETURN_IF_ERROR(engine->Commit());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double commit = std::chrono::duration<double>(Clock::now() - t1).count();
  const double cpu = ThreadCpuSeconds() - cpu0;
  out.index_bytes = engine->DiskBytes();
  std::fprintf(stderr, "%s: indexed in %.2f s (%.2f s of it in the final commit; %.2f s on this thread's CPU), %.1f MB\n",
               engine->Name().c_str(), seconds, commit, cpu, static_cast<double>(out.index_bytes) / 1e6);
  out.engine = std::move(engine);
  out.dir = dir;
  return seconds;
}

// Indexes the corpus with every engine, `o.index_runs` times in rounds in
// which the engines take turns, as the query runs do: the speed of a shared
// machine drifts over seconds, and one pass per engine let the ratios swing
// by a third from run to run. An untimed round comes first, as the queries
// have a warm-up pass: an engine's first pass in a process also pays for
// its one-time set-up (tables built on first use, the heap grown page by
// page), which the later ones do not. Each engine's figure is its median
// timed round; the index of the last round is kept for the queries.
vesko::Status IndexEngines(const Options& o, const Corpus& corpus, std::vector<Column>& columns,
                           std::vector<Built>& built) {
  std::vector<std::vector<double>> seconds(o.engines.size());
  built.clear();
  built.resize(o.engines.size());
  for (int round = -1; round < o.index_runs; ++round) {
    for (std::size_t e = 0; e < o.engines.size(); ++e) {
      Built& b = built[e];
      if (b.engine) {
        b.engine->Close();
        b.engine.reset();
        std::error_code ec;
        fs::remove_all(b.dir, ec);
      }
      VESKO_ASSIGN_OR_RETURN(double s, IndexEngine(o.engines[e], o, corpus, b, round < 0));
      if (round >= 0) seconds[e].push_back(s);
    }
  }
  for (std::size_t e = 0; e < o.engines.size(); ++e) {
    Built& b = built[e];
    Column col;
    col.name = b.engine->Name();
    col.has_index = true;
    col.seconds = Percentile(seconds[e], 0.5);
    col.docs_per_s = static_cast<double>(corpus.pages.size()) / col.seconds;
    col.mb_per_s = static_cast<double>(corpus.text_bytes) / 1e6 / col.seconds;
    col.index_mb = static_cast<double>(b.index_bytes) / 1e6;
    b.columns.push_back(columns.size());
    columns.push_back(std::move(col));
    for (const auto& extra : b.engine->ExtraSearchModes()) {
      Column c;
      c.name = extra;
      b.columns.push_back(columns.size());
      columns.push_back(std::move(c));
    }
  }
  return vesko::Ok();
}

// Search mode by search mode, the engines that have it take turns run by
// run, so that a change of the machine's speed during the measurement
// (frequent on shared machines) falls on all of them alike rather than on
// whichever engine happened to be running at the time.
// Keeps the calling thread on the CPU it runs on. The virtual CPUs of a
// shared machine differ in speed by up to half, and a thread the scheduler
// moves between them gives each engine's turns a different mix; on one CPU
// the engines are timed alike. Returns the CPU, or -1 when it cannot pin.
int PinToCurrentCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) return -1;
  return cpu;
}

vesko::Status TimeEngines(const Options& o, const std::vector<Query>& queries, std::vector<Built>& built,
                          std::vector<Column>& columns) {
  std::size_t modes = 0;
  for (const auto& b : built) modes = std::max(modes, b.columns.size());
  for (std::size_t m = 0; m < modes; ++m) {
    std::vector<Built*> turn;
    for (auto& b : built) {
      if (m < b.columns.size()) turn.push_back(&b);
    }
    for (Built* b : turn) {
      Column& col = columns[b->columns[m]];
      if (m > 0) VESKO_RETURN_IF_ERROR(b->engine->UseSearchMode(m));
      std::fprintf(stderr, "%s: querying...\n", col.name.c_str());
      VESKO_RETURN_IF_ERROR(WarmUp(*b->engine, queries, col));
    }
    std::vector<std::vector<std::vector<double>>> times(turn.size());
    for (int run = 0; run < o.runs; ++run) {
      for (std::size_t k = 0; k < turn.size(); ++k) {
        VESKO_RETURN_IF_ERROR(TimeRun(*turn[k]->engine, queries, columns[turn[k]->columns[m]], times[k]));
      }
    }
    for (std::size_t k = 0; k < turn.size(); ++k) Summarize(times[k], queries, columns[turn[k]->columns[m]]);
  }
  return vesko::Ok();
}

const Column* Find(const std::vector<Column>& cols, std::string_view name) {
  for (const auto& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Num(double v) {
  if (v == 0) return "-";
  if (v >= 1000) return fmt::format("{:.0f}", v);
  if (v >= 100) return fmt::format("{:.1f}", v);
  return fmt::format("{:.2f}", v);
}

void PrintTable(const std::vector<Column>& cols, const std::vector<Query>& queries) {
  // Ratio columns: korvi against every other engine's main column.
  const Column* korvi = Find(cols, "korvi");
  std::vector<const Column*> peers;
  for (const auto& c : cols) {
    if (korvi && c.has_index && c.name != "korvi") peers.push_back(&c);
  }
  if (const Column* est = Find(cols, "xapian-est"); korvi && est) peers.push_back(est);
  std::vector<std::string> header{"metric"};
  for (const auto& c : cols) header.push_back(c.name);
  for (const Column* p : peers) header.push_back("korvi/" + p->name);
  std::vector<std::vector<std::string>> rows;
  auto add_row = [&](const std::string& label, auto get, bool index_metric) {
    std::vector<std::string> row{label};
    for (const auto& c : cols) row.push_back(index_metric && !c.has_index ? "" : Num(get(c)));
    for (const Column* p : peers) {
      const double a = get(*korvi), b = get(*p);
      row.push_back(index_metric && !p->has_index ? "" : (a > 0 && b > 0 ? fmt::format("{:.2f}", a / b) : "-"));
    }
    rows.push_back(std::move(row));
  };
  add_row("index docs/s", [](const Column& c) { return c.docs_per_s; }, true);
  add_row("index MB/s text", [](const Column& c) { return c.mb_per_s; }, true);
  add_row("index size MB", [](const Column& c) { return c.index_mb; }, true);
  for (int k = 0; k < kQueryClasses; ++k) {
    const auto cls = static_cast<QueryClass>(k);
    const std::size_t n = static_cast<std::size_t>(
        std::count_if(queries.begin(), queries.end(), [&](const Query& q) { return q.cls == cls; }));
    if (n == 0) continue;
    const std::string name = fmt::format("{} ({})", QueryClassName(cls), n);
    add_row(name + " mean us", [k](const Column& c) { return c.classes[k].mean; }, false);
    add_row(name + " p50 us", [k](const Column& c) { return c.classes[k].p50; }, false);
    add_row(name + " p99 us", [k](const Column& c) { return c.classes[k].p99; }, false);
  }
  std::vector<std::size_t> width(header.size(), 0);
  for (std::size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  auto print = [&](const std::vector<std::string>& r) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += i == 0 ? fmt::format("{:<{}}", r[i], width[i]) : fmt::format("  {:>{}}", r[i], width[i]);
    }
    std::printf("%s\n", line.c_str());
  };
  print(header);
  std::size_t total_width = 0;
  for (auto w : width) total_width += w + 2;
  std::printf("%s\n", std::string(total_width - 2, '-').c_str());
  for (const auto& r : rows) print(r);
}

void PrintAgreement(const std::vector<Column>& cols, const std::vector<Query>& queries) {
  const Column* korvi = Find(cols, "korvi");
  if (!korvi) return;
  std::printf("\ntotal counts of AND queries, korvi against (same count / within 10%%):\n");
  for (const auto& c : cols) {
    if (!c.has_index || c.name == "korvi") continue;
    std::size_t n = 0, same = 0, close = 0;
    std::string examples;
    int shown = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      if (queries[i].cls != QueryClass::kAnd2 && queries[i].cls != QueryClass::kAnd3) continue;
      ++n;
      const double a = static_cast<double>(korvi->totals[i]), b = static_cast<double>(c.totals[i]);
      if (a == b) ++same;
      if (std::fabs(a - b) <= 0.1 * std::max(a, b)) {
        ++close;
      } else if (shown < 3) {
        examples += fmt::format("{}{} {}/{}", shown++ ? ", " : "", queries[i].Text(), korvi->totals[i], c.totals[i]);
      }
    }
    if (n == 0) continue;
    std::printf("  %-10s %5.1f%% / %5.1f%% of %zu%s%s\n", c.name.c_str(),
                100.0 * static_cast<double>(same) / static_cast<double>(n),
                100.0 * static_cast<double>(close) / static_cast<double>(n), n, examples.empty() ? "" : "; e.g. ",
                examples.c_str());
  }
}

void PrintTargets(const std::vector<Column>& cols) {
  const Column* korvi = Find(cols, "korvi");
  if (!korvi) return;
  std::printf("\ntargets:\n");
  if (const Column* l = Find(cols, "lucene++")) {
    const double r = korvi->mb_per_s / l->mb_per_s;
    std::printf("  indexing >= 2x lucene++: %.2fx  %s\n", r, r >= 2 ? "met" : "NOT met");
  }
  if (const Column* x = Find(cols, "xapian")) {
    for (int k = 0; k < kQueryClasses; ++k) {
      if (korvi->classes[k].p50 == 0) continue;
      // Two-term phrases are held to a fifth under Xapian's median; every
      // other class to level.
      const double p50_bound = static_cast<QueryClass>(k) == QueryClass::kPhrase2 ? 0.8 : 1.0;
      const bool ok = korvi->classes[k].p50 <= p50_bound * x->classes[k].p50 &&
                      korvi->classes[k].p99 <= x->classes[k].p99;
      std::printf("  %-12s p50 %.2fx (at most %.1fx), p99 %.2fx of xapian  %s\n",
                  std::string(QueryClassName(static_cast<QueryClass>(k))).c_str(),
                  korvi->classes[k].p50 / x->classes[k].p50, p50_bound, korvi->classes[k].p99 / x->classes[k].p99,
                  ok ? "met" : "NOT met");
    }
  }
  if (const Column* f = Find(cols, "fts5")) {
    const double r = korvi->index_mb / f->index_mb;
    std::printf("  index size <= fts5 (stored): %.2fx  %s\n", r, r <= 1 ? "met" : "NOT met");
  }
}

}  // namespace
}  // namespace engine_bench

int main(int argc, char** argv) {
  using namespace engine_bench;
  auto options = ParseArgs(argc, argv);
  if (!options) return 2;
  const Options& o = *options;
  for (const auto& name : o.classes) {
    bool known = false;
    for (int k = 0; k < kQueryClasses; ++k) known = known || QueryClassName(static_cast<QueryClass>(k)) == name;
    if (!known) {
      std::fprintf(stderr, "engine_bench: unknown query class %s\n", name.c_str());
      return 2;
    }
  }

  CorpusOptions co;
  co.roots = DefaultRoots();
  co.max_html_bytes = o.max_mb << 20;
  co.cache_dir = o.cache_dir;
  const auto c0 = Clock::now();
  auto corpus = BuildCorpus(co);
  if (!corpus) {
    std::fprintf(stderr, "engine_bench: %s\n", corpus.error().text().c_str());
    return 1;
  }
  const double corpus_s = std::chrono::duration<double>(Clock::now() - c0).count();
  const std::size_t all_pages = corpus->pages.size();
  if (o.max_docs > 0 && corpus->pages.size() > o.max_docs) {
    corpus->pages.resize(o.max_docs);
    corpus->text_bytes = 0;
    for (const auto& p : corpus->pages) corpus->text_bytes += p.title.size() + p.text.size();
  }
  auto queries = MakeQueries(corpus->pages, QueryOptions{o.per_class});
  if (!o.classes.empty()) {
    // Only the named classes are timed (for profiling one of them).
    std::erase_if(queries, [&](const Query& q) {
      return std::find(o.classes.begin(), o.classes.end(), QueryClassName(q.cls)) == o.classes.end();
    });
  }

  std::vector<Column> columns;
  std::vector<std::string> notes;
  std::vector<Built> built;
  auto fail = [](const vesko::Error& e) {
    std::fprintf(stderr, "engine_bench: %s\n", e.text().c_str());
    return 1;
  };
  if (auto st = IndexEngines(o, *corpus, columns, built); !st) return fail(st.error());
  const int cpu = PinToCurrentCpu();
  if (auto st = TimeEngines(o, queries, built, columns); !st) return fail(st.error());
  for (auto& b : built) {
    if (auto note = b.engine->Note(); !note.empty()) notes.push_back(std::move(note));
    b.engine->Close();
    b.engine.reset();
    std::error_code ec;
    if (!o.keep) fs::remove_all(b.dir, ec);
  }

  std::printf("corpus: %zu pages of %.1f MB HTML (%s in %.1f s, %zu pages without text)",
              all_pages, static_cast<double>(corpus->html_bytes) / 1e6, corpus->from_cache ? "cached" : "extracted",
              corpus_s, corpus->skipped);
  std::printf("; indexed: %zu pages, %.1f MB text, once to warm up, then %d times (the engines taking turns), median "
              "time\n",
              corpus->pages.size(), static_cast<double>(corpus->text_bytes) / 1e6, o.index_runs);
  std::printf("queries: %zu on the body text, top 10 with exact totals; warm-up pass, then %d runs (the engines "
              "taking turns run by run, each turn after 5 untimed queries), median per query; latencies in "
              "microseconds; %s\n",
              queries.size(), o.runs,
              cpu >= 0 ? fmt::format("timed on CPU {} alone", cpu).c_str() : "the timing thread could not be pinned");
  std::printf("ratios korvi/peer: above 1 is better for docs/s and MB/s, below 1 for size and latency\n\n");
  PrintTable(columns, queries);
  PrintAgreement(columns, queries);
  PrintTargets(columns);
  std::printf("\nnotes:\n");
  for (const auto& n : notes) std::printf("  %s\n", n.c_str());
  return 0;
}
