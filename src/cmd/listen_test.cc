// `listen` of the built program, run as a child process with a temporary
// home and data directory, serving on 127.0.0.1 until a signal ends it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/port.h"
#include "base/testing/temp_dir.h"
#include "config/config.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"

namespace vesko::cmd {
namespace {

// Binary mode keeps the bytes as written. A missing file reads as an empty string, because the
// failed stream is not reported.
std::string SlurpFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts matches that do not overlap: each search resumes just past the last hit, so "aa" is found
// once in "aaa". `what` must not be empty, since its length is what moves the search forward.
std::size_t CountOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// `status` stays -1 unless the child exited by itself, so death by a signal can't be mistaken for
// exit code 0.
struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The program with a home, a working directory and a data directory of its
// own, and only HOME, PATH and the given variables in its environment.
class CliHome {
 public:
  CliHome() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
  }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data() const { return dir_ / "data"; }

  // Returns the child's pid without waiting for it, or -1 when the spawn failed. The two output
  // files are shared by all runs of one CliHome and truncated here, so collect a run with Wait
  // before starting the next.
  pid_t Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
    args.insert(args.begin(), bin);
    // emplace leaves an existing key alone, so a caller's own HOME, PATH or other value wins over
    // these defaults.
    env.emplace("HOME", home().string());
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("NO_COLOR", "1");
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // These arrays point into the strings of `args` and `env_s`. Neither vector may grow or be
    // changed between here and the spawn; the closing null pointers mark the ends of the lists.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto cwd = std::filesystem::current_path();
    // The child inherits the current directory, so the test process moves to work() just for the
    // spawn and then moves back. The directory belongs to the whole process: another thread using
    // relative paths at this moment would be disturbed.
    std::filesystem::current_path(work());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    std::filesystem::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "spawn " << bin;
    return rc == 0 ? pid : -1;
  }

  // Blocks until the child ends and reads the output files after that, so they are complete. With
  // a pid of -1 the status remains -1.
  CliResult Wait(pid_t pid) {
    CliResult r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = SlurpFile(dir_ / "stdout");
    r.err = SlurpFile(dir_ / "stderr");
    return r;
  }

  CliResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return Wait(Start(std::move(args), std::move(env)));
  }

 private:
  vesko::testing::TempDir dir_;
};

// Starts `vesko listen` and waits until /health answers.
pid_t StartListening(CliHome& h, int port, std::vector<std::string> extra) {
  std::vector<std::string> args = {"listen", "--address", "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = h.Start(args, {{"VESKO_DATA_DIR", h.data().string()}});
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // At least 30 s of patience (300 rounds of 100 ms). The first reply of any kind ends the wait;
  // one other than 200 is recorded as a failure.
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = platform::httpd::testing::Do(address, "GET", "/health");
    if (r) {
      EXPECT_EQ(r->status, 200);
      return pid;
    }
  }
  ADD_FAILURE() << "the server never answered /health";
  // The pid is returned even after the failure, so that the caller can still signal the process
  // and collect it.
  return pid;
}

// Two runs share one data directory, one with a token and ended by SIGTERM, one without and ended
// by SIGINT. Both signals must lead to exit status 0.
TEST(ListenCommand, ServesStoresMetadataAndStopsOnSigterm) {
  CliHome h;
  const int port = vesko::testing::FreeLoopbackPort();
  pid_t pid = StartListening(h, port, {"--token", "s3cret"});
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  CliResult first = h.Wait(pid);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(CountOf(first.err, "Using authentication without https. Credentials and sessions are sent in plain "
                               "text network requests."),
            1u)
      << first.err;
  // Together with the count above, this shows that the plain text warning was the sole warning of
  // the run.
  EXPECT_EQ(CountOf(first.err, "WARN"), 1u) << first.err;

  {
    // Opens the index the stopped server left behind, in this process. The block closes it again
    // before the second server starts on the same directory.
    config::Config cfg = config::CreateDefaultConfig();
    cfg.app.directory = h.data().string();
    auto idx = server::indexer::Indexer::New(cfg);
    ASSERT_TRUE(idx) << idx.error().text();
    auto meta = (*idx)->GetMetadata();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->version, 8);
    EXPECT_EQ(meta->analyzer_fingerprint, server::indexer::AnalyzerFingerprint(true, false));
    (*idx)->Close();
  }

  // Without a token there are no credentials to warn about, so the log must hold no warning. The
  // start also shows that an existing data directory is accepted.
  pid = StartListening(h, port, {});
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  CliResult second = h.Wait(pid);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(CountOf(second.err, "WARN"), 0u) << second.err;
}

}  // namespace
}  // namespace vesko::cmd
