// Costly searches and rule lists against a real `vesko listen`: a search
// whose caller leaves stops working, a flood of costly queries leaves
// turns to ordinary searches, and rule lists that cannot be compiled or
// would make every search slow are refused with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/webserver/listen_process_test.h"

namespace vesko::server::webserver {
namespace {

namespace http = platform::httpd::testing;
using Clock = std::chrono::steady_clock;

class SearchLoadServer : public ListenProcess {
 public:
  // The CPU time the server has used so far.
  std::chrono::duration<double> CPU() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')'.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    if (f.size() < 13) return std::chrono::duration<double>(0);
    const double ticks = std::stod(f[11]) + std::stod(f[12]);  // utime, stime
    return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
};

// `n` letters beyond ASCII drawn at random: a word whose address patterns
// no scan of plain terms decides, so that they are compiled.
std::string FreshLetters(std::mt19937& rng, std::size_t n) {
  std::string out;
  std::uniform_int_distribution<int> letter(0x430, 0x44F);  // Cyrillic small letters
  for (std::size_t i = 0; i < n; ++i) AppendUTF8(out, static_cast<char32_t>(letter(rng)));
  return out;
}

std::string PercentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// One of the costliest queries of fresh words the budget accepts: four
// words of 500 letters, 2,000 characters of compiled patterns together
// (some 2 s of CPU in the sanitizer build, a fifth of that in a release
// build).
std::string CostliestAcceptedQuery(std::mt19937& rng) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += FreshLetters(rng, 500) + " ";
  return PercentEncoded(text);
}

void SeedCharliePages(SearchLoadServer& server) {
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    const std::string form = "url=http%3A%2F%2Fsite" + n + ".test%2Fpage&title=Charlie+" + n +
                             "&text=charlie+commonword+page+" + n;
    ASSERT_EQ(server.Post("/api/add", "application/x-www-form-urlencoded", form).status, 201);
  }
}

TEST(CostlySearches, SearchStopsWhenItsCallerLeaves) {
  SearchLoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  SeedCharliePages(server);
  std::mt19937 rng(7);
  std::vector<http::RawConn> callers;
  for (int i = 0; i < 4; ++i) {
    auto conn = http::RawConn::Dial(server.address());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(http::FormatRequest("GET", "/search?format=json&q=" + CostliestAcceptedQuery(rng),
                                               {"Origin: vesko://", "Accept: application/json"}, ""))
                    .has_value());
    callers.push_back(std::move(*conn));
  }
  // The searches are at work (each would take some 2 s of CPU)...
  const auto before = server.CPU();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto working = server.CPU() - before;
  EXPECT_GT(working.count(), 0.2) << "the searches never started";
  // ... and their callers leave: a second later the server is idle, while
  // the searches, left to run, would still work for a second or more.
  for (auto& c : callers) c.Reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = server.CPU();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto idle = server.CPU() - after;
  EXPECT_LT(idle.count(), 0.3) << "the server kept working after its callers left";
  // And it still searches.
  EXPECT_EQ(server.Get("/search?format=json&q=charlie").status, 200);
}

TEST(CostlySearches, OrdinarySearchesFlowBesideAFloodOfCostlyOnes) {
  SearchLoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  SeedCharliePages(server);
  std::atomic<bool> stop{false};
  std::atomic<int> costly_answered{0}, costly_refused{0};
  std::vector<std::thread> hostile;
  for (int i = 0; i < 24; ++i) {
    hostile.emplace_back([&, i] {
      std::mt19937 rng(100 + i);
      while (!stop) {
        const http::RawResponse r = server.Get("/search?format=json&q=" + CostliestAcceptedQuery(rng));
        if (r.status == 200) ++costly_answered;
        if (r.status == 503) ++costly_refused;
      }
    });
  }
  // The flood holds what turns it may before the ordinary searcher starts.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<int> statuses;
  std::vector<double> seconds;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    statuses.push_back(server.Get("/search?format=json&q=charlie%20commonword").status);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  stop = true;
  for (auto& t : hostile) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 20) << "ordinary searches were turned away";
  // Generous for a loaded machine: what matters is that none waits behind
  // the flood's queue.
  EXPECT_LT(*std::max_element(seconds.begin(), seconds.end()), 5.0);
  // The flood was at work all along (on a slow machine few of its queries
  // find a turn in time).
  EXPECT_GT(costly_answered.load() + costly_refused.load(), 24);
}

std::string RulesForm(const std::string& group, std::size_t n, const std::function<std::string(std::size_t)>& p) {
  std::string form = group + "=";
  for (std::size_t i = 0; i < n; ++i) form += PercentEncoded(p(i)) + "%0A";
  return form;
}

TEST(CostlySearches, RuleListsTooLargeOrTooSlowAreRefused) {
  SearchLoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  SeedCharliePages(server);
  const std::string form = "application/x-www-form-urlencoded";
  // Each pattern compiles alone; together they are too large.
  const http::RawResponse large =
      server.Post("/api/rules", form, RulesForm("skip", 2683, [](std::size_t i) {
                    return ".*a.{20}" + std::to_string(i);
                  }));
  EXPECT_EQ(large.status, 400) << large.body.substr(0, 300);
  EXPECT_TRUE(large.body.starts_with("skip: the 2683 patterns are too large to compile together")) << large.body;
  // Priority patterns that compile but would cost every hit milliseconds.
  const http::RawResponse slow =
      server.Post("/api/rules", form, RulesForm("priority", 20000, [](std::size_t i) {
                    return ".*" + std::to_string(i) + ".*x.*";
                  }));
  EXPECT_EQ(slow.status, 400) << slow.body.substr(0, 300);
  EXPECT_NE(slow.body.find("priority: matching the patterns against one address takes more than 500 microseconds"),
            std::string::npos)
      << slow.body;
  // Nothing changed; a list within the limits is taken.
  const nlohmann::json rules = nlohmann::json::parse(server.Get("/api/rules").body, nullptr, false);
  EXPECT_EQ(rules.value("skip", nlohmann::json::array()).size(), 0u);
  EXPECT_EQ(rules.value("priority", nlohmann::json::array()).size(), 0u);
  EXPECT_EQ(server.Post("/api/rules", form, RulesForm("priority", 2000, [](std::size_t i) {
                          return "site" + std::to_string(i) + "\\.test";
                        })).status,
            200);
  EXPECT_EQ(server.Get("/search?format=json&q=charlie").status, 200);
}

TEST(CostlySearches, ConcurrentRuleSavesDoNotHoldSearchesBack) {
  SearchLoadServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  SeedCharliePages(server);
  auto timed_search = [&] {
    const auto start = Clock::now();
    EXPECT_EQ(server.Get("/search?format=json&q=charlie%20commonword").status, 200);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  timed_search();
  const double alone = timed_search();
  std::vector<std::thread> savers;
  std::atomic<int> saved{0};
  for (int s = 0; s < 8; ++s) {
    savers.emplace_back([&, s] {
      const http::RawResponse r =
          server.Post("/api/rules", "application/x-www-form-urlencoded",
                      RulesForm("priority", 5000, [s](std::size_t i) {
                        return "[a-z]{30}" + std::to_string(s) + "x" + std::to_string(i);
                      }));
      if (r.status == 200) ++saved;
    });
  }
  std::vector<double> beside;
  for (int i = 0; i < 10; ++i) {
    beside.push_back(timed_search());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(saved.load(), 8);
  // A search beside the saves costs about what it costs alone: it waits for
  // no compile (generous for a loaded machine).
  EXPECT_LT(*std::max_element(beside.begin(), beside.end()), alone + 3.0);
  // The last save is in force, whole.
  const nlohmann::json rules = nlohmann::json::parse(server.Get("/api/rules").body, nullptr, false);
  EXPECT_EQ(rules.value("priority", nlohmann::json::array()).size(), 5000u);
}

}  // namespace
}  // namespace vesko::server::webserver
