// A real `vesko listen` on a free 127.0.0.1 port in a sandbox of its own,
// for the import road tests; stopped with SIGTERM when the test ends. And
// the documents of an export file by URL.
#ifndef VESKO_CMD_IMPORT_ROAD_SERVER_TEST_H_
#define VESKO_CMD_IMPORT_ROAD_SERVER_TEST_H_

#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {

class ImportRoadServer {
 public:
  // `config`, when given, is the server's config.yml.
  explicit ImportRoadServer(std::string_view config = {}) : port_(vesko::testing::FreeLoopbackPort()) {
    address_ = "127.0.0.1:" + std::to_string(port_);
    if (!config.empty()) box_.Write("work/config.yml", config);
    pid_ = box_.Start({"listen", "--address", address_});
    for (int i = 0; i < 600 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto r = platform::httpd::testing::Do(address_, "GET", "/health");
      up_ = r && r->status == 200;
    }
  }
  ~ImportRoadServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      box_.Wait(pid_);
    }
  }
  bool up() const { return up_; }
  // The server's own sandbox (its log is the sandbox's stderr).
  testcli::Sandbox& box() { return box_; }
  const std::string& address() const { return address_; }
  std::string URL() const { return "http://" + address_; }

 private:
  testcli::Sandbox box_;
  int port_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// The documents of an export by URL.
inline std::map<std::string, nlohmann::json> ImportRoadDocs(const std::string& text) {
  std::map<std::string, nlohmann::json> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.starts_with("{")) continue;
    const nlohmann::json d = nlohmann::json::parse(line);
    out[d["url"].get<std::string>()] = d;
  }
  return out;
}

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_ROAD_SERVER_TEST_H_
