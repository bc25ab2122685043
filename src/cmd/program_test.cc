// The built `vesko` program run as a child process: exit statuses, the
// "Error!" line of start-up failures, configuration selection and logging.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "cmd/root.h"
#include "logging/log.h"
#include "logging/manager.h"

namespace vesko::cmd {
namespace {

// A status of -1 means no exit code was obtained: the spawn failed or a signal ended the child. No
// test expects it, so either case shows up as a failed check.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program in `dir` (its working directory and HOME) with only the
// given environment variables besides HOME and PATH.
class Program {
 public:
  Program() {
    // Both directories have to exist before Run: HOME points at one, and current_path throws if
    // the other is not there.
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
  }

  // Names are relative to the temporary directory, not to the child's working directory. A file
  // that the child opens by a bare name goes under "work/": "work/bad.yml" is "bad.yml" to the
  // program.
  std::filesystem::path Write(std::string_view name, std::string_view data) { return dir_.Write(name, data); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Blocks until the child ends and returns copies of its output. The output goes to files, so a
  // child that writes a lot cannot stall on a full pipe. A second Run truncates the same two
  // files, but Outcomes returned earlier keep their own text.
  Outcome Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so a test that passes its own HOME, PATH or
    // ASAN_OPTIONS keeps it.
    env.emplace("HOME", (dir_ / "home").string());
    env.emplace("PATH", "/usr/bin:/bin");
    // In a build with AddressSanitizer, a leak report would add text to standard error and could
    // change the exit status, and the tests compare both.
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // These arrays point into the strings of argv_s and env_s, so neither vector may grow or
    // change before the spawn. posix_spawn finds the end of each array by its null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = (dir_ / "stdout").string();
    const std::string err_path = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its standard input gets end of file at once instead of waiting on the
    // terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts in the work directory.
    const auto cwd = std::filesystem::current_path();
    // posix_spawn hands the caller's current directory to the child, so the test process itself
    // moves there and back. It returns before rc is looked at, so a failed spawn does not leave it
    // in the wrong place. The directory belongs to the whole process, so no other thread may
    // depend on it meanwhile.
    std::filesystem::current_path(dir_ / "work");
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    std::filesystem::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    Outcome o;
    // posix_spawn returns the error number itself. After a failure there is no child to wait for,
    // and the files may be missing or left from an earlier Run.
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << bin << ": " << rc;
      return o;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = ReadFile(out_path);
    o.err = ReadFile(err_path);
    return o;
  }

 private:
  vesko::testing::TempDir dir_;
};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(Program, Version) {
  Program p;
  const Outcome o = p.Run({"--version"});
  EXPECT_EQ(o.status, 0);
  // A search by rfind from position 0 can match only at the very start, so comparing it with 0 is
  // a prefix test. The tests below use the same form.
  EXPECT_EQ(o.out.rfind("vesko version v0.22.0", 0), 0u) << o.out;
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_TRUE(o.err.empty()) << o.err;
}

TEST(Program, HelpNeedsNoConfiguration) {
  Program p;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"crawl"}, {"crawl", "list", "--help"}}) {
    // The path would make start-up fail, so status 0 shows that help is printed without loading a
    // configuration, whether it is asked for by no arguments, by a group without a subcommand or
    // by --help.
    const Outcome o = p.Run(args, {{"VESKO_CONFIG", "/nonexistent"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Contains(o.out, "Usage:")) << o.out;
    EXPECT_TRUE(o.err.empty()) << o.err;
  }
}

TEST(Program, StartUpFailuresEndWithErrorLine) {
  Program p;
  // An empty VESKO_CONFIG counts as a chosen path and fails, while an empty MARVIK_CONFIG is
  // ignored in ConfigurationSourceOrder. NO_COLOR keeps the line free of colour codes, so it can
  // be matched from its first character.
  const Outcome empty = p.Run({"crawl", "list"}, {{"VESKO_CONFIG", ""}, {"NO_COLOR", "1"}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err.rfind("Error! Failed to initialize config: inspect config file: ", 0), 0u) << empty.err;
  EXPECT_TRUE(empty.out.empty());

  const Outcome missing = p.Run({"crawl", "list", "--config", "missing.yml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Contains(missing.err, "Error! Failed to initialize config: inspect config file: ")) << missing.err;

  p.Write("work/bad.yml", "app: [unclosed\n");
  const Outcome bad = p.Run({"crawl", "list", "--config", "bad.yml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.err, "Error! Failed to initialize config: ")) << bad.err;
}

TEST(Program, ConfigurationSourceOrder) {
  Program p;
  const std::string good = p.Write("good.yml", "app:\n  log_level: info\n").string();
  // A command past the start-up reaches its handler, which asks for its
  // credential before anything else.
  const std::string reached =
      "Error: missing Readwise API token; set VESKO_IMPORT_READWISE_TOKEN or use --api-token\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool starts;
  };
  const Case cases[] = {
      {{"import", "readwise"}, {{"MARVIK_CONFIG", ""}}, true},                     // empty: ignored
      {{"import", "readwise"}, {{"MARVIK_CONFIG", "/nonexistent"}}, false},        // non-empty: explicit
      {{"import", "readwise"}, {{"VESKO_CONFIG", good}, {"MARVIK_CONFIG", "/x"}}, true},
      {{"import", "readwise", "--config", good}, {{"VESKO_CONFIG", "/nonexistent"}}, true},  // the flag wins
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env.emplace("NO_COLOR", "1");
    const Outcome o = p.Run(c.args, env);
    // Both kinds of case exit with 1, since the handler stops for lack of a token. Only the
    // message tells whether start-up was passed.
    EXPECT_EQ(o.status, 1);
    if (c.starts) {
      EXPECT_TRUE(o.err.ends_with(reached)) << o.err;
    } else {
      EXPECT_TRUE(Contains(o.err, "Error! Failed to initialize config: ")) << o.err;
    }
  }
}

TEST(Program, LogLevelFlagOverridesTheFile) {
  Program p;
  const std::string cfg = p.Write("debug.yml", "app:\n  log_level: debug\n").string();
  const Outcome with_file = p.Run({"import", "readwise", "--config", cfg}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(Contains(with_file.err, "Config initialization complete")) << with_file.err;
  EXPECT_TRUE(Contains(with_file.err, "Logging initialization complete")) << with_file.err;
  // The two "initialization complete" lines are debug messages, so they vanish at info. The token
  // error still has to appear, which shows that the run got past start-up and did not just fall
  // silent earlier.
  const Outcome with_flag = p.Run({"import", "readwise", "--config", cfg, "--log-level", "info"}, {{"NO_COLOR", "1"}});
  EXPECT_FALSE(Contains(with_flag.err, "initialization complete")) << with_flag.err;
  EXPECT_TRUE(Contains(with_flag.err, "missing Readwise API token")) << with_flag.err;
}

TEST(Program, UnwritableLogFileFallsBackToStandardError) {
  Program p;
  const std::string unwritable =
      p.Write("unwritable.yml", "app:\n  log_file: " + (p.dir() / "no" / "such" / "dir.log").string() + "\n").string();
  // The debug level is needed to see "Logging initialization complete", the proof that records
  // still come out after the fallback.
  const Outcome u = p.Run({"crawl", "list", "--config", unwritable, "-l", "debug"}, {{"NO_COLOR", "1"}});
  EXPECT_TRUE(Contains(u.err, "Failed to open log file, falling back to stderr")) << u.err;
  EXPECT_TRUE(Contains(u.err, "Logging initialization complete")) << u.err;  // still logging, on stderr
}

// Captures what this process writes to standard error while it lives.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so output is caught whether it goes through stdio or straight
  // to the descriptor. The flush sends text buffered earlier to the old target. Finish has to be
  // called once, as nothing else puts the descriptor back.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string Finish() {
    // Flushed before the switch back, or buffered text would land on the real standard error and
    // be missing from the result.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    return ReadFile(path());
  }

 private:
  std::string path() const { return (dir_ / "stderr").string(); }
  vesko::testing::TempDir dir_;
  int saved_ = -1;
};

// The configuration loader refuses unknown levels and formats, so InitLog's
// own corrections are reached only by a record that skipped validation.
TEST(InitLog, CorrectsLevelAndFormatAndFallsBack) {
  vesko::testing::TempDir dir;
  config::App& app = ProcessConfig().app;
  // The test edits the configuration shared by the whole process, so it keeps a copy and puts it
  // back before the checks.
  const config::App saved = app;
  app.log_level = "verbose";
  app.log_format = "xml";
  app.log_file = (dir / "missing" / "vesko.log").string();
  StderrCapture capture;
  // Starting from info makes the "after init" debug record meaningful: it appears only if InitLog
  // replaced "verbose" with debug and applied it.
  logging::SetGlobalLevel(logging::Level::kInfo);
  InitLog();
  logging::Debug().Msg("after init");
  const std::string err = capture.Finish();
  (void)logging::DefaultManager().Close();
  logging::SetGlobalLevel(logging::Level::kInfo);
  app = saved;
  EXPECT_TRUE(Contains(err, "Invalid log level, using debug")) << err;
  EXPECT_TRUE(Contains(err, "log_level=verbose")) << err;
  EXPECT_TRUE(Contains(err, "Invalid log format, using text")) << err;
  EXPECT_TRUE(Contains(err, "Failed to open log file, falling back to stderr")) << err;
  EXPECT_TRUE(Contains(err, "after init")) << err;  // debug level, on standard error
}

TEST(Program, CommandLineErrors) {
  Program p;
  const Outcome bogus = p.Run({"bogus"});
  EXPECT_EQ(bogus.status, 1);
  // Command-line errors start with "Error:" and are followed by the usage text, unlike the
  // "Error!" of start-up failures.
  EXPECT_EQ(bogus.err.rfind("Error: unknown command \"bogus\" for \"vesko\"\nUsage:\n  vesko [command]\n", 0), 0u)
      << bogus.err;

  const Outcome show = p.Run({"crawl", "show"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.err.rfind("Error: accepts 1 arg(s), received 0\nUsage:\n  vesko crawl show JOB_ID [flags]\n", 0), 0u)
      << show.err;

  // The format is checked before the start-up, so a broken configuration
  // does not hide it.
  const Outcome format = p.Run({"crawl", "show", "X", "--format", "xml"}, {{"VESKO_CONFIG", "/nonexistent"}});
  EXPECT_EQ(format.status, 1);
  EXPECT_EQ(format.err.rfind("Error: invalid --format \"xml\": expected text, json, jsonl, or csv\nUsage:", 0), 0u)
      << format.err;
}

TEST(Program, DeprecatedAliasAndExclusiveFlags) {
  Program p;
  // No urls.txt exists in the work directory, so the handler's own error has to name it, which
  // shows that the old flag's value arrived.
  const Outcome index = p.Run({"index", "--url-list", "urls.txt"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(index.status, 1);
  EXPECT_EQ(index.err.rfind("Flag --url-list has been deprecated, use --input instead\n", 0), 0u) << index.err;
  // The alias is read as the input file.
  EXPECT_TRUE(Contains(index.err, "Error: failed to read input \"urls.txt\": open urls.txt: ")) << index.err;

  // The exclusion is checked after the start-up (a broken configuration ends
  // the run first) and before the handler.
  const Outcome broken =
      p.Run({"import", "raindrop", "--input", "x.csv", "--api-token", "t"}, {{"VESKO_CONFIG", "/nonexistent"}});
  EXPECT_TRUE(Contains(broken.err, "Failed to initialize config")) << broken.err;
  const Outcome raindrop = p.Run({"import", "raindrop", "--input", "x.csv", "--api-token", "t"});
  EXPECT_EQ(raindrop.status, 1);
  EXPECT_EQ(raindrop.err.rfind("Error: flags --input and --api-token cannot be used together\nUsage:", 0), 0u)
      << raindrop.err;
}

TEST(Program, CompletionScriptIsValidBash) {
  Program p;
  const Outcome o = p.Run({"completion"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string script = p.Write("completion.bash", o.out).string();
  // With -n bash parses the script without running it and gives a non-zero status on a syntax
  // error.
  EXPECT_EQ(std::system(("bash -n " + script).c_str()), 0);
  EXPECT_TRUE(Contains(o.out, "\"vesko import browser\") words=\"bookmarks history ")) << o.out;
}

TEST(EarlyLogLevel, FirstVariableWinsAndOnlyExactDebug) {
  struct Case {
    const char* vesko;   // nullptr: unset
    const char* marvik;  // nullptr: unset
    logging::Level want;
  };
  // The first row shows that a VESKO variable that is set but empty still hides the MARVIK one, so
  // the result is info, not debug. The second shows that the comparison is case-sensitive.
  const Case cases[] = {
      {"", "debug", logging::Level::kInfo},
      {"DEBUG", nullptr, logging::Level::kInfo},
      {nullptr, "debug", logging::Level::kDebug},
      {"debug", nullptr, logging::Level::kDebug},
      {nullptr, nullptr, logging::Level::kInfo},
  };
  for (const Case& c : cases) {
    // Each case sets or unsets both variables, so nothing carries over from the row before.
    c.vesko ? ::setenv("VESKO__APP__LOG_LEVEL", c.vesko, 1) : ::unsetenv("VESKO__APP__LOG_LEVEL");
    c.marvik ? ::setenv("MARVIK__APP__LOG_LEVEL", c.marvik, 1) : ::unsetenv("MARVIK__APP__LOG_LEVEL");
    EXPECT_EQ(EarlyLogLevel(), c.want);
  }
  ::unsetenv("VESKO__APP__LOG_LEVEL");
  ::unsetenv("MARVIK__APP__LOG_LEVEL");
}

}  // namespace
}  // namespace vesko::cmd
