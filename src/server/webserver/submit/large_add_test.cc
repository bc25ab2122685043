// Pages beyond what the index analyses of one value, through a real
// `vesko listen`: a page whose text holds a word of a megabyte is taken
// and found by its other words, while the giant word itself makes no term.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "korvi/analysis/limits.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::server::webserver {
namespace {

namespace http = platform::httpd::testing;

class LargeAddServer {
 public:
  LargeAddServer() : address_("127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort())) {
    std::filesystem::create_directories(tmp_.path() / "home");
    const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
    std::vector<std::string> args = {bin, "listen", "--address", address_};
    std::vector<std::string> env = {"HOME=" + (tmp_.path() / "home").string(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "ASAN_OPTIONS=detect_leaks=0", "VESKO_DATA_DIR=" + (tmp_.path() / "data").string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Polled: a busy machine may take long to start the server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && !up_ && std::chrono::steady_clock::now() < deadline) {
      auto r = http::Do(address_, "GET", "/health");
      up_ = r && r->status == 200;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LargeAddServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool up() const { return up_; }

  // The URLs a search for `q` finds.
  std::vector<std::string> Found(const std::string& q) {
    std::vector<std::string> urls;
    auto r = http::Do(address_, "GET", "/search?format=json&q=" + q, {"Origin: vesko://"});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return urls;
    EXPECT_EQ(r->status, 200) << r->body;
    const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_object() && j.contains("documents")) {
      for (const auto& d : j["documents"]) urls.push_back(d.value("url", ""));
    }
    return urls;
  }

  // POST /api/add of a form; the status, or 0 when the exchange failed.
  int Add(const std::string& form) {
    auto conn = http::RawConn::Dial(address_);
    if (!conn) return 0;
    if (!conn->Send(http::FormatRequest(
            "POST", "/api/add", {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"}, form))) {
      return 0;
    }
    auto r = conn->Read(false, std::chrono::minutes(5));
    return r ? r->status : 0;
  }

 private:
  vesko::testing::TempDir tmp_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

TEST(SubmitLargePage, AGiantWordMakesNoTermButThePageIsFound) {
  LargeAddServer server;
  ASSERT_TRUE(server.up()) << "the server never answered /health";
  std::string giant;
  for (std::size_t i = 0; i < 512 * 1024; ++i) giant += "zq";
  // One word just within the limit, so that the limit is seen to be the
  // giant's length and not the field's size.
  const std::string longest = "yx" + std::string(korvi::analysis::kMaxIndexedTermBytes - 2, 'w');
  ASSERT_EQ(server.Add("url=http%3A%2F%2Flarge.test%2Fblob&title=Blob&text=kiwi+" + giant + "+lime+" + longest), 201);
  EXPECT_EQ(server.Found("lime"), std::vector<std::string>{"http://large.test/blob"});
  EXPECT_EQ(server.Found("kiwi"), std::vector<std::string>{"http://large.test/blob"});
  EXPECT_EQ(server.Found("text:yxww*"), std::vector<std::string>{"http://large.test/blob"});
  EXPECT_EQ(server.Found("text:zqzq*"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesko::server::webserver
