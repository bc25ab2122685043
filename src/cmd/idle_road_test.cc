// A real `vesko listen` with a watched directory and metrics on, once it
// has nothing to do: none of its threads wakes up on a timer of its own.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/eventually.h"
#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;
namespace raw = platform::httpd::testing;

// The context switches of every thread of `pid` so far, voluntary and not:
// each one is a thread that went to sleep or was put aside, so an idle
// process adds none.
std::uint64_t ContextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("voluntary_ctxt_switches:") && !line.starts_with("nonvoluntary_ctxt_switches:")) continue;
      std::istringstream fields(line.substr(line.find(':') + 1));
      std::uint64_t n = 0;
      fields >> n;
      total += n;
    }
  }
  return total;
}

TEST(IdleRoad, NothingPendingMeansNoThreadWakesUp) {
  testcli::Sandbox box;
  // The watched tree one level down, so that the server's own output beside
  // it is no change the watcher sees.
  const fs::path tree = box.dir() / "files" / "notes";
  fs::create_directories(tree);
  for (int i = 0; i < 3; ++i) std::ofstream(tree / ("n" + std::to_string(i) + ".txt")) << "quiet note " << i;
  box.Write("work/config.yml", "server:\n  metrics: true\nindexer:\n  directories:\n    - path: " + tree.string() +
                                   "\n      filetypes: [txt]\n");
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(box, address);
  ASSERT_GT(pid, 0) << box.Wait(-1).err;

  // The first scan indexes the notes; the metrics, read when scraped, say so.
  const auto scraped = [&] {
    auto r = raw::Do(address, "GET", "/metrics");
    return r && r->status == 200 ? r->body : std::string();
  };
  EXPECT_TRUE(vesko::testing::Eventually(
      [&] { return scraped().find("marvik_index_document_count 3\n") != std::string::npos; }))
      << scraped();

  // Start-up work (merges, saves, the scan's last writes) ends on its own
  // time; then a two-second window passes with hardly a switch. A timer of
  // a tenth of a second would add twenty to every window; the few allowed
  // are for one-off ends such as a connection's idle close.
  constexpr std::uint64_t kAllowed = 6;
  std::uint64_t last = 0;
  const bool quiet = vesko::testing::Eventually(
      [&] {
        const std::uint64_t before = ContextSwitches(pid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        last = ContextSwitches(pid) - before;
        return last <= kAllowed;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(0));
  EXPECT_TRUE(quiet) << last << " context switches in the last two seconds of an idle server";
  EXPECT_EQ(testcli::StopListening(box, pid).status, 0);
}

}  // namespace
}  // namespace vesko::cmd
