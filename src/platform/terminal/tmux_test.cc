// The terminal layer on a real terminal: a small screen (the probe program)
// runs in a detached tmux session, draws its frame, answers keys, a
// bracketed paste, a mouse report and a resize, and leaves the terminal as
// it found it when it quits and when SIGTERM or SIGHUP ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"

namespace vesko::platform::terminal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The settings of `stty -a` without its first line (speed and window size).
std::string TmuxSettings(const std::string& stty) {
  const std::size_t nl = stty.find('\n');
  return nl == std::string::npos ? std::string() : stty.substr(nl + 1);
}

class TmuxProbe {
 public:
  // With `job_control`, the probe runs as a job of an interactive shell
  // (so that a stop signal stops it and "fg" brings it back); otherwise as
  // a command of a script that records the terminal settings before and after.
  explicit TmuxProbe(bool job_control = false) {
    socket_ = (dir_ / "tmux.sock").string();
    const std::string probe = "ASAN_OPTIONS=detect_leaks=0 " + vesko::testing::ShellQuote(VESKO_TERMINAL_PROBE) + " " +
                              vesko::testing::ShellQuote(Path("pid")) + "; echo \"[exit $?]\" > " + vesko::testing::ShellQuote(Path("status.tmp"));
    if (job_control) {
      dir_.Write("pane.sh", "PS1='ready$ ' exec bash --norc --noprofile -i");
    } else {
      dir_.Write("pane.sh", "stty -a > " + vesko::testing::ShellQuote(Path("before")) + "; printf 'MAIN-SCREEN\\n'; " + probe +
                                "; stty -a > " + vesko::testing::ShellQuote(Path("after")) + "; mv " + vesko::testing::ShellQuote(Path("status.tmp")) +
                                " " + vesko::testing::ShellQuote(Path("status")) + "; sleep 600");
    }
    EXPECT_EQ(Tmux("new-session -d -s t -x 80 -y 24 " + vesko::testing::ShellQuote("sh " + Path("pane.sh"))), 0);
    if (job_control && WaitFor("ready$")) {
      Tmux("send-keys -t t -l " + vesko::testing::ShellQuote("ASAN_OPTIONS=detect_leaks=0 " + vesko::testing::ShellQuote(VESKO_TERMINAL_PROBE) + " " +
                                            vesko::testing::ShellQuote(Path("pid"))));
      Tmux("send-keys -t t Enter");
    }
  }
  ~TmuxProbe() { Tmux("kill-server"); }

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  int Tmux(const std::string& args, const std::string& output = "/dev/null") const {
    const std::string cmd = "TERM=xterm tmux -f /dev/null -S " + vesko::testing::ShellQuote(socket_) + " " + args + " >" +
                            vesko::testing::ShellQuote(output) + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }

  // The visible screen; with `escapes`, its styles as SGR sequences.
  std::string Screen(bool escapes = false) const {
    const std::string file = Path("screen");
    Tmux(std::string("capture-pane -p ") + (escapes ? "-e " : "") + "-t t", file);
    return vesko::testing::ReadFileText(file);
  }

  // Waits until the screen shows `text`.
  bool WaitFor(std::string_view text) const {
    if (vesko::testing::Eventually([&] { return Screen().find(text) != std::string::npos; },
                                   vesko::testing::kEventTimeout, std::chrono::milliseconds(50))) {
      return true;
    }
    ADD_FAILURE() << "screen never showed " << text << ":\n" << Screen();
    return false;
  }

  // The "[exit N]" line once the probe has ended and the shell has read
  // the terminal settings again.
  std::string WaitForExit() const {
    if (vesko::testing::Eventually([&] { return std::filesystem::exists(Path("status")); },
                                   vesko::testing::kEventTimeout, std::chrono::milliseconds(50))) {
      return vesko::testing::ReadFileText(Path("status"));
    }
    ADD_FAILURE() << "the probe never ended";
    return {};
  }

  pid_t ProbePid() const { return static_cast<pid_t>(std::atoi(vesko::testing::ReadFileText(Path("pid")).c_str())); }

  // A format of tmux about the pane, e.g. "#{pane_bg}".
  std::string Format(const std::string& format) const {
    const std::string file = Path("format");
    Tmux("display-message -p -t t " + vesko::testing::ShellQuote(format), file);
    return vesko::testing::ReadFileText(file);
  }

  std::string AlternateOn() const {
    const std::string file = Path("alt");
    Tmux("display-message -p -t t '#{alternate_on}'", file);
    return vesko::testing::ReadFileText(file);
  }

  // The terminal settings before the probe started and after it ended.
  void ExpectRestored() const {
    const std::string before = vesko::testing::ReadFileText(Path("before"));
    EXPECT_THAT(before, HasSubstr("icanon"));
    // The window size (first line) may have changed meanwhile.
    EXPECT_EQ(TmuxSettings(vesko::testing::ReadFileText(Path("after"))), TmuxSettings(before));
    EXPECT_EQ(AlternateOn(), "0\n");
    const std::string screen = Screen();
    EXPECT_THAT(screen, HasSubstr("MAIN-SCREEN"));
    EXPECT_THAT(screen, Not(HasSubstr("probe ")));
  }

 private:
  vesko::testing::TempDir dir_;
  std::string socket_;
};

TEST(TmuxTest, DrawsAnswersAndRestores) {
  TmuxProbe t;
  ASSERT_TRUE(t.WaitFor("probe 80x24"));
  EXPECT_EQ(t.AlternateOn(), "1\n");
  // The title is bold and blue (basic colour 4 on tmux's 16-colour TERM).
  EXPECT_THAT(t.Screen(true), HasSubstr("34m"));

  struct KeyCase {
    const char* send;
    const char* shown;
  };
  for (const KeyCase& k : {KeyCase{"j", "key: j"}, KeyCase{"C-d", "key: ctrl+d"}, KeyCase{"M-1", "key: alt+1"},
                           KeyCase{"BTab", "key: shift+tab"}, KeyCase{"F1", "key: f1"},
                           KeyCase{"C-M-Left", "key: ctrl+alt+left"}, KeyCase{"Escape", "key: esc"},
                           KeyCase{"Enter", "key: enter"}}) {
    t.Tmux(std::string("send-keys -t t ") + k.send);
    EXPECT_TRUE(t.WaitFor(k.shown)) << k.send;
  }

  // A bracketed paste holding an escape sequence and a line break.
  t.Tmux("set-buffer -b p -- " + vesko::testing::ShellQuote("one\x1b[31mtwo\nthree"));
  t.Tmux("paste-buffer -p -b p -t t");
  EXPECT_TRUE(t.WaitFor("paste: one^[[31mtwo|three"));

  // An SGR mouse report typed as it comes from a terminal.
  t.Tmux("send-keys -t t -l " + vesko::testing::ShellQuote("\x1b[<0;10;5M"));
  EXPECT_TRUE(t.WaitFor("mouse: mouse press button 1 at 9,4 mods 0"));
  t.Tmux("send-keys -t t -l " + vesko::testing::ShellQuote("\x1b[<65;3;7M"));
  EXPECT_TRUE(t.WaitFor("mouse: mouse wheel button 5 at 2,6 mods 0"));

  // A command on the pool and a timer report back as messages.
  t.Tmux("send-keys -t t r");
  EXPECT_TRUE(t.WaitFor("pool"));
  EXPECT_TRUE(t.WaitFor("tick"));

  // The terminal's default colours, set by the screen and undone when it
  // ends. The frame naming the key may be drawn before the colours are sent.
  const std::string colours = t.Format("#{pane_fg} #{pane_bg}");
  t.Tmux("send-keys -t t c");
  EXPECT_TRUE(t.WaitFor("key: c"));
  vesko::testing::Eventually([&] { return t.Format("#{pane_fg} #{pane_bg}") == "#abcdef #123456\n"; });
  EXPECT_EQ(t.Format("#{pane_fg} #{pane_bg}"), "#abcdef #123456\n");

  t.Tmux("resize-window -t t -x 100 -y 30");
  EXPECT_TRUE(t.WaitFor("probe 100x30"));

  t.Tmux("send-keys -t t q");
  EXPECT_EQ(t.WaitForExit(), "[exit 0]\n");
  t.ExpectRestored();
  EXPECT_EQ(t.Format("#{pane_fg} #{pane_bg}"), colours);
}

TEST(TmuxTest, SignalsRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    TmuxProbe t;
    ASSERT_TRUE(t.WaitFor("probe 80x24"));
    const pid_t pid = t.ProbePid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(t.WaitForExit(), "[exit " + std::to_string(128 + sig) + "]\n") << sig;
    t.ExpectRestored();
  }
}

// A stop gives the terminal back while the process waits; after "fg" the
// screen is entered again and drawn whole.
TEST(TmuxTest, StopAndContinue) {
  TmuxProbe t(/*job_control=*/true);
  ASSERT_TRUE(t.WaitFor("probe 80x24"));
  const pid_t pid = t.ProbePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(t.WaitFor("Stopped"));
  EXPECT_EQ(t.AlternateOn(), "0\n");
  const std::string flags = t.Path("flags");
  t.Tmux("display-message -p -t t '#{mouse_any_flag}#{cursor_flag}'", flags);
  EXPECT_EQ(vesko::testing::ReadFileText(flags), "01\n");  // no mouse reports, the cursor shown

  t.Tmux("send-keys -t t -l fg");
  t.Tmux("send-keys -t t Enter");
  EXPECT_TRUE(t.WaitFor("probe 80x24"));
  EXPECT_EQ(t.AlternateOn(), "1\n");
  t.Tmux("send-keys -t t j");
  EXPECT_TRUE(t.WaitFor("key: j"));
  t.Tmux("send-keys -t t q");
  // The shell's next line goes in once the probe has let the terminal go.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return t.AlternateOn() == "0\n"; })) << t.Screen();
  t.Tmux("send-keys -t t -l 'echo code=$?'");
  t.Tmux("send-keys -t t Enter");
  EXPECT_TRUE(t.WaitFor("code=0"));
}

}  // namespace
}  // namespace vesko::platform::terminal
