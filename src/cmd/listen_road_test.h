// Starting and stopping a real `vesko listen` in a road test's sandbox.
#ifndef VESKO_CMD_LISTEN_ROAD_TEST_H_
#define VESKO_CMD_LISTEN_ROAD_TEST_H_

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cli_run_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd::testcli {

// Starts `listen` on `address` with `extra` flags and waits up to a minute
// for /health. Returns the server's pid, or -1 when it ended or never
// answered (a server that never answered is killed).
inline pid_t StartListening(Sandbox& box, const std::string& address, std::vector<std::string> extra = {},
                            std::map<std::string, std::string> env = {}) {
  std::vector<std::string> args = {"listen", "--address", address};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = box.Start(args, {}, std::move(env));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    auto r = platform::httpd::testing::Do(address, "GET", "/health");
    if (r && r->status == 200) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  (void)box.Wait(pid);
  return -1;
}

// Stops a server started by StartListening with SIGTERM and collects it;
// `pid` is -1 afterwards.
inline Outcome StopListening(Sandbox& box, pid_t& pid) {
  Outcome o;
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    o = box.Wait(pid);
    pid = -1;
  }
  return o;
}

}  // namespace vesko::cmd::testcli

#endif  // VESKO_CMD_LISTEN_ROAD_TEST_H_
