// The built `vesko` program as a child process for the command tests: a
// temporary home and working directory, a chosen standard input, standard
// output and standard error captured apart; a terminal under tmux; and small
// helpers for the fake servers the commands talk to.
#ifndef VESKO_CMD_CLI_RUN_TEST_H_
#define VESKO_CMD_CLI_RUN_TEST_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"

namespace vesko::cmd::testcli {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string ProgramPath() { return std::string(VESKO_BINARY_DIR) + "/vesko"; }

// Runs the program with a home and working directory of its own and only
// HOME, PATH, NO_COLOR and the given variables in its environment.
class Sandbox {
 public:
  Sandbox() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path Write(std::string_view name, std::string_view data) const { return dir_.Write(name, data); }
  // Runs the program at `path` (a copy of the built one, say) from now on.
  void UseProgram(std::string path) { program_ = std::move(path); }

  std::map<std::string, std::string> Environment(std::map<std::string, std::string> env = {}) const {
    env.emplace("HOME", home().string());
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("NO_COLOR", "1");
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    env.emplace("VESKO_DATA_DIR", (dir_ / "data").string());
    return env;
  }

  // Starts the program with `input` as its standard input; Wait collects it.
  pid_t Start(std::vector<std::string> args, std::string_view input = {}, std::map<std::string, std::string> env = {}) {
    const std::string bin = program_;
    args.insert(args.begin(), bin);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : Environment(std::move(env))) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string in_path = Write("stdin", input).string();
    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(work());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    std::filesystem::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "spawn " << bin;
    return rc == 0 ? pid : -1;
  }

  Outcome Wait(pid_t pid) {
    Outcome o;
    int status = 0;
    pid_t got = -1;
    while (pid > 0 && (got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    if (got == pid && WIFSIGNALED(status)) o.status = 128 + WTERMSIG(status);  // as a shell reports it
    o.out = ReadAll(dir_ / "stdout");
    o.err = ReadAll(dir_ / "stderr");
    return o;
  }

  Outcome Run(std::vector<std::string> args, std::string_view input = {}, std::map<std::string, std::string> env = {}) {
    return Wait(Start(std::move(args), input, std::move(env)));
  }

 private:
  vesko::testing::TempDir dir_;
  std::string program_ = ProgramPath();
};

// One run of the program on a terminal: a detached tmux session of its own
// (a private server socket) whose pane output is logged byte for byte.
class TerminalRun {
 public:
  // Runs the program in the sandbox's working directory and waits until it
  // has ended. The pane stays until the object goes away.
  TerminalRun(Sandbox& box, const std::vector<std::string>& args) : box_(box) {
    // A server of its own for every run: a server told to exit may still
    // hold its socket for a moment.
    static int runs = 0;
    socket_ = (box.dir() / ("tmux" + std::to_string(++runs) + ".sock")).string();
    log_ = box.dir() / "pane.log";
    const std::filesystem::path go = box.dir() / "go";
    // A fresh start when the sandbox held an earlier run.
    for (const char* f : {"go", "status", "status.tmp", "pane.log", "screen"}) std::filesystem::remove(box.dir() / f);
    std::string env;
    for (const auto& [k, v] : box.Environment()) env += k + "=" + vesko::testing::ShellQuote(v) + " ";
    std::string cmd =
        "cd " + vesko::testing::ShellQuote(box.work().string()) + " && exec env -i TERM=\"$TERM\" " + env + vesko::testing::ShellQuote(ProgramPath());
    for (const std::string& a : args) cmd += " " + vesko::testing::ShellQuote(a);
    // The program starts once the pane's output is being logged; after it
    // ends, the pane gets an end mark (a control sequence the terminal
    // ignores) and its status is written aside and renamed, so that the
    // test never reads a status file the shell has only just created.
    std::string script = "while [ ! -e " + vesko::testing::ShellQuote(go.string()) + " ]; do sleep 0.05; done; (" + cmd +
                         "); code=$?; printf '" + std::string(kEndMark) + "'; echo \"[exit $code]\" > " +
                         vesko::testing::ShellQuote((box.dir() / "status.tmp").string()) + "; mv " +
                         vesko::testing::ShellQuote((box.dir() / "status.tmp").string()) + " " +
                         vesko::testing::ShellQuote((box.dir() / "status").string()) + "; sleep 600";
    box.Write("pane.sh", script);
    EXPECT_EQ(Tmux("new-session -d -s t -x 160 -y 40 " + vesko::testing::ShellQuote("sh " + (box.dir() / "pane.sh").string())), 0);
    EXPECT_EQ(Tmux("pipe-pane -t t -o " + vesko::testing::ShellQuote("cat >> " + vesko::testing::ShellQuote(log_.string()))), 0);
    box.Write("go", "");
    vesko::testing::Eventually([&] { return std::filesystem::exists(box.dir() / "status"); },
                               vesko::testing::kEventTimeout, std::chrono::milliseconds(50));
    status_ = ReadAll(box.dir() / "status");
    EXPECT_FALSE(status_.empty()) << "the program never ended under tmux";
    // pipe-pane hands the output over asynchronously: wait for the end mark.
    EXPECT_TRUE(vesko::testing::Eventually([&] { return ReadAll(log_).find(kEndMark) != std::string::npos; },
                                           vesko::testing::kEventTimeout, std::chrono::milliseconds(50)))
        << "the pane's log never got the end mark: " << ReadAll(log_);
  }
  ~TerminalRun() { Tmux("kill-server"); }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  // "[exit N]\n"
  const std::string& status() const { return status_; }
  // Every byte the pane received from the program, carriage returns included.
  std::string Output() const {
    std::string out = ReadAll(log_);
    if (const std::size_t end = out.find(kEndMark); end != std::string::npos) out.resize(end);
    return out;
  }
  // The visible screen, trailing blank lines left out.
  std::string Screen() const {
    const std::string file = (box_.dir() / "screen").string();
    Tmux("capture-pane -p -t t", file);
    std::string s = ReadAll(file);
    while (s.ends_with("\n\n")) s.pop_back();
    return s;
  }

 private:
  int Tmux(const std::string& args, const std::string& output = "/dev/null") const {
    const std::string cmd = "tmux -S " + vesko::testing::ShellQuote(socket_) + " " + args + " >" + vesko::testing::ShellQuote(output) + " 2>/dev/null";
    return std::system(("TERM=xterm " + cmd).c_str()) == 0 ? 0 : 1;
  }

  // An operating system command of a number no terminal uses.
  static constexpr std::string_view kEndMark = "\033]7777;end\007";

  Sandbox& box_;
  std::string socket_;
  std::filesystem::path log_;
  std::string status_;
};

// Percent escapes and "+" of a URL query component decoded.
inline std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The search query a GET /search?query=... carries.
inline nlohmann::json SearchQueryOf(std::string_view target) {
  const std::size_t at = target.find("query=");
  if (at == std::string_view::npos) return nlohmann::json();
  std::string_view raw = target.substr(at + 6);
  raw = raw.substr(0, raw.find('&'));
  return nlohmann::json::parse(QueryUnescape(raw), nullptr, false);
}

// A search reply of documents numbered [from, to) with "page_key" `next`.
inline std::string SearchPage(int from, int to, std::string_view next) {
  nlohmann::json docs = nlohmann::json::array();
  for (int i = from; i < to; ++i) {
    docs.push_back({{"url", "http://x.test/" + std::to_string(i)},
                    {"title", "Doc " + std::to_string(i)},
                    {"domain", "x.test"},
                    {"score", 1.5},
                    {"added", 100 + i},
                    {"updated", 200 + i},
                    {"language", "en"},
                    {"type", 0},
                    {"user_id", 0}});
  }
  return nlohmann::json{{"documents", docs}, {"page_key", next}, {"total", to - from}}.dump();
}

inline bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace vesko::cmd::testcli

#endif  // VESKO_CMD_CLI_RUN_TEST_H_
