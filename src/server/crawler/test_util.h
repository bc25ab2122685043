// Helpers of this package's tests: a log capture and small page sites.
#ifndef VESKO_SERVER_CRAWLER_TEST_UTIL_H_
#define VESKO_SERVER_CRAWLER_TEST_UTIL_H_

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "platform/http/testing/server.h"

namespace vesko::server::crawler::testing {

// Sends the process log (JSON lines, debug and up) to a file while alive.
class LogCapture {
 public:
  LogCapture() {
    auto change = logging::DefaultManager().Prepare({"debug", "json", (dir_ / "log.jsonl").string()});
    EXPECT_TRUE(change) << change.error().text();
    if (change) {
      EXPECT_TRUE(change->Apply());
    }
  }
  ~LogCapture() { (void)logging::DefaultManager().Close(); }

  // "message url" for every line with that message prefix ("crawler: ").
  std::vector<std::string> Lines(std::string_view prefix = "") const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      const std::string msg = j.value("message", "");
      if (!msg.starts_with(prefix)) continue;
      std::string text = msg;
      if (j.contains("url")) text += " " + j["url"].get<std::string>();
      if (j.contains("depth")) text += " depth=" + j["depth"].dump();
      if (j.contains("error")) text += " error=" + j["error"].get<std::string>();
      out.push_back(text);
    }
    return out;
  }

 private:
  vesko::testing::TempDir dir_;
};

// A child process (a proxy for the tests), stopped when the object goes.
class Process {
 public:
  Process(const std::string& path, std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits for something to listen on 127.0.0.1:port: a helper program the
// test started, which a busy machine may take many seconds to bring up.
inline bool WaitForPort(int port) {
  return vesko::testing::Eventually([port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
}

// The first of `names` found in /usr/bin or /usr/sbin, or empty.
inline std::string FindProgram(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A site of HTML pages by path; other paths answer 404.
inline platform::http::testing::Server::Handler Site(std::map<std::string, std::string> pages) {
  return [pages = std::move(pages)](const platform::http::testing::ServerRequest& r) {
    auto it = pages.find(r.Path());
    if (it == pages.end()) return platform::http::testing::Reply(404, "text/html", "missing");
    return platform::http::testing::Reply(200, "text/html; charset=utf-8", it->second);
  };
}

// <a href> for each link.
inline std::string Page(const std::vector<std::string>& links) {
  std::string html = "<html><body>";
  for (const std::string& l : links) html += "<a href=\"" + l + "\">x</a>";
  return html + "</body></html>";
}

}  // namespace vesko::server::crawler::testing

#endif  // VESKO_SERVER_CRAWLER_TEST_UTIL_H_
