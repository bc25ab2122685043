// The road of a damaged search index: a byte changed in the newest segment
// file of an index written by a real `vesko listen` is reported by
// `vesko doctor` with the way to recover, `vesko listen` refuses to start
// over it, and `vesko listen --repair-index` starts, keeping the damaged
// file in quarantine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;

class RepairRoad {
 public:
  RepairRoad() : address_("127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort())) {}

  // Starts `listen` with `extra` flags and waits for /health; false when
  // the server ended or never answered.
  bool StartServer(std::vector<std::string> extra = {}) {
    pid_ = testcli::StartListening(box_, address_, std::move(extra));
    return pid_ > 0;
  }

  testcli::Outcome StopServer() { return testcli::StopListening(box_, pid_); }

  // Runs `listen` that is expected to end by itself; killed after a
  // generous deadline so that a server that wrongly starts fails the test
  // rather than hanging it.
  testcli::Outcome RunRefusedServer() {
    const pid_t pid = box_.Start({"listen", "--address", address_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      testcli::Outcome o = box_.Wait(pid);
      o.status = -1;
      return o;
    }
    testcli::Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.err = testcli::ReadAll(box_.dir() / "stderr");
    return o;
  }

  testcli::Outcome Doctor() { return box_.Run({"-u", "http://" + address_, "doctor"}); }

  bool Add(const std::string& word) {
    auto added = platform::httpd::testing::Do(address_, "POST", "/api/add",
                                              {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                              "url=http%3A%2F%2Fx.test%2F" + word + "&title=" + word + "&text=" + word);
    return added && added->status == 201;
  }

  fs::path Store() const { return box_.dir() / "data" / "index.db" / "store"; }
  // What the last program started wrote to its standard error.
  std::string Err() const { return testcli::ReadAll(box_.dir() / "stderr"); }

  ~RepairRoad() { (void)StopServer(); }

 private:
  testcli::Sandbox box_;
  std::string address_;
  pid_t pid_ = -1;
};

std::set<std::string> SegmentFiles(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".dru") out.insert(it->path().filename().string());
  }
  return out;
}

TEST(IndexRepairRoad, DamagedIndexIsReportedRefusedAndRepairedOnRequest) {
  RepairRoad road;
  ASSERT_TRUE(road.StartServer()) << "the server never answered /health: " << road.Err();
  ASSERT_TRUE(road.Add("kiwi"));
  ASSERT_TRUE(road.Add("mango"));
  const testcli::Outcome stopped = road.StopServer();
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  // An intact index: the doctor says so (the server is down, which is its
  // own error).
  testcli::Outcome doctor = road.Doctor();
  EXPECT_TRUE(testcli::Has(doctor.out, "ok local.index: Search index ")) << doctor.out;

  // One changed byte in the middle of the newest segment file that the
  // index's record names. A merge that the stop cut short may have left a
  // newer file that no record names yet (a loaded machine makes that
  // likely); damaging it changes nothing, so each file from the newest is
  // tried until the doctor sees the damage.
  const std::set<std::string> files = SegmentFiles(road.Store());
  ASSERT_FALSE(files.empty());
  std::string newest;
  fs::path newest_path;
  for (auto it = files.rbegin(); it != files.rend() && newest.empty(); ++it) {
    const fs::path path = road.Store() / *it;
    const std::string intact = testcli::ReadAll(path);
    ASSERT_GT(intact.size(), 100u);
    std::string bytes = intact;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    doctor = road.Doctor();
    if (testcli::Has(doctor.out, "is damaged: ")) {
      newest = *it;
      newest_path = path;
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << intact;
    }
  }
  ASSERT_FALSE(newest.empty()) << "no damaged segment file was noticed: " << doctor.out;

  EXPECT_EQ(doctor.status, 1);
  EXPECT_TRUE(testcli::Has(doctor.out, "error local.index: Search index ")) << doctor.out;
  EXPECT_TRUE(testcli::Has(doctor.out, newest_path.string())) << doctor.out;
  EXPECT_TRUE(testcli::Has(doctor.out, "vesko listen --repair-index")) << doctor.out;

  const testcli::Outcome refused = road.RunRefusedServer();
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(testcli::Has(refused.err, newest_path.string())) << refused.err;
  EXPECT_TRUE(testcli::Has(refused.err, "--repair-index")) << refused.err;
  EXPECT_EQ(SegmentFiles(road.Store()), files);

  ASSERT_TRUE(road.StartServer({"--repair-index"})) << "the server did not start in repair mode: " << road.Err();
  const testcli::Outcome repaired = road.StopServer();
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "Search index rolled back to its last intact snapshot record")) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "documents_lost")) << repaired.err;
  const fs::path quarantine = road.Store().string() + ".quarantine";
  EXPECT_TRUE(fs::exists(quarantine / newest)) << repaired.err;
  EXPECT_FALSE(fs::exists(newest_path));

  doctor = road.Doctor();
  EXPECT_TRUE(testcli::Has(doctor.out, "ok local.index: Search index ")) << doctor.out;
  EXPECT_FALSE(testcli::Has(doctor.out, "error local.index")) << doctor.out;
}

}  // namespace
}  // namespace vesko::cmd
