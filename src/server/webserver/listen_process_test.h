// A real `vesko listen` for the endpoint packages' road tests: started on a
// free loopback port with a data directory and home of its own, its output
// thrown away, stopped with SIGTERM when the object goes.
#ifndef VESKO_SERVER_WEBSERVER_LISTEN_PROCESS_TEST_H_
#define VESKO_SERVER_WEBSERVER_LISTEN_PROCESS_TEST_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::server::webserver {

class ListenProcess {
 public:
  ListenProcess() : address_("127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort())) {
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
    up_ = pid_ > 0 && vesko::testing::Eventually(
                          [&] {
                            auto r = platform::httpd::testing::Do(address_, "GET", "/health");
                            return r && r->status == 200;
                          },
                          vesko::testing::kEventTimeout, std::chrono::milliseconds(50));
  }
  ~ListenProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ListenProcess(const ListenProcess&) = delete;
  ListenProcess& operator=(const ListenProcess&) = delete;

  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // One GET or POST as a native client. A request that got no answer gives
  // status 0, with the reason in `why` when it is given; a POST may wait
  // minutes for its answer on a busy machine.
  platform::httpd::testing::RawResponse Get(const std::string& target, std::string* why = nullptr) const {
    auto r = platform::httpd::testing::Do(address_, "GET", target, {"Origin: vesko://", "Accept: application/json"});
    if (!r && why != nullptr) *why = r.error().text();
    return r ? *r : platform::httpd::testing::RawResponse{};
  }
  platform::httpd::testing::RawResponse Post(const std::string& target, const std::string& type,
                                             const std::string& body, std::string* why = nullptr) const {
    auto r = platform::httpd::testing::Do(address_, "POST", target, {"Content-Type: " + type, "Origin: vesko://"},
                                          body, std::chrono::minutes(5));
    if (!r && why != nullptr) *why = r.error().text();
    return r ? *r : platform::httpd::testing::RawResponse{};
  }

 private:
  vesko::testing::TempDir tmp_;
  std::string address_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_LISTEN_PROCESS_TEST_H_
