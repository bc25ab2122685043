// `vesko listen` with the profiler routes on: a CPU profile taken while the
// server searches is a file that google-pprof reads against the built
// program and that names the program's own functions; the execution trace
// says that nothing records one.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace raw = platform::httpd::testing;

// The standard output and error of a shell command line.
std::string profilerRoadRun(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ProfilerRoad, CPUProfileIsReadByGooglePprof) {
  testcli::Sandbox box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(box, address, {}, {{"VESKO__APP__PROFILER", "true"}});
  ASSERT_GT(pid, 0) << testcli::ReadAll(box.dir() / "stderr");

  const std::vector<std::string> native = {"Origin: vesko://", "Content-Type: application/json"};
  for (int i = 0; i < 20; ++i) {
    auto added = raw::Do(address, "POST", "/api/add", native,
                         R"({"url":"http://profile.test/)" + std::to_string(i) +
                             R"(","text":"alpha bravo charlie kumquat )" + std::to_string(i) + R"("})");
    ASSERT_TRUE(added && added->status == 201) << (added ? added->body : added.error().text());
  }

  // Searches keep the server busy while it samples itself, so that the
  // profile has samples to name.
  std::atomic<bool> stop{false};
  std::thread load([&] {
    while (!stop.load()) (void)raw::Do(address, "GET", "/search?q=kumquat+alpha&format=json");
  });
  auto profile = raw::Do(address, "GET", "/debug/pprof/profile?seconds=2");
  stop = true;
  load.join();
  ASSERT_TRUE(profile) << profile.error().text();
  ASSERT_EQ(profile->status, 200) << profile->body;
  EXPECT_EQ(profile->headers.Get("Content-Type"), "application/octet-stream");

  const auto file = box.dir() / "cpu.prof";
  std::ofstream(file, std::ios::binary) << profile->body;
  const std::string text = profilerRoadRun("google-pprof --text " + testcli::ProgramPath() + " " + file.string());
  EXPECT_NE(text.find("Total: "), std::string::npos) << text;
  EXPECT_EQ(text.find("Total: 0 samples"), std::string::npos) << text;
  // Functions of the program itself: every sample of a search is taken
  // below its request handling.
  EXPECT_NE(text.find("vesko::platform::httpd::"), std::string::npos) << text;

  auto trace = raw::Do(address, "GET", "/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 501);
  EXPECT_EQ(trace->body, "no execution trace: nothing in this program records an execution trace\n");

  const testcli::Outcome o = testcli::StopListening(box, pid);
  EXPECT_EQ(o.status, 0) << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
}

}  // namespace
}  // namespace vesko::cmd
