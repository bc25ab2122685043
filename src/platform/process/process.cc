/*
 * Starts a program with posix_spawnp, moves bytes through its pipes and turns its end into a
 * Status. Run owns the descriptors and reads on the caller's thread, while FeedInput writes the
 * input on a second thread and closes its pipe when it returns. Two eventfds connect the parts: a
 * cancellation makes wake readable and so interrupts the main poll, and stopFeed ends the feeder.
 * The order at the end matters: kill the group if needed, reap, drain the pipes for a bounded
 * time, then stop and join the feeder before a result is chosen.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vesko::platform::process {

namespace {

// Sole owner of a descriptor; -1 means none, and a moved-from Fd holds -1, so no descriptor is
// closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error Errno(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

// A write to a pipe whose reader is gone must fail with EPIPE rather than
// end the whole server.
void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// An eventfd needs a value of eight bytes. The result may be dropped: on a non-blocking eventfd
// the write fails with EAGAIN only when the counter is full, and then the descriptor is readable
// already.
void Signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Writes `input` to `fd` (non-blocking) until done, the reader is gone or
// `stop` is signalled; then closes `fd`.
void FeedInput(Fd fd, std::string_view input, int stop) {
  // Empty input skips the loop, and the destructor of fd closes the pipe at once, so the program
  // reads end of file.
  while (!input.empty()) {
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    const ssize_t n = ::write(fd.get(), input.data(), input.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // EPIPE: the program stopped reading
    }
    input.remove_prefix(static_cast<std::size_t>(n));
  }
}

int PollTimeout(const CancelToken& cancel) {
  const auto deadline = cancel.Deadline();
  if (!deadline) return -1;
  // The cast drops the fraction, so one millisecond is added to keep poll from waking just before
  // the deadline and spinning: 2.4 ms left becomes 2 and waits 3. The cap of a minute keeps the
  // value within int.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
}

}  // namespace

Status Run(const CancelToken& cancel, const Command& cmd, std::string_view input, const OutputSink& sink) {
  IgnoreSIGPIPE();
  if (cancel.Done()) return Fail(*cancel.Err());

  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of programs started elsewhere at the same time; the dup2
  // actions below give the child copies without the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Errno("create pipe", errno));
  Fd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Errno("create pipe", errno));
  Fd outRead(out[0]), outWrite(out[1]);
  // Standard error: a pipe when the caller reads it, else /dev/null.
  Fd errRead, errWrite;
  if (cmd.error_sink) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return Fail(Errno("create pipe", errno));
    errRead = Fd(err[0]);
    errWrite = Fd(err[1]);
  } else {
    errWrite = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (errWrite.get() < 0) return Fail(Errno("open /dev/null", errno));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd stopFeed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0 || stopFeed.get() < 0) return Fail(Errno("create eventfd", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Nothing but the three standard descriptors reaches the program, even
  // descriptors opened elsewhere without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child's SIGPIPE is set back to its
  // default.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which killGroup
  // relies on with -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errno(fmt::format("start {}", cmd.program), rc));
  // The parent must drop its copies of the child's ends: while it held outWrite or errWrite,
  // reading would never reach the end of the stream.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;
  int status = 0;
  auto killGroup = [&] {
    // An unreaped child keeps its pid taken, so the group id cannot belong to a stranger yet;
    // hence kill before reap.
    if (!reaped) ::kill(-pid, SIGKILL);
  };
  auto reap = [&] {
    while (!reaped) {
      if (::waitpid(pid, &status, 0) == pid || errno != EINTR) reaped = true;
    }
  };

  ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  // From here on the feeder must be joined before Run returns, since destroying a joinable
  // std::thread ends the process. input must stay valid until then as well.
  std::thread feeder(FeedInput, std::move(inWrite), input, stopFeed.get());
  const int wakeFd = wake.get();
  CancelRegistration onCancel = cancel.OnCancel([wakeFd] { Signal(wakeFd); });

  std::optional<Error> sinkErr;
  bool cancelled = false;
  bool outputDone = false;
  bool errorDone = errRead.get() < 0;
  char buf[65536];
  auto readOnce = [&]() -> bool {  // false at the end of output
    const ssize_t n = ::read(outRead.get(), buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (!sinkErr) {
      if (Status s = sink(std::string_view(buf, static_cast<std::size_t>(n))); !s) sinkErr = std::move(s).error();
    }
    return true;
  };
  auto readErrorOnce = [&]() -> bool {  // false at the end of standard error
    const ssize_t n = ::read(errRead.get(), buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    cmd.error_sink(std::string_view(buf, static_cast<std::size_t>(n)));
    return true;
  };

  // Until the program exits, the output ends, or the run is stopped.
  bool exited = false;
  while (!exited && !sinkErr && !cancelled) {
    if (cancel.Done()) {
      cancelled = true;
      break;
    }
    pollfd p[4] = {{outputDone ? -1 : outRead.get(), POLLIN, 0},
                   {wakeFd, POLLIN, 0},
                   {pidfd.get(), POLLIN, 0},
                   {errorDone ? -1 : errRead.get(), POLLIN, 0}};
    const int r = ::poll(p, 4, PollTimeout(cancel));
    if (r < 0 && errno != EINTR) break;
    if (p[0].revents != 0 && !readOnce()) outputDone = true;
    if (p[3].revents != 0 && !readErrorOnce()) errorDone = true;
    if (p[2].revents != 0) exited = true;
    if (pidfd.get() < 0 && outputDone) exited = true;  // no pidfd: the end of output stands for the exit
  }
  if (sinkErr || cancelled) killGroup();
  reap();

  // The pipes' extra time: output still buffered or written by descendants.
  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  if (!errorDone) ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + cmd.wait_delay;
  while (!outputDone || !errorDone) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{outputDone ? -1 : outRead.get(), POLLIN, 0}, {errorDone ? -1 : errRead.get(), POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && p[0].revents != 0 && !readOnce()) outputDone = true;
    if (r > 0 && p[1].revents != 0 && !readErrorOnce()) errorDone = true;
  }
  outRead.reset();
  errRead.reset();
  // A descendant may hold standard input open without reading it, which would leave the feeder in
  // poll; the signal has to come before the join.
  Signal(stopFeed.get());
  feeder.join();

  // The sink's error outranks the signal status that killing the group produced.
  if (sinkErr) return Fail(std::move(*sinkErr));
  if (cancelled || cancel.Done()) return Fail(*cancel.Err());
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Fail(fmt::format("signal: {}", WTERMSIG(status)));
  return Ok();
}

}  // namespace vesko::platform::process
