// Durability of submissions: a real `vesko listen` is killed with SIGKILL
// while four clients post pages; every page answered 201 must be there
// after the restart, in the index and with its version rows, and the
// restarted server must come up without complaint. Each restart serves the
// next round's clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/model/db.h"
#include "server/model/document_version.h"
#include "server/runtime/runtime.h"

namespace vesko::server::webserver {
namespace {

std::string durabilitySlurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DurabilityServer {
 public:
  explicit DurabilityServer(const std::filesystem::path& root) : root_(root) {
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "data");
    port_ = vesko::testing::FreeLoopbackPort();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path data() const { return root_ / "data"; }

  // Starts `vesko listen` and waits for /health; the round's stderr goes
  // to its own file.
  bool Start(int round) {
    const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
    std::vector<std::string> args = {bin, "listen", "--address", address()};
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "ASAN_OPTIONS=detect_leaks=0", "VESKO_DATA_DIR=" + data().string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    errPath_ = (root_ / ("stderr-" + std::to_string(round))).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto r = platform::httpd::testing::Do(address(), "GET", "/health");
      if (r && r->status == 200) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Stderr() const { return durabilitySlurp(errPath_); }
  ~DurabilityServer() { Kill(); }

 private:
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string errPath_;
};

struct DurablePage {
  std::string url;
  std::string token;       // a word only this page's text holds
  bool versioned = false;  // a changed second copy was answered 201
};

TEST(SubmitDurability, PagesAnswered201SurviveSIGKILL) {
  vesko::testing::TempDir tmp;
  DurabilityServer server(tmp.path());
  // Every page is versioned, so a changed resubmission leaves a row.
  std::ofstream(server.data() / "rules.json") << R"({"versioning": ["ex\\.test/"]})"
                                              << "\n";

  std::mt19937 rng(20261216);
  std::map<std::string, DurablePage> accepted;  // by URL
  std::mutex acceptedMu;
  constexpr int kRounds = 20;
  constexpr int kClients = 4;
  ASSERT_TRUE(server.Start(0)) << "the server did not start\n" << server.Stderr();
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; !stop.load(); ++n) {
          DurablePage page;
          const std::string id = "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(n);
          page.url = "https://ex.test/durable/" + id;
          page.token = "tok" + id;
          auto post = [&](const std::string& text) {
            nlohmann::json body = {{"url", page.url}, {"title", "Durable " + id}, {"text", text}};
            auto r = platform::httpd::testing::Do(server.address(), "POST", "/api/add",
                                                  {"Origin: vesko://", "Content-Type: application/json"}, body.dump());
            return r && r->status == 201;
          };
          if (!post("durable page " + page.token + " first copy")) continue;
          {
            std::lock_guard lock(acceptedMu);
            accepted[page.url] = page;
          }
          if (post("durable page " + page.token + " second copy, edited")) {
            std::lock_guard lock(acceptedMu);
            accepted[page.url].versioned = true;
          }
        }
      });
    }
    // A random moment while the clients are posting, once this round has
    // some pages answered and one changed copy (a slow machine takes longer
    // to get there, and a kill before any answer would test nothing).
    const auto countRound = [&] {
      std::lock_guard lock(acceptedMu);
      std::size_t pages = 0, versioned = 0;
      const std::string prefix = "https://ex.test/durable/r" + std::to_string(round) + "c";
      for (const auto& [url, page] : accepted) {
        if (!url.starts_with(prefix)) continue;
        ++pages;
        versioned += page.versioned ? 1 : 0;
      }
      return std::pair{pages, versioned};
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto [pages, versioned] = countRound();
      if (pages >= 2 && versioned >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500));
    server.Kill();
    stop = true;
    for (auto& t : clients) t.join();

    // The versions, read through the model while the server is down.
    {
      config::Config cfg = config::CreateDefaultConfig();
      cfg.app.directory = server.data().string();
      auto st = model::Init(runtime::DatabaseSettings(cfg));
      ASSERT_TRUE(st) << st.error().text();
      for (const auto& [url, page] : accepted) {
        if (!page.versioned) continue;
        auto n = model::CountDocumentVersions(url, 0);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_GE(*n, 1) << "round " << round << ": no version row for " << url;
      }
      model::ResetDB();
    }

    // Restart: starts as usual, and every accepted page is found.
    ASSERT_TRUE(server.Start(round + 1)) << "restart after round " << round << "\n" << server.Stderr();
    // Each accepted page is searched for on its own; the searches of all of
    // them (they add up over the rounds) go out from several clients at once.
    std::vector<const DurablePage*> pages;
    for (const auto& [url, page] : accepted) pages.push_back(&page);
    std::vector<std::string> missing(pages.size());  // empty: found
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> checkers;
    for (int c = 0; c < kClients; ++c) {
      checkers.emplace_back([&] {
        for (std::size_t i = next++; i < pages.size(); i = next++) {
          const DurablePage& page = *pages[i];
          auto r = platform::httpd::testing::Do(server.address(), "GET", "/search?format=json&q=" + page.token,
                                                {"Origin: vesko://"});
          if (!r) {
            missing[i] = "search failed: " + r.error().text();
            continue;
          }
          if (r->status != 200) {
            missing[i] = "status " + std::to_string(r->status) + ": " + r->body;
            continue;
          }
          auto j = nlohmann::json::parse(r->body, nullptr, false);
          bool found = false;
          if (j.is_object() && j.contains("documents")) {
            for (const auto& d : j["documents"]) found = found || d.value("url", "") == page.url;
          }
          if (!found) missing[i] = "not found\n" + r->body;
        }
      });
    }
    for (auto& t : checkers) t.join();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(missing[i], "") << "round " << round << ": " << pages[i]->url;
    }
    const std::string err = server.Stderr();
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << "restart after round " << round << ":\n" << err;
    EXPECT_EQ(err.find("repair"), std::string::npos) << err;
  }
  std::size_t versioned = 0;
  for (const auto& [url, page] : accepted) versioned += page.versioned ? 1 : 0;
  RecordProperty("accepted_pages", static_cast<int>(accepted.size()));
  RecordProperty("versioned_pages", static_cast<int>(versioned));
  EXPECT_GT(accepted.size(), 20u);
  EXPECT_GT(versioned, 10u);
}

}  // namespace
}  // namespace vesko::server::webserver
