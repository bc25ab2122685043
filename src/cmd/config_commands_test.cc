// The `config` commands and `reload`, run through the command tree in
// process with a temporary home and working directory.
#include "cmd/config_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "cmd/root.h"
#include "cmd/scoped_env_test.h"

namespace vesko::cmd {
namespace {

using testenv::ScopedEnvVar;

// The result of one command run in process: the exit status its error maps to and the text of both
// streams.
struct TreeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Read in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string.
std::string FileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own home and working directory and overrides the variables that could lead
// to a configuration of the machine. NO_COLOR keeps escape sequences out, so whole outputs can be
// compared.
class ConfigCommandsTest : public ::testing::Test {
 protected:
  ConfigCommandsTest()
      : home_var_("HOME", (dir_ / "home").c_str()),
        config_var_("VESKO_CONFIG", nullptr),
        legacy_var_("MARVIK_CONFIG", nullptr),
        data_var_("VESKO_DATA_DIR", nullptr),
        local_var_("LOCALAPPDATA", nullptr),
        app_var_("APPDATA", nullptr),
        color_var_("NO_COLOR", "1") {}

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(work());
    // Saved before the change, so that TearDown can go back. Relative names in the tests, such as
    // "conf/new.yml", resolve against work().
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work());
  }
  void TearDown() override {
    // Leaves the temporary directory before `dir_` is destroyed.
    std::filesystem::current_path(cwd_);
    // Nothing of these commands creates the data directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "vesko"));
  }

  std::filesystem::path work() const { return dir_ / "work"; }

  TreeRun Run(std::vector<std::string> args) {
    // A new tree for every run, so flags set by one run do not carry over into the next.
    std::unique_ptr<platform::cli::Command> root = NewRootCommand();
    std::ostringstream out, err;
    root->SetOutput(&out, &err);
    const Status st = platform::cli::Execute(*root, platform::cli::Args(args));
    return {platform::cli::ExitStatus(st), out.str(), err.str()};
  }

  // Must stay ahead of the variable guards: members are built in declaration order, and
  // `home_var_` uses this path.
  vesko::testing::TempDir dir_;
  ScopedEnvVar home_var_, config_var_, legacy_var_, data_var_, local_var_, app_var_, color_var_;
  std::filesystem::path cwd_;
};

TEST_F(ConfigCommandsTest, PathAndValidate) {
  TreeRun path = Run({"config", "path"});
  EXPECT_EQ(path.status, 0);
  // The temporary home holds no configuration file, so the defaults are used.
  EXPECT_EQ(path.out, "(defaults)\n");
  TreeRun valid = Run({"config", "validate"});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "Configuration valid: (defaults)\n");

  // The list is never closed, so the file is not valid YAML.
  std::ofstream(work() / "broken.yml") << "app: [\n";
  {
    // Limited to this block; the runs after it name their file with --config.
    ScopedEnvVar broken("VESKO_CONFIG", "broken.yml");
    path = Run({"config", "path"});
    EXPECT_EQ(path.status, 0) << path.err;
    // The variable holds a relative name, yet the command prints the full path.
    EXPECT_EQ(path.out, (work() / "broken.yml").string() + "\n");
    TreeRun show = Run({"config", "show"});
    EXPECT_EQ(show.status, 1);
    EXPECT_TRUE(show.err.starts_with("Error: ")) << show.err;
    // `show` leaves the usage text on, unlike `validate`, `create` and `reload`.
    EXPECT_NE(show.err.find("Usage:"), std::string::npos);
  }

  std::ofstream(work() / "langs.yml") << "indexer:\n  languages: [en, xx, de, klingon]\n";
  valid = Run({"config", "validate", "--config", "langs.yml"});
  EXPECT_EQ(valid.status, 1);
  // Both bad entries have to appear, in the order of the file; a check that stops at the first
  // would name "xx" only.
  EXPECT_TRUE(valid.err.starts_with("Error: unsupported language(s) in indexer.languages: xx, klingon\n"))
      << valid.err;

  std::ofstream(work() / "ok.yml") << "indexer:\n  languages: [en, de]\n";
  valid = Run({"config", "validate", "--config", "ok.yml"});
  EXPECT_EQ(valid.out, "Configuration valid: " + (work() / "ok.yml").string() + "\n") << valid.err;

  // A file named explicitly has to exist; there is no fallback to the defaults.
  TreeRun missing = Run({"config", "path", "--config", "missing.yml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.yml"), std::string::npos) << missing.err;
}

TEST_F(ConfigCommandsTest, CreateNeverOverwrites) {
  TreeRun created = Run({"config", "create", "conf/new.yml"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "\xE2\x9C\x93 Config file created: conf/new.yml\n");
  struct stat st;
  ASSERT_EQ(::stat((work() / "conf").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((work() / "conf/new.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = FileText(work() / "conf/new.yml");

  TreeRun again = Run({"config", "create", "conf/new.yml"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: config file \"conf/new.yml\" already exists\n");
  // The refused second run must leave the content as it was, not just report an error.
  EXPECT_EQ(FileText(work() / "conf/new.yml"), before);

  // A regular file where a directory is needed: mkdir fails with EEXIST, and the stat check then
  // turns it down.
  std::ofstream(work() / "plain") << "x";
  TreeRun blocked = Run({"config", "create", "plain/new.yml"});
  EXPECT_EQ(blocked.status, 1);
  // Only the start is compared, since the rest is the system's own error wording.
  EXPECT_TRUE(blocked.err.starts_with("Error: create config file: create config directory: mkdir plain: "))
      << blocked.err;

  TreeRun commented = Run({"config", "create"});
  EXPECT_EQ(commented.status, 0);
  // Without a name the same text goes to the output instead of a file.
  EXPECT_EQ(commented.out, before);
  std::istringstream lines(commented.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "# Commented settings are examples and do not override web configuration.");
  std::getline(lines, line);
  EXPECT_EQ(line, "# Uncomment a section and selected settings to manage them in this file.");
  // Counts the lines after the two header lines. The lower bound keeps the test from passing on a
  // nearly empty configuration.
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.starts_with("# ")) << line;
    ++n;
  }
  EXPECT_GT(n, 50);
}

TEST_F(ConfigCommandsTest, FullFormLoadsBackAndShowRedacts) {
  TreeRun full = Run({"config", "create", "--full"});
  EXPECT_EQ(full.status, 0);
  EXPECT_TRUE(full.out.starts_with("app:\n    directory: ")) << full.out.substr(0, 80);
  // An empty map stays on its key's line; this also pins the indent of four.
  EXPECT_NE(full.out.find("\n    oauth: {}\n"), std::string::npos);
  std::ofstream(work() / "full.yml") << full.out;

  // The full form reads back into the same configuration as no file.
  TreeRun from_defaults = Run({"config", "show"});
  TreeRun from_full = Run({"config", "show", "--config", "full.yml"});
  EXPECT_EQ(from_defaults.status, 0) << from_defaults.err;
  EXPECT_EQ(from_full.status, 0) << from_full.err;
  EXPECT_EQ(from_full.out, from_defaults.out);
  // `show` redacts, so a difference in a secret could stay hidden in its output. The loaded
  // records are therefore compared through the unredacted encoding too.
  auto a = config::LoadForInspection("", false, {});
  auto b = config::LoadForInspection((work() / "full.yml").string(), true, {});
  ASSERT_TRUE(a && b);
  auto yaml_a = EncodeConfigYAML(a->config, 4);
  auto yaml_b = EncodeConfigYAML(b->config, 4);
  ASSERT_TRUE(yaml_a && yaml_b);
  EXPECT_EQ(*yaml_a, *yaml_b);
  // Encoding, loading and encoding again must give the very text that `create --full` printed.
  EXPECT_EQ(*yaml_b, full.out);

  // Places secrets at three depths: a plain field, a value in a map and a field of a record inside
  // a list.
  std::ofstream(work() / "secrets.yml") << "app:\n  access_token: tok-abc-123\n"
                                           "crawler:\n  headers:\n    X-Api: hdr-value-456\n"
                                           "  cookies:\n    - name: s\n      value: cookie-789\n"
                                           "      domain: example.com\n";
  TreeRun show = Run({"config", "show", "--config", "secrets.yml"});
  EXPECT_EQ(show.status, 0) << show.err;
  // The key must still be there; only its value is hidden. `show` indents by two, where `create`
  // uses four.
  EXPECT_TRUE(show.out.starts_with("app:\n  access_token: ")) << show.out.substr(0, 80);
  for (const char* secret : {"tok-abc-123", "hdr-value-456", "cookie-789"}) {
    EXPECT_EQ(show.out.find(secret), std::string::npos) << secret;
  }
  // The token given as a flag is redacted as well.
  show = Run({"config", "show", "--token", "flag-token-0"});
  EXPECT_EQ(show.out.find("flag-token-0"), std::string::npos);
}

// Pairs texts that look like another type with real values of such types: the texts need quotes,
// and the whole float needs its ".0".
TEST(ConfigYAML, ScalarsReadBackAsTheirType) {
  config::Value::Map m;
  m.emplace("text_true", config::Value("true"));
  m.emplace("text_num", config::Value("0700"));
  m.emplace("text_null", config::Value("null"));
  m.emplace("float", config::Value(2.0));
  m.emplace("small", config::Value(0.1));
  m.emplace("list", config::Value(config::Value::List{}));
  m.emplace("nothing", config::Value());
  auto yaml = EncodeValueYAML(config::Value(m), 2);
  ASSERT_TRUE(yaml);
  // The keys come out sorted, not in the order they were added above.
  EXPECT_EQ(*yaml,
            "float: 2.0\nlist: []\nnothing: null\nsmall: 0.1\ntext_null: \"null\"\ntext_num: \"0700\"\n"
            "text_true: \"true\"\n");
}

TEST(ConfigYAML, Commented) {
  // A blank line still gets its "# ", and the indent of the nested line is kept behind the prefix.
  EXPECT_EQ(CommentedConfig("a:\n\n    b: 1\n"), std::string(kConfigHeader) + "# a:\n# \n#     b: 1\n");
  // A last line without a newline gets one.
  EXPECT_EQ(CommentedConfig("last"), std::string(kConfigHeader) + "# last\n");
}

// One connection on 127.0.0.1: answers 204 after reading the request, or,
// when slow, waits for the client to give up.
class FakeReloadServer {
 public:
  explicit FakeReloadServer(bool slow) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname then tells
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started after listen, so a client can connect as soon as the constructor has returned, even
    // before accept runs.
    thread_ = std::thread([this, slow] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads on until the blank line that ends the headers, since a request may arrive in several
      // pieces.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Written without a lock; the join in Finish is what makes reading it from the test thread
      // correct.
      request_ = req;
      if (slow) {
        // Sends no reply and drops what arrives until recv reports that the client closed or
        // failed.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // Joins the thread before closing the listening socket, as the thread may still be waiting in
  // accept on it.
  ~FakeReloadServer() {
    Finish();
    ::close(fd_);
  }
  // Stops accepting and waits for the connection to end.
  void Finish() {
    ::shutdown(fd_, SHUT_RDWR);
    // The check allows a second call: a test may call Finish itself before the destructor does.
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Read after Finish.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A port on 127.0.0.1 with nothing listening.
std::string ClosedPortURL() {
  // The port was really assigned a moment ago and is given up on return. No client connects, so
  // the slow mode plays no part.
  FakeReloadServer gone(true);
  std::string url = gone.url();
  return url;  // closed when `gone` is destroyed
}

TEST_F(ConfigCommandsTest, ReloadOutcomes) {
  TreeRun stopped = Run({"reload", "--server-url", ClosedPortURL()});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err.starts_with("Error: reload failed: ")) << stopped.err;
  // `reload` turns the usage text off, as a server that does not answer is no mistake in the
  // command line.
  EXPECT_EQ(stopped.err.find("Usage:"), std::string::npos) << stopped.err;

  {
    FakeReloadServer fake(false);
    TreeRun ok = Run({"reload", "--server-url", fake.url(), "--token", "t0k"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // The 204 reply has no body and so no report about the configuration, which leads to the plain
    // message.
    EXPECT_EQ(ok.out, "Server, database, and indexer reloaded.\n");
    // Needed before request() is read.
    fake.Finish();
    EXPECT_TRUE(fake.request().starts_with("POST /api/reload HTTP/1.1\r\n")) << fake.request();
    EXPECT_NE(fake.request().find("X-Access-Token: t0k\r\n"), std::string::npos) << fake.request();
  }

  FakeReloadServer slow(true);
  const auto start = std::chrono::steady_clock::now();
  // The flag is given explicitly, so `reload` must not replace it with its own timeout of 0.
  TreeRun timed_out = Run({"reload", "--client-timeout", "1", "--server-url", slow.url()});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(timed_out.status, 1);
  EXPECT_TRUE(timed_out.err.starts_with("Error: reload failed: ")) << timed_out.err;
  // The lower bound shows that the command really waited, with some slack for timer precision; the
  // wide upper bound allows for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vesko::cmd
