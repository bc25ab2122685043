/*
 * Switches a terminal to raw mode and the chosen screen modes, and undoes this on destruction, on
 * ending signals and around a stop. Open prepares the saved settings and both escape sequences in
 * globals before it installs the handlers, so that these need no allocation or object access.
 * Resizes and continues are passed to the event loop as single bytes through a pipe. `term_active`
 * tells whether there is anything to undo or re-enter. As this state is process-wide, Open refuses
 * a second terminal until the destructor has cleared `term_in_fd`.
 */
#include "platform/terminal/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace vesko::platform::terminal {
namespace {

// State the signal handlers read: plain globals, set before the handlers
// are installed and only read by them.
int term_in_fd = -1;
int term_out_fd = -1;
struct termios term_saved;
struct termios term_raw;
volatile sig_atomic_t term_active = 0;
char term_enter[96];
std::size_t term_enter_len = 0;
char term_leave[96];
std::size_t term_leave_len = 0;
int term_pipe[2] = {-1, -1};
// The default colours set by the screen (OSC 10 and 11), empty when none.
char term_colors[64];
volatile sig_atomic_t term_colors_len = 0;
constexpr char kTermColorsReset[] = "\x1b]110\x07\x1b]111\x07";

constexpr int kTermEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction term_old_actions[NSIG];

// Continues after partial writes and interruptions. Other errors end it silently, since a signal
// handler has nowhere to report them.
void TermWriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void TermLeave() {
  if (term_colors_len > 0) TermWriteAll(term_out_fd, kTermColorsReset, sizeof(kTermColorsReset) - 1);
  TermWriteAll(term_out_fd, term_leave, term_leave_len);
  ::tcsetattr(term_in_fd, TCSANOW, &term_saved);
}

void TermEnter() {
  ::tcsetattr(term_in_fd, TCSANOW, &term_raw);
  TermWriteAll(term_out_fd, term_enter, term_enter_len);
  if (term_colors_len > 0) TermWriteAll(term_out_fd, term_colors, static_cast<std::size_t>(term_colors_len));
}

void TermNotify(char c) {
  if (term_pipe[1] >= 0) {
    // The handler may interrupt code that is about to read errno, so the value is put back. The
    // pipe is non-blocking: when full, the write fails at once instead of hanging the handler.
    const int saved = errno;
    [[maybe_unused]] const ssize_t w = ::write(term_pipe[1], &c, 1);
    errno = saved;
  }
}

// Restores the terminal, then lets the signal's default action end the process, so the parent sees
// a death by signal: a shell reports 143 (128 + 15) for SIGTERM.
void TermOnEnd(int sig) {
  const int saved = errno;
  if (term_active) TermLeave();
  term_active = 0;
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered when the handler returns
  errno = saved;
}

void TermOnStop(int sig) {
  const int saved = errno;
  // `term_active` stays set here, unlike in TermOnEnd, because Reenter does nothing without it
  // after the process continues.
  if (term_active) TermLeave();
  ::signal(SIGTSTP, SIG_DFL);
  // SIGTSTP is blocked while its own handler runs. Without unblocking it, the raise would stay
  // pending and the process would not stop at this point.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);  // stops here until SIGCONT
  // Runs after the process has continued. The default action was needed for the stop, so the
  // handler is installed again to catch the next one.
  struct sigaction sa {};
  sa.sa_handler = TermOnStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
  // TermOnCont also sends 'C' on SIGCONT, so the loop can see two for one stop.
  TermNotify('C');
  errno = saved;
}

void TermOnCont(int) { TermNotify('C'); }
void TermOnWinch(int) { TermNotify('W'); }

// Does no bounds check, so the buffers must fit all options together: at present 45 bytes for
// entering and 42 for leaving, out of 96 each. Check these sums when adding a mode.
void TermAppend(char* buf, std::size_t& len, const char* s) {
  const std::size_t n = std::strlen(s);
  std::memcpy(buf + len, s, n);
  len += n;
}

void TermInstall(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // A resize or continue lets restartable system calls resume instead of failing with EINTR.
  sa.sa_flags = (sig == SIGWINCH || sig == SIGCONT) ? SA_RESTART : 0;
  ::sigaction(sig, &sa, &term_old_actions[sig]);
}

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Open(const TerminalOptions& options) {
  if (term_in_fd >= 0) return Fail("open terminal: already open");
  std::unique_ptr<Terminal> t(new Terminal);
  // Both must be terminals. With output redirected to a file, /dev/tty is opened instead, and
  // `own_fd_` makes the destructor close that descriptor but never standard input or output.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    t->in_fd_ = STDIN_FILENO;
    t->out_fd_ = STDOUT_FILENO;
  } else {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(std::string("open terminal: ") + std::strerror(errno));
    t->in_fd_ = t->out_fd_ = fd;
    t->own_fd_ = true;
  }
  if (::tcgetattr(t->in_fd_, &term_saved) != 0) {
    // The message is taken before close, which may change errno.
    const std::string err = std::strerror(errno);
    if (t->own_fd_) ::close(t->in_fd_);
    return Fail("terminal settings: " + err);
  }
  term_raw = term_saved;
  // With ICRNL off, Enter arrives as carriage return; with IXON off, Ctrl-S and Ctrl-Q reach the
  // program as input.
  term_raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  // Without output processing, "\n" moves down but does not return to the first column.
  term_raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // With ISIG off, Ctrl-C is read as byte 3 and raises no SIGINT; such signals then come from
  // outside the keyboard.
  term_raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  term_raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  term_raw.c_cflag |= CS8;
  term_raw.c_cc[VMIN] = 1;
  term_raw.c_cc[VTIME] = 0;

  term_enter_len = term_leave_len = 0;
  if (options.alt_screen) TermAppend(term_enter, term_enter_len, "\x1b[?1049h\x1b[H\x1b[2J");
  TermAppend(term_enter, term_enter_len, "\x1b[?25l");
  if (options.mouse_cell_motion) TermAppend(term_enter, term_enter_len, "\x1b[?1002h\x1b[?1006h");
  if (options.bracketed_paste) TermAppend(term_enter, term_enter_len, "\x1b[?2004h");
  // Modes are undone in reverse order, with the main screen brought back last.
  if (options.bracketed_paste) TermAppend(term_leave, term_leave_len, "\x1b[?2004l");
  if (options.mouse_cell_motion) TermAppend(term_leave, term_leave_len, "\x1b[?1006l\x1b[?1002l");
  TermAppend(term_leave, term_leave_len, "\x1b[0m\x1b[?25h");
  if (options.alt_screen) TermAppend(term_leave, term_leave_len, "\x1b[?1049l");

  if (::pipe2(term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string err = std::strerror(errno);
    if (t->own_fd_) ::close(t->in_fd_);
    return Fail("open terminal: " + err);
  }
  term_in_fd = t->in_fd_;
  term_out_fd = t->out_fd_;
  for (int sig : kTermEndSignals) TermInstall(sig, TermOnEnd);
  TermInstall(SIGTSTP, TermOnStop);
  TermInstall(SIGCONT, TermOnCont);
  TermInstall(SIGWINCH, TermOnWinch);
  // Set before TermEnter so that a signal arriving halfway through still undoes the modes.
  term_active = 1;
  TermEnter();
  return t;
}

Terminal::~Terminal() {
  Restore();
  // The old handlers return before the pipe is closed, so TermNotify cannot run on a closed
  // descriptor.
  for (int sig : kTermEndSignals) ::sigaction(sig, &term_old_actions[sig], nullptr);
  for (int sig : {SIGTSTP, SIGCONT, SIGWINCH}) ::sigaction(sig, &term_old_actions[sig], nullptr);
  ::close(term_pipe[0]);
  ::close(term_pipe[1]);
  term_pipe[0] = term_pipe[1] = -1;
  if (own_fd_) ::close(in_fd_);
  term_in_fd = term_out_fd = -1;
}

int Terminal::signal_fd() const { return term_pipe[0]; }

Status Terminal::Write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::write(out_fd_, p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(std::string("write terminal: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Ok();
}

WindowSizeEvent Terminal::Size() const {
  struct winsize ws {};
  // A terminal can answer with zero columns or rows; that counts as unknown.
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return WindowSizeEvent{ws.ws_col, ws.ws_row};
  }
  return WindowSizeEvent{80, 24};
}

void Terminal::Reenter() {
  // A late 'C' after Restore must not put the terminal back into raw mode.
  if (!term_active) return;
  TermEnter();
}

void Terminal::SetDefaultColors(std::string_view fg, std::string_view bg) {
  const bool had = term_colors_len > 0;
  // The length is zeroed first and set again only after the copy, so a handler in between never
  // sends half-written colours.
  term_colors_len = 0;
  if (fg.empty() && bg.empty()) {
    if (had) (void)Write(kTermColorsReset);
    return;
  }
  std::string seq;
  if (!fg.empty()) seq += "\x1b]10;" + std::string(fg) + "\x07";
  if (!bg.empty()) seq += "\x1b]11;" + std::string(bg) + "\x07";
  // Two "#rrggbb" values take 26 of the 64 bytes: 5 of prefix, 7 of colour and 1 terminator each.
  if (seq.size() > sizeof(term_colors)) return;
  std::memcpy(term_colors, seq.data(), seq.size());
  term_colors_len = static_cast<sig_atomic_t>(seq.size());
  (void)Write(seq);
}

void Terminal::Restore() {
  if (!term_active) return;
  term_active = 0;
  TermLeave();
}

}  // namespace vesko::platform::terminal
