// /search served by the real request pipeline on 127.0.0.1, over indexers of
// 10,000 or 100,000 generated pages and a SQLite store (the history lookups
// of each search go to it):
//   - BM_EngineSearch: Indexer::Search of the queries alone, the reference;
//   - BM_ScopedEngineSearch: the same with the owner condition that every
//     served search carries (the caller's and the shared documents);
//   - BM_HTTPSearch: GET /search?format=json of the same queries on one
//     kept-alive connection; the difference is what the server adds;
//   - BM_Wrk: wrk (when installed) on the same URL, 8 connections, 5 s;
//   - BM_SocketTyping: 100 WebSockets at once, each typing a query one
//     letter at a time. With a pace of 0 ms the next letter is sent as soon
//     as the answer came (a closed loop: the server's throughput); with a
//     pace of 200 ms (a typist's 60 words a minute) the letters come on
//     time, and as in the web application at most one search is in flight
//     while only the newest text typed meanwhile waits for its answer.
//     The fifth argument, 1, staggers the typists' starts evenly over one
//     letter's time; with 0 all 100 type in step, so that 100 searches
//     arrive together each 200 ms (the worst case). With 2 each typist types
//     three queries one after another, each from its first letter, and the
//     starts are spread evenly over the typing of one query, so that the
//     typists are at every letter of their queries at once, as independent
//     users are; only the round trips sent while all 100 are typing count.
//
// Two corpora (the last argument of each benchmark):
//   - 0, uniform: each page's 60 words are drawn from the 30 query words
//     alike, so that each word is on 87% of pages: the worst case, where
//     every query and every prefix typed matches most of the index;
//   - 1, natural: each page's 120 words are drawn from a 30,000-word
//     vocabulary by Zipf's law, as words occur in real text, with the query
//     words at the ranks of content words (each on about 1 to 7% of pages),
//     and page addresses made of the title's words.
//
// Reported: the median and 99th percentile of one round trip
// (microseconds), and the process's CPU time per round trip (cpu_us, all
// threads: on a busy machine the steadier measure of what the server adds);
// wrk's requests per second and its latency percentiles.
//
// Building 100,000 pages takes long; with VESKO_BENCH_KEEP_DIR set to a
// directory the corpora and the store are kept there and reused by later
// runs (delete the directory after changing the corpus or the index format).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/httpd/httpd.h"
#include "platform/httpd/testing/raw_client.h"
#include "platform/wsclient/wsclient.h"
#include "server/indexer/indexer.h"
#include "server/indexer/search.h"
#include "server/model/db.h"
#include "server/webserver/search/search.h"
#include "server/webserver/webserver.h"

namespace {

namespace fs = std::filesystem;
namespace httpd = vesko::platform::httpd;
namespace web = vesko::server::webserver;
using vesko::server::document::Document;
using vesko::server::indexer::Indexer;
using vesko::server::indexer::Query;

constexpr const char* kWebSearchWords[] = {
    "search", "engine", "garden", "river", "mountain", "coffee", "library", "window", "market", "planet",
    "signal", "forest", "bridge", "winter", "summer", "castle", "engine", "rocket", "harbor", "silver",
    "orange", "pepper", "violin", "canvas", "shadow", "meadow", "thunder", "crystal", "lantern", "compass"};
constexpr const char* kWebSearchLanguages[] = {"en", "de", "fr", "es", "it"};
// The last ones are what a typing user sends on the way to "garden river".
constexpr const char* kWebSearchQueries[] = {"garden", "garden river", "\"garden river\"", "site:site7.example garden",
                                             "g",      "ga",           "gard",           "garden r",
                                             "garden riv"};

struct WebSearchCorpus {
  fs::path dir;
  bool keep = false;  // a reusable corpus: left on disk
  std::unique_ptr<Indexer> ix;
  web::Generation gen;
  std::unique_ptr<httpd::Server> server;
  std::thread serving;
  std::string address;
  std::string error;
  ~WebSearchCorpus() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    if (ix) ix->Close();
    std::error_code ec;
    if (!dir.empty() && !keep) fs::remove_all(dir, ec);
  }
};

// One served indexer of `size` pages, built once per size and kept for the
// run. The process has one store, opened with the first corpus and shared.
enum WebSearchCorpusKind : std::int64_t { kUniformCorpus = 0, kNaturalCorpus = 1 };

// A made-up vocabulary of `n` distinct words (syllables of common letters),
// most frequent first, with the query words at the ranks of content words.
std::vector<std::string> webSearchVocabulary(std::size_t n) {
  static constexpr const char* kOnsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",
                                            "n",  "p",  "r",  "s",  "t",  "v",  "w",  "br", "cl",
                                            "dr", "fr", "gr", "pl", "st", "tr", "sh", "ch", "th"};
  static constexpr const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "ee"};
  static constexpr const char* kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ng", "ck"};
  std::mt19937_64 rng(7);
  auto pick = [&rng](const auto& list) {
    return std::string(list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(rng)]);
  };
  std::set<std::string> seen(std::begin(kWebSearchWords), std::end(kWebSearchWords));
  std::vector<std::string> words;
  while (seen.size() < n) {
    const int syllables = 1 + static_cast<int>(std::uniform_int_distribution<int>(0, 5)(rng) / 2);
    std::string w;
    for (int s = 0; s < syllables; ++s) w += pick(kOnsets) + pick(kVowels);
    w += pick(kCodas);
    if (seen.insert(w).second) words.push_back(std::move(w));
  }
  std::size_t rank = 150;
  for (const char* q : kWebSearchWords) {
    if (std::find(words.begin(), words.end(), q) != words.end()) continue;  // listed twice
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(rank), q);
    rank += 60;
  }
  words.resize(n);
  return words;
}

// Draws ranks 0..n-1 with probability proportional to 1/(rank+1).
class WebSearchZipf {
 public:
  explicit WebSearchZipf(std::size_t n) {
    double sum = 0;
    cdf_.reserve(n);
    for (std::size_t r = 0; r < n; ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r + 1));
  }
  std::size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, cdf_.back())(rng);
    return std::min(static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()),
                    cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

// Page `n` of the corpus `kind`.
Document webSearchPage(WebSearchCorpusKind kind, std::size_t n, std::mt19937_64& rng) {
  Document d;
  if (kind == kUniformCorpus) {
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWebSearchWords) - 1);
    d.URL = fmt::format("https://site{}.example/{}/page{}", n % 200, kWebSearchWords[n % std::size(kWebSearchWords)],
                        n);
    d.Title = fmt::format("{} {} {}", kWebSearchWords[word(rng)], kWebSearchWords[word(rng)], n);
    std::string text;
    for (int w = 0; w < 60; ++w) {
      text += kWebSearchWords[word(rng)];
      text.push_back(' ');
    }
    d.Text = std::move(text);
  } else {
    static const std::vector<std::string> vocabulary = webSearchVocabulary(30'000);
    static const WebSearchZipf zipf(vocabulary.size());
    // Titles and addresses are made of content words: the 50 most frequent
    // words are drawn again.
    auto content = [&] {
      std::size_t r = zipf(rng);
      while (r < 50) r = zipf(rng);
      return vocabulary[r];
    };
    const std::string a = content(), b = content(), e = content();
    d.Title = fmt::format("{} {} {}", a, b, e);
    d.URL = fmt::format("https://site{}.example/{}-{}-{}/{}", n % 200, a, b, e, n);
    std::string text;
    for (int w = 0; w < 120; ++w) {
      text += vocabulary[zipf(rng)];
      text.push_back(' ');
    }
    d.Text = std::move(text);
  }
  d.LanguageOverride = kWebSearchLanguages[n % std::size(kWebSearchLanguages)];
  return d;
}

WebSearchCorpus& webSearchBuild(std::size_t size, WebSearchCorpusKind kind) {
  static std::map<std::pair<std::size_t, WebSearchCorpusKind>, std::unique_ptr<WebSearchCorpus>> built;
  auto it = built.find({size, kind});
  if (it != built.end()) return *it->second;
  auto& c = *built.emplace(std::pair{size, kind}, std::make_unique<WebSearchCorpus>()).first->second;
  const std::string name = kind == kUniformCorpus ? fmt::format("web-search-{}", size)
                                                  : fmt::format("web-search-natural-{}", size);
  fs::path store_dir = fs::temp_directory_path();
  if (const char* keep = std::getenv("VESKO_BENCH_KEEP_DIR"); keep != nullptr && *keep != '\0') {
    store_dir = keep;
    c.dir = store_dir / name;
    c.keep = true;
  } else {
    c.dir = store_dir / fmt::format("vesko-{}-{}", name, ::getpid());
  }
  // A kept corpus is complete once its marker exists; anything else is
  // built afresh.
  const fs::path complete = c.dir / "complete";
  const bool reuse = c.keep && fs::exists(complete);
  if (!reuse) fs::remove_all(c.dir);
  fs::create_directories(c.dir);
  auto cfg = vesko::config::CreateDefaultConfig();
  cfg.app.directory = c.dir.string();
  cfg.indexer.detect_languages = false;
  cfg.server.base_url = "http://127.0.0.1:4433";
  (void)cfg.UpdateBaseURL(cfg.server.base_url);
  if (!vesko::server::model::DB()) {
    vesko::server::model::Settings settings;
    settings.target = (c.keep ? store_dir / "web-search.db" : c.dir / "vesko.db").string();
    if (auto st = vesko::server::model::Init(settings); !st) {
      c.error = st.error().text();
      return c;
    }
  }
  auto ix = Indexer::New(cfg);
  if (!ix) {
    c.error = ix.error().text();
    return c;
  }
  c.ix = std::move(*ix);
  std::mt19937_64 rng(42);
  for (std::size_t n = 0; !reuse && n < size; ++n) {
    Document d = webSearchPage(kind, n, rng);
    if (auto st = c.ix->Add(d); !st) {
      c.error = st.error().text();
      return c;
    }
  }
  if (c.keep && !reuse) std::ofstream(complete) << size << '\n';
  std::vector<web::Endpoint> table = web::NewEndpointTable();
  web::InstallSearchEndpoints(table);
  c.gen = web::registerEndpoints(cfg, c.ix.get(), {}, table);
  auto l = httpd::Listener::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    c.error = l.error().text();
    return c;
  }
  c.address = (*l)->address();
  // The WebSocket client sends no Origin; the clients it stands for (the
  // web application, the terminal interface) do.
  httpd::Handler handler = [inner = c.gen.handler](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!r.headers.Has("Origin")) r.headers.Set("Origin", "vesko://");
    inner(w, r);
  };
  httpd::Options opts;
  opts.workers = 32;
  c.server = std::make_unique<httpd::Server>(handler, opts);
  c.serving = std::thread([&c, l = std::move(*l)]() mutable { (void)c.server->Serve(std::move(l)); });
  return c;
}

// The same page as the search-execution benchmark asks for: 10 hits with
// HTML snippets.
std::string webSearchTarget(std::string_view text) {
  std::string out = "/search?format=json&query=%7B%22limit%22%3A10%2C%22highlight%22%3A%22HTML%22%7D&q=";
  for (unsigned char ch : text) {
    if (std::isalnum(ch) != 0) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// CPU time of the whole process (every thread: the server's workers, the
// indexer's and the client's) in microseconds. On a busy machine the CPU
// spent per search is a steadier measure of the server's share than the
// wall-clock latency.
double webSearchProcessCPUMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

void webSearchPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Indexer::Search of one query, as the search-execution benchmark runs it,
// or (`scoped`) with the owner condition every served search carries.
void webSearchEngine(benchmark::State& state, bool scoped) {
  WebSearchCorpus& c = webSearchBuild(static_cast<std::size_t>(state.range(0)),
                                      static_cast<WebSearchCorpusKind>(state.range(2)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const char* text = kWebSearchQueries[state.range(1)];
  state.SetLabel(fmt::format("{}, {}", text, state.range(2) == kUniformCorpus ? "uniform" : "natural"));
  std::vector<double> micros;
  const double cpu_start = webSearchProcessCPUMicros();
  for (auto _ : state) {
    Query q;
    q.Text = text;
    q.Limit = 10;
    q.Highlight = "HTML";
    if (scoped) q.ScopeToUser(0);
    const auto start = std::chrono::steady_clock::now();
    auto r = c.ix->Search(q);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Documents.data());
  }
  state.counters["cpu_us"] = (webSearchProcessCPUMicros() - cpu_start) / static_cast<double>(micros.size());
  webSearchPercentiles(state, micros);
}

void BM_EngineSearch(benchmark::State& state) { webSearchEngine(state, false); }
void BM_ScopedEngineSearch(benchmark::State& state) { webSearchEngine(state, true); }

void BM_HTTPSearch(benchmark::State& state) {
  WebSearchCorpus& c = webSearchBuild(static_cast<std::size_t>(state.range(0)),
                                      static_cast<WebSearchCorpusKind>(state.range(2)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const char* text = kWebSearchQueries[state.range(1)];
  state.SetLabel(fmt::format("{}, {}", text, state.range(2) == kUniformCorpus ? "uniform" : "natural"));
  auto conn = httpd::testing::RawConn::Dial(c.address);
  if (!conn) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  // A kept-alive request: the formatter's own ends the connection.
  const std::string request =
      "GET " + webSearchTarget(text) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vesko://\r\n\r\n";
  std::vector<double> micros;
  const double cpu_start = webSearchProcessCPUMicros();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = conn->Send(request);
    auto r = sent ? conn->Read() : vesko::Result<httpd::testing::RawResponse>(std::unexpected(sent.error()));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r || r->status != 200) {
      state.SkipWithError(r ? fmt::format("status {}", r->status).c_str() : r.error().text().c_str());
      return;
    }
  }
  state.counters["cpu_us"] = (webSearchProcessCPUMicros() - cpu_start) / static_cast<double>(micros.size());
  webSearchPercentiles(state, micros);
}

// wrk's "Latency" percentile lines ("50%  1.23ms") in microseconds.
double webSearchWrkMicros(const std::string& out, std::string_view pct) {
  const std::size_t at = out.find(fmt::format(" {}%", pct));
  if (at == std::string::npos) return -1;
  double v = 0;
  char unit[8] = {};
  if (std::sscanf(out.c_str() + at + pct.size() + 2, " %lf%7s", &v, unit) != 2) return -1;
  const std::string u(unit);
  if (u == "us") return v;
  if (u == "ms") return v * 1e3;
  if (u == "s") return v * 1e6;
  return -1;
}

void BM_Wrk(benchmark::State& state) {
  WebSearchCorpus& c = webSearchBuild(static_cast<std::size_t>(state.range(0)),
                                      static_cast<WebSearchCorpusKind>(state.range(2)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  if (access("/usr/bin/wrk", X_OK) != 0) {
    state.SkipWithError("wrk is not installed");
    return;
  }
  const char* text = kWebSearchQueries[state.range(1)];
  state.SetLabel(fmt::format("{}, {}", text, state.range(2) == kUniformCorpus ? "uniform" : "natural"));
  std::string out;
  for (auto _ : state) {
    const std::string cmd = fmt::format("/usr/bin/wrk -t 2 -c 8 -d 5s --latency 'http://{}{}'", c.address,
                                        webSearchTarget(text));
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot run wrk");
      return;
    }
    char buf[4096];
    out.clear();
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  double rps = 0;
  if (auto at = out.find("Requests/sec:"); at != std::string::npos) rps = std::atof(out.c_str() + at + 13);
  state.counters["requests_per_s"] = rps;
  state.counters["p50_us"] = webSearchWrkMicros(out, "50");
  state.counters["p99_us"] = webSearchWrkMicros(out, "99");
  if (out.find("Non-2xx") != std::string::npos) state.SkipWithError("wrk saw failed answers");
}

// 100 sockets typing at once: each types the growing prefix of a query,
// one letter every `pace` (0: as soon as the last answer came).
void BM_SocketTyping(benchmark::State& state) {
  WebSearchCorpus& c = webSearchBuild(static_cast<std::size_t>(state.range(0)),
                                      static_cast<WebSearchCorpusKind>(state.range(3)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const int clients = static_cast<int>(state.range(1));
  const auto pace = std::chrono::milliseconds(state.range(2));
  const std::int64_t stagger = state.range(4);
  const bool steady = stagger == 2 && pace.count() > 0;
  state.SetLabel(fmt::format("pace {} ms{}, {}", pace.count(),
                             steady           ? " steady"
                             : stagger != 0 ? " staggered"
                                            : "",
                             state.range(3) == kUniformCorpus ? "uniform" : "natural"));
  // The queries typist i types, one after another.
  const int rounds = steady ? 3 : 1;
  auto query = [](int i, int round) {
    const int n = static_cast<int>(std::size(kWebSearchWords));
    return std::string(kWebSearchWords[(i + round * 11) % n]) + " " + kWebSearchWords[(i * 7 + 3 + round * 5) % n];
  };
  // The starts are spread over one letter's time (staggered) or over the
  // letters of an average query (steady).
  std::size_t letters = 0;
  for (int i = 0; i < clients; ++i) letters += query(i, 0).size();
  std::chrono::milliseconds spread(0);
  if (steady) {
    spread = pace * static_cast<int>(letters / static_cast<std::size_t>(clients));
  } else if (stagger != 0) {
    spread = pace;
  }
  std::vector<double> micros;
  std::mutex micros_mu;
  std::atomic<int> failures{0};
  std::atomic<int> typed{0};
  std::atomic<int> answered{0};  // every round trip, counted or not
  const double cpu_start = webSearchProcessCPUMicros();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    using Clock = std::chrono::steady_clock;
    // Typist i starts at begin + offset(i). The steady run counts the round
    // trips sent while every typist is typing: after the last start and
    // before the first typist ends.
    const Clock::time_point begin = Clock::now();
    auto offset = [&](int i) { return std::chrono::duration_cast<Clock::duration>(spread) * i / clients; };
    Clock::time_point count_from = begin;
    Clock::time_point count_until = Clock::time_point::max();
    if (steady) {
      count_from = begin + offset(clients - 1);
      for (int i = 0; i < clients; ++i) {
        std::size_t n = 0;
        for (int r = 0; r < rounds; ++r) n += query(i, r).size();
        count_until = std::min(count_until, begin + offset(i) + pace * static_cast<int>(n));
      }
    }
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        auto conn = vesko::platform::wsclient::Conn::Dial(vesko::CancelToken(), fmt::format("ws://{}/search", c.address));
        if (!conn) {
          ++failures;
          return;
        }
        std::mutex mu;
        std::condition_variable cv;
        int sent = 0;
        int answers = 0;
        bool closed = false;
        Clock::time_point sent_at;
        std::size_t waiting = 0;  // 1 + index of the newest text typed but not sent
        std::vector<double> mine;
        (*conn)->SetReadLimit(64 << 20);
        (*conn)->Start(
            [&](std::string) {
              std::lock_guard lock(mu);
              ++answers;
              answered.fetch_add(1);
              if (sent_at >= count_from && sent_at <= count_until) {
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_at).count());
              }
              cv.notify_all();
            },
            [&](const vesko::Error&) {
              std::lock_guard lock(mu);
              closed = true;
              cv.notify_all();
            });
        // Every text typed, each query's from its first letter.
        std::vector<std::string> texts;
        for (int r = 0; r < rounds; ++r) {
          const std::string word = query(i, r);
          for (std::size_t n = 1; n <= word.size(); ++n) texts.push_back(word.substr(0, n));
        }
        bool ok = true;
        auto send = [&](std::size_t n) {
          const std::string msg = fmt::format(R"({{"text":"{}","limit":10,"highlight":"HTML"}})", texts[n - 1]);
          {
            std::lock_guard lock(mu);
            sent_at = Clock::now();
            ++sent;
          }
          if (!(*conn)->Write(msg)) ok = false;
        };
        // Until `deadline` (without one: until every search is answered),
        // sends the waiting text each time the search in flight is answered.
        auto serve = [&](std::optional<Clock::time_point> deadline) {
          std::unique_lock lock(mu);
          while (ok) {
            auto ready = [&] { return closed || (answers == sent && (waiting != 0 || !deadline)); };
            if (deadline) {
              if (!cv.wait_until(lock, *deadline, ready)) return;
            } else {
              cv.wait(lock, ready);
            }
            if (closed) {
              ok = false;
              return;
            }
            if (waiting == 0) return;
            const std::size_t n = std::exchange(waiting, 0);
            lock.unlock();
            send(n);
            lock.lock();
          }
        };
        const Clock::time_point start = begin + offset(i);
        for (std::size_t n = 1; n <= texts.size() && ok; ++n) {
          if (pace.count() == 0) {
            send(n);
            serve(std::nullopt);
            continue;
          }
          serve(start + pace * static_cast<int>(n));
          typed.fetch_add(1);
          std::unique_lock lock(mu);
          if (answers == sent) {
            lock.unlock();
            send(n);
          } else {
            waiting = n;
          }
        }
        if (ok) serve(std::nullopt);
        if (!ok) ++failures;
        (void)(*conn)->Close();
        std::lock_guard lock(micros_mu);
        micros.insert(micros.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
  }
  if (failures.load() > 0) state.SkipWithError(fmt::format("{} sockets failed", failures.load()).c_str());
  state.counters["round_trips"] = static_cast<double>(micros.size());
  if (pace.count() > 0) state.counters["letters_typed"] = static_cast<double>(typed.load());
  if (answered.load() > 0) {
    state.counters["cpu_us"] = (webSearchProcessCPUMicros() - cpu_start) / static_cast<double>(answered.load());
  }
  webSearchPercentiles(state, micros);
}

void webSearchArgs(benchmark::internal::Benchmark* b) {
  for (std::int64_t kind : {kUniformCorpus, kNaturalCorpus}) {
    for (std::int64_t size : {10'000, 100'000}) {
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(std::size(kWebSearchQueries)); ++i) {
        b->Args({size, i, kind});
      }
    }
  }
}

void webSearchWrkArgs(benchmark::internal::Benchmark* b) {
  for (std::int64_t kind : {kUniformCorpus, kNaturalCorpus}) {
    for (std::int64_t size : {10'000, 100'000}) b->Args({size, 0, kind});
  }
}

void webSearchSocketArgs(benchmark::internal::Benchmark* b) {
  for (std::int64_t kind : {kUniformCorpus, kNaturalCorpus}) {
    for (std::int64_t size : {10'000, 100'000}) {
      b->Args({size, 100, 0, kind, 0});
      for (std::int64_t stagger : {0, 1, 2}) b->Args({size, 100, 200, kind, stagger});
    }
  }
}

// Sizes run in order so that each corpus is built once.
BENCHMARK(BM_EngineSearch)->Apply(webSearchArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScopedEngineSearch)->Apply(webSearchArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HTTPSearch)->Apply(webSearchArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Wrk)->Apply(webSearchWrkArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketTyping)->Apply(webSearchSocketArgs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
