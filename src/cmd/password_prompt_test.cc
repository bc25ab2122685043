// The password prompt: its model driven by key messages, the refusal of a
// standard input that is no terminal, and one real prompt under tmux, where
// `user create --offline --admin` is typed into and writes the store.
#include "cmd/password_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cmd/cli_run_test.h"
#include "server/model/db.h"
#include "server/model/user.h"

namespace vesko::cmd {
namespace {

namespace term = ::vesko::platform::terminal;

// Keys that type nothing, such as "enter" or "backspace", leave `text` empty, and the model then
// goes by the name.
term::Msg PromptKey(std::string name, std::string text = {}) { return term::Msg(term::KeyEvent{name, text}); }

TEST(PasswordPromptModel, MasksTheInputAndEnds) {
  PasswordModel m("Password: ");
  EXPECT_FALSE(m.Init().empty());  // the cursor blinks
  // The keys build "sec", a space and a two-byte letter; backspace must remove that letter whole,
  // both bytes, before "x" makes the value "sec x".
  for (const char* c : {"s", "e", "c"}) (void)m.Update(PromptKey(c, c));
  (void)m.Update(PromptKey("space", " "));
  (void)m.Update(PromptKey("\xC3\xA9", "\xC3\xA9"));
  (void)m.Update(PromptKey("backspace"));
  (void)m.Update(PromptKey("x", "x"));
  EXPECT_EQ(m.Value(), "sec x");
  const std::string view = m.View();
  // The field holds five characters; this asks for at least four stars right after the prompt, and
  // the searches below make sure no typed letter shows.
  EXPECT_TRUE(view.starts_with("Password: ****")) << view;
  EXPECT_TRUE(view.ends_with("\n")) << view;
  EXPECT_EQ(view.find("sec"), std::string::npos) << view;
  EXPECT_EQ(view.find('x'), std::string::npos) << view;

  const term::Cmd quit = m.Update(PromptKey("enter"));
  EXPECT_EQ(quit.kind(), term::Cmd::Kind::kQuit);
  EXPECT_TRUE(m.done());
  EXPECT_FALSE(m.err());
  EXPECT_EQ(m.View(), "");  // the prompt line goes away

  // Something is typed first, so the cancel is tested on a field that is not empty. done() must
  // stay false, as it marks a password ended with Enter.
  for (const char* key : {"esc", "ctrl+c"}) {
    PasswordModel c("Confirm password: ");
    (void)c.Update(PromptKey("a", "a"));
    EXPECT_EQ(c.Update(PromptKey(key)).kind(), term::Cmd::Kind::kQuit) << key;
    ASSERT_TRUE(c.err()) << key;
    EXPECT_EQ(c.err()->text(), "cancelled");
    EXPECT_FALSE(c.done());
    EXPECT_EQ(c.View(), "");
  }
}

// Standard input replaced for the life of the object.
class PromptStdinRedirect {
 public:
  // The duplicate is taken before dup2 overwrites descriptor 0; without it the original input
  // could not be put back.
  explicit PromptStdinRedirect(const char* path) : saved_(::dup(STDIN_FILENO)) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~PromptStdinRedirect() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(PasswordPromptTerminal, StandardInputMustBeATerminal) {
  PromptStdinRedirect devnull("/dev/null");
  Result<std::string> got = ReadPasswordFromTerminal("Password: ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "standard input is not a terminal");
  // The same refusal through the default reader, with the prefix PromptConfirmedPassword adds. It
  // comes from the first read, so no confirmation is asked for.
  got = PromptConfirmedPassword("Password: ", "Confirm password: ");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read password: standard input is not a terminal");
}

// The program in a detached tmux session whose keys the test types.
class PromptTmux {
 public:
  // Writes a shell script that runs the program, starts it in a new tmux session and attaches a
  // log to the pane. The script first waits for a file named "go", which is created last, so the
  // log catches the output from its first byte.
  PromptTmux(testcli::Sandbox& box, const std::vector<std::string>& args) : box_(box) {
    socket_ = (box.dir() / "prompt-tmux.sock").string();
    std::string env;
    // `env -i` drops the caller's environment, so the program sees just TERM and the sandbox's
    // variables. Values are quoted for the shell, names are not.
    for (const auto& [k, v] : box.Environment()) env += k + "=" + vesko::testing::ShellQuote(v) + " ";
    std::string cmd = "cd " + vesko::testing::ShellQuote(box.work().string()) + " && exec env -i TERM=xterm " + env +
                      vesko::testing::ShellQuote(testcli::ProgramPath());
    for (const std::string& a : args) cmd += " " + vesko::testing::ShellQuote(a);
    // In the script the program runs inside parentheses: its `exec` replaces only that subshell,
    // and the outer shell lives on to write the exit status. The long sleep then keeps the pane
    // open, so its screen can still be captured.
    const std::string go = (box.dir() / "go").string();
    // Output before the program shows that the prompt draws inline.
    box.Write("pane.sh", "while [ ! -e " + vesko::testing::ShellQuote(go) + " ]; do sleep 0.05; done; echo BEFORE-PROMPT; (" +
                             cmd + "); echo \"[exit $?]\" > " +
                             vesko::testing::ShellQuote((box.dir() / "status").string()) + "; sleep 600");
    EXPECT_EQ(Tmux("new-session -d -s t -x 100 -y 20 " + vesko::testing::ShellQuote("sh " + (box.dir() / "pane.sh").string())),
              0);
    // Quoted twice because two shells read it: the one std::system starts, and the one tmux starts
    // for the piped command.
    EXPECT_EQ(Tmux("pipe-pane -t t -o " + vesko::testing::ShellQuote("cat >> " + vesko::testing::ShellQuote(Log()))), 0);
    box.Write("go", "");
  }
  // Ends the server on this object's own socket, and with it the session and its sleeping script;
  // other tmux servers are not touched.
  ~PromptTmux() { Tmux("kill-server"); }

  std::string Log() const { return (box_.dir() / "pane.log").string(); }
  // Captures the visible pane as plain text into a file, overwritten by each call, and reads that
  // back.
  std::string Screen() const {
    const std::string file = (box_.dir() / "screen").string();
    Tmux("capture-pane -p -t t", file);
    return testcli::ReadAll(file);
  }
  // Waits (up to about a minute: the sanitizer build on a busy machine
  // starts slowly) for the screen to hold `text`.
  bool WaitForScreen(std::string_view text) const {
    // 1200 rounds of 50 ms give the minute, plus the time the captures take.
    for (int i = 0; i < 1200; ++i) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Polls for the file the script writes once the program has ended, such as "[exit 0]", with the
  // same limit as WaitForScreen.
  std::string WaitForStatus() const {
    const std::filesystem::path status = box_.dir() / "status";
    for (int i = 0; i < 1200 && !std::filesystem::exists(status); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return testcli::ReadAll(status);
  }
  // `-l` sends the text literally, so a word like "Enter" would be typed letter by letter. Key
  // leaves the flag out to have tmux read key names, and passes them unquoted, so they must be
  // plain words.
  void Type(std::string_view text) const { Tmux("send-keys -t t -l " + vesko::testing::ShellQuote(text)); }
  void Key(std::string_view key) const { Tmux("send-keys -t t " + std::string(key)); }

 private:
  // Runs one tmux command on the private socket and without the user's configuration. `args` goes
  // to the shell as it stands, so callers quote their own parts; any failure is returned as 1.
  int Tmux(const std::string& args, const std::string& output = "/dev/null") const {
    const std::string cmd = "TERM=xterm tmux -f /dev/null -S " + vesko::testing::ShellQuote(socket_) + " " + args + " >" +
                            vesko::testing::ShellQuote(output) + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }

  // Held by reference: the sandbox must outlive this object, whose methods keep using its
  // directory.
  testcli::Sandbox& box_;
  std::string socket_;
};

TEST(PasswordPromptTerminal, OfflineCreationUnderTmux) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  testcli::Sandbox box;
  box.Write("work/config.yml", "app:\n  user_handling: true\n");
  const std::string secret = "correct horse";
  {
    PromptTmux pane(box, {"user", "create", "--offline", "--admin", "alice"});
    ASSERT_TRUE(pane.WaitForScreen("Password:")) << pane.Screen();  // trailing blanks are not captured
    pane.Type(secret);
    // Thirteen stars for the 13 bytes of "correct horse", all ASCII. Waiting for them before Enter
    // makes sure the whole password has arrived.
    ASSERT_TRUE(pane.WaitForScreen("Password: " + std::string(secret.size(), '*'))) << pane.Screen();
    pane.Key("Enter");
    ASSERT_TRUE(pane.WaitForScreen("Confirm password:")) << pane.Screen();
    // The first prompt's line was cleared for the second.
    EXPECT_EQ(pane.Screen().find("Password: *"), std::string::npos) << pane.Screen();
    pane.Type(secret);
    pane.Key("Enter");
    EXPECT_EQ(pane.WaitForStatus(), "[exit 0]\n");
    // Blanks at the end of a line are not captured, so finding them after "Token:" means that a
    // value follows.
    ASSERT_TRUE(pane.WaitForScreen("Token:      ")) << pane.Screen();
    const std::string screen = pane.Screen();
    // The earlier output stays, the prompt lines are gone, the result follows.
    EXPECT_TRUE(screen.starts_with("BEFORE-PROMPT\n\xE2\x9C\x93 User created: alice\nToken:      ")) << screen;
    // Leaving out the first letter covers both "Password:" and "Confirm password:".
    EXPECT_EQ(screen.find("assword"), std::string::npos) << screen;
    // The log holds the raw bytes the pane received, including text erased later, so it would show
    // an echoed password that the final screen no longer has.
    const std::string log = testcli::ReadAll(pane.Log());
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find("\x1b[?1049h"), std::string::npos);  // no alternate screen
    EXPECT_EQ(log.find("\x1b[2J"), std::string::npos);      // nothing cleared but the prompt
  }

  // The program has ended, so its store is opened directly here: logging in with the typed secret
  // proves that this very password was saved, not merely that the command reported success.
  server::model::Settings settings;
  settings.kind = server::model::DatabaseKind::kSQLite;
  settings.target = (box.dir() / "data" / "db.sqlite3").string();
  ASSERT_TRUE(server::model::Init(settings));
  EXPECT_TRUE(server::model::AuthenticateUser("alice", secret));
  server::model::ResetDB();
}

}  // namespace
}  // namespace vesko::cmd
