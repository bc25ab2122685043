/*
 * Drives a screen on one thread: it delivers queued messages to the model, draws the view, then
 * polls for input, signals, command results and the next timer. The commands the model returns
 * pass through one dispatcher, which queues pool tasks, timers or bytes to write, or changes the
 * loop's state. Pool threads hand their results back through a locked inbox whose pipe wakes the
 * poll, so the model, timers and renderer need no lock. On the way out the terminal is restored
 * before the pool is joined, as running commands may take a while.
 */
#include "platform/terminal/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>

#include <fmt/format.h>

#include "platform/terminal/osc52.h"
#include "platform/terminal/width.h"

namespace vesko::platform::terminal {
namespace {

using ProgramClock = std::chrono::steady_clock;

// Runs commands on a few threads; results go to the loop's inbox.
class ProgramPool {
 public:
  // The threads start in the constructor body, when the members they use are already built.
  explicit ProgramPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this] { Work(); });
    }
  }
  ~ProgramPool() {
    {
      // Setting the flag under the lock keeps a worker from missing it between testing the
      // condition and going to sleep. The joins below then wait for tasks already running, so a
      // task that blocks holds up the destructor.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;  // work not yet started is dropped at the end
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the lock released, so other workers can take tasks meanwhile. A task must not
      // throw: an exception leaving a thread's function ends the process.
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Messages handed to the loop from other threads, with a pipe that wakes
// its poll.
class ProgramInbox {
 public:
  ProgramInbox() {
    // Both ends are non-blocking: Take reads until the pipe is empty, and a Push on a full pipe
    // must not stall a worker.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  }
  ~ProgramInbox() {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  int fd() const { return pipe_[0]; }
  // The message is queued before the byte is written, so a loop woken by that byte finds it.
  void Push(Msg m) {
    {
      std::lock_guard lock(mu_);
      msgs_.push_back(std::move(m));
    }
    const char c = 1;
    // The result can be ignored when the pipe is full, because the bytes already in it wake the
    // poll just as well.
    [[maybe_unused]] const ssize_t w = ::write(pipe_[1], &c, 1);
  }
  std::deque<Msg> Take() {
    char buf[64];
    // The pipe is drained before the messages are taken. The other way round, a message pushed in
    // between would lose its wake-up byte and lie unnoticed. In this order the worst case is a
    // spare byte and one empty Take.
    while (::read(pipe_[0], buf, sizeof(buf)) > 0) {
    }
    std::lock_guard lock(mu_);
    return std::exchange(msgs_, {});
  }

 private:
  int pipe_[2];
  std::mutex mu_;
  std::deque<Msg> msgs_;
};

struct ProgramTimer {
  ProgramClock::time_point due;
  std::uint64_t seq;
  std::function<Msg()> fn;
  // Used through std::greater, which puts the earliest timer on top of the priority queue. Equal
  // times fall back to `seq`: of two timers due at the same instant with seq 3 and 4, 3 fires
  // first.
  bool operator>(const ProgramTimer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

Cmd Cmd::Run(std::function<Msg()> fn) {
  Cmd c;
  // A null function becomes the empty command, so the pool is not given something it cannot call.
  if (!fn) return c;
  c.kind_ = Kind::kRun;
  c.fn_ = std::move(fn);
  return c;
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  Cmd c;
  c.kind_ = Kind::kBatch;
  c.cmds_ = std::move(cmds);
  return c;
}

// A null `fn` is kept; the loop tests for it when the timer fires and then delivers nothing.
Cmd Cmd::Tick(std::chrono::milliseconds delay, std::function<Msg()> fn) {
  Cmd c;
  c.kind_ = Kind::kTimer;
  c.delay_ = delay;
  c.fn_ = std::move(fn);
  return c;
}

Cmd Cmd::Quit() {
  Cmd c;
  c.kind_ = Kind::kQuit;
  return c;
}

Cmd Cmd::Write(std::string bytes) {
  Cmd c;
  c.kind_ = Kind::kWrite;
  c.bytes_ = std::move(bytes);
  return c;
}

Cmd Cmd::ClearScreen() {
  Cmd c;
  c.kind_ = Kind::kClearScreen;
  return c;
}

Cmd Cmd::SetDefaultColors(std::string fg, std::string bg) {
  Cmd c;
  c.kind_ = Kind::kDefaultColors;
  c.bytes_ = std::move(fg);
  c.background_ = std::move(bg);
  return c;
}

// The "?" in place of a colour makes this a query. The reply comes in on the terminal's input and
// is decoded like the keys.
Cmd Cmd::QueryBackgroundColor() { return Write("\x1b]11;?\x07"); }

Cmd Cmd::SetClipboard(std::string_view text) { return Write(ClipboardSequence(text)); }

Cmd BatchOf(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (!c.empty()) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Cmd();
  // An element of a vector is not moved by a plain return, so the move is spelled out to avoid a
  // copy.
  if (kept.size() == 1) return std::move(kept[0]);
  return Cmd::Batch(std::move(kept));
}

void FrameRenderer::Resize(int width, int height) {
  // An unchanged size keeps the previous frame, so a repeated resize signal does not cause a full
  // redraw.
  if (width != width_ || height != height_) full_ = true;
  width_ = width;
  height_ = height;
}

// Works with relative moves, since the row where the frame starts is not known. It relies on the
// cursor resting on the last row drawn, which each call restores. `prev_` serves here just for its
// row count; the comparison uses `prev_frame_`.
void FrameRenderer::RenderInline(std::string_view frame, std::string& out) {
  if (!full_ && frame == prev_frame_) return;
  // A move is ESC, "[", at most ten digits for a row count bounded by the height, and a letter: 13
  // bytes.
  char move[24];
  // Back to the start of the first row drawn.
  if (prev_.size() > 1) out.append(move, fmt::format_to_n(move, sizeof(move), "\x1b[{}A", prev_.size() - 1).out);
  out += '\r';
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (rows.size() < static_cast<std::size_t>(height_)) {
    std::size_t nl = frame.find('\n', start);
    if (nl == std::string_view::npos) nl = frame.size();
    std::string line(frame.substr(start, nl - start));
    if (StringWidth(line) > width_) line = Truncate(line, width_);
    // Written between rows and not after the last, so the cursor stays on the last row. At the
    // bottom of the screen the line feed scrolls and makes room.
    if (!rows.empty()) out += "\r\n";
    out += line;
    // A full line leaves the cursor on its last cell, which an erase
    // would blank.
    out += StringWidth(line) < width_ ? "\x1b[0m\x1b[K" : "\x1b[0m";
    rows.push_back(std::move(line));
    // The end of the frame counts as the end of a row, so "a\n" gives two rows, the second empty,
    // and an empty frame gives one empty row.
    if (nl == frame.size()) break;
    start = nl + 1;
  }
  // Rows drawn before that this frame no longer has: moving down never
  // scrolls, as they are on the screen already. Then back to the last row.
  if (rows.size() < prev_.size()) {
    // With five rows before and three now, this steps down and clears twice, and the move below
    // goes back up by two.
    for (std::size_t r = rows.size(); r < prev_.size(); ++r) out += "\x1b[B\r\x1b[K";
    out.append(move, fmt::format_to_n(move, sizeof(move), "\x1b[{}A", prev_.size() - rows.size()).out);
  }
  prev_ = std::move(rows);
  prev_frame_.assign(frame);
  full_ = false;
}

void FrameRenderer::Render(std::string_view frame, std::string& out) {
  if (inline_) {
    RenderInline(frame, out);
    return;
  }
  if (full_) {
    // With no previous rows, the comparison below fails for each row and the whole frame is drawn.
    prev_.clear();
    out += "\x1b[H\x1b[2J";
  }
  std::size_t row = 0;
  std::size_t start = 0;
  char move[24];
  while (row < static_cast<std::size_t>(height_) && start <= frame.size()) {
    std::size_t nl = frame.find('\n', start);
    if (nl == std::string_view::npos) nl = frame.size();
    const std::string_view raw = frame.substr(start, nl - start);
    // Rows are compared as the model drew them, before any cut: an
    // unchanged row costs one comparison.
    if (row >= prev_.size() || prev_[row] != raw) {
      std::string_view line = raw;
      // Owns the shortened text that `line` points into, so it must live until `line` has been
      // appended.
      std::string cut;
      int w = StringWidth(line);
      if (w > width_) {
        cut = Truncate(line, width_);
        line = cut;
        // Measured again because the cut can end short of the width: a two-cell character that
        // does not fit at width 3 leaves 2 cells, and the rest of the row still needs erasing.
        w = StringWidth(line);
      }
      const auto r = fmt::format_to_n(move, sizeof(move), "\x1b[{};1H", row + 1);
      out.append(move, r.out);
      out.append(line);
      // A full line leaves the cursor on its last cell, which an erase
      // would blank.
      out.append(w < width_ ? "\x1b[0m\x1b[K" : "\x1b[0m");
      // Rows are visited in order, so `row` is at most one past the end and a single new element
      // is enough.
      if (row >= prev_.size()) prev_.emplace_back();
      prev_[row].assign(raw);
    }
    ++row;
    start = nl + 1;
    if (nl == frame.size()) break;
  }
  // Rows the frame no longer fills.
  for (std::size_t r = row; r < prev_.size(); ++r) {
    // A row that was drawn empty is blank on the screen already.
    if (prev_[r].empty()) continue;
    const auto res = fmt::format_to_n(move, sizeof(move), "\x1b[{};1H", r + 1);
    out.append(move, res.out);
    out.append("\x1b[K");
  }
  prev_.resize(row);
  full_ = false;
}

Status RunProgram(Model& model, const ProgramOptions& options) {
  auto opened = Terminal::Open(options.terminal);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<Terminal> term = std::move(*opened);

  ProgramInbox inbox;
  std::priority_queue<ProgramTimer, std::vector<ProgramTimer>, std::greater<>> timers;
  std::uint64_t timer_seq = 0;
  std::string pending_writes;
  bool quitting = false;
  FrameRenderer renderer;
  InputDecoder decoder;
  std::deque<Msg> ready;
  // Declared last: destroyed first, so no worker outlives the inbox.
  auto pool = std::make_unique<ProgramPool>(options.threads < 1 ? 1 : options.threads);

  // Held in a std::function so that it can call itself for the commands of a batch.
  std::function<void(const Cmd&)> exec = [&](const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::kNone:
        break;
      case Cmd::Kind::kRun: {
        // Copied, because the command may be gone by the time a worker runs the function.
        auto fn = cmd.fn();
        pool->Submit([fn = std::move(fn), &inbox] {
          Msg m = fn();
          if (m.has_value()) inbox.Push(std::move(m));
        });
        break;
      }
      case Cmd::Kind::kBatch:
        for (const Cmd& c : cmd.cmds()) exec(c);
        break;
      case Cmd::Kind::kTimer:
        timers.push(ProgramTimer{ProgramClock::now() + cmd.delay(), timer_seq++, cmd.fn()});
        break;
      case Cmd::Kind::kQuit:
        quitting = true;
        break;
      case Cmd::Kind::kWrite:
        pending_writes += cmd.bytes();
        break;
      case Cmd::Kind::kClearScreen:
        renderer.Invalidate();
        break;
      case Cmd::Kind::kDefaultColors:
        term->SetDefaultColors(cmd.bytes(), cmd.background());
        break;
    }
  };

  WindowSizeEvent size = term->Size();
  renderer.SetInline(!options.terminal.alt_screen);
  renderer.Resize(size.width, size.height);
  // Init's command is started first, but its results come back through the inbox or the timers.
  // The size queued next is therefore the first message Update receives.
  exec(model.Init());
  ready.emplace_back(size);

  std::vector<InputEvent> events;
  char buf[4096];
  Status result = Ok();
  bool esc_waiting = false;
  ProgramClock::time_point esc_deadline;
  while (true) {
    // Quitting stops delivery at once; messages still queued are dropped.
    while (!ready.empty() && !quitting) {
      Msg m = std::move(ready.front());
      ready.pop_front();
      exec(model.Update(m));
    }
    if (quitting) {
      // Inline, the last frame is what stays on the screen.
      if (!options.terminal.alt_screen) {
        std::string out;
        renderer.Render(model.View(), out);
        if (!out.empty()) result = term->Write(out);
      }
      break;
    }
    std::string out = std::move(pending_writes);
    // A moved-from string has no specified content, so it is cleared before it collects bytes
    // again.
    pending_writes.clear();
    // The frame is appended after the commands' bytes, and both go out in one write.
    renderer.Render(model.View(), out);
    if (!out.empty()) {
      if (auto st = term->Write(out); !st) {
        result = st;
        break;
      }
    }

    // Wait for input, a signal, a command's result or the next timer.
    int timeout = -1;
    const auto now = ProgramClock::now();
    if (!timers.empty()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timers.top().due - now).count();
      // The cast drops fractions, so one is added to round up. A timer due in 0.4 ms would
      // otherwise give a timeout of 0, and the loop would spin until it was due.
      timeout = ms < 0 ? 0 : static_cast<int>(ms) + 1;
    }
    // An unfinished paste gets no deadline, however long its end takes to arrive.
    esc_waiting = decoder.Pending() && !decoder.InPaste();
    if (esc_waiting) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(esc_deadline - now).count();
      const int esc = ms < 0 ? 0 : static_cast<int>(ms) + 1;
      if (timeout < 0 || esc < timeout) timeout = esc;
    }
    pollfd fds[3] = {{term->input_fd(), POLLIN, 0}, {term->signal_fd(), POLLIN, 0}, {inbox.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout);
    // An interrupted poll goes on below: the checks on `n` skip the descriptors, while due timers
    // still fire.
    if (n < 0 && errno != EINTR) {
      result = Fail(fmt::format("poll terminal: {}", std::strerror(errno)));
      break;
    }
    events.clear();
    // Hang-up and error count as readable, so that the read below reports that the terminal has
    // closed.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::read(term->input_fd(), buf, sizeof(buf));
      if (got > 0) {
        decoder.Feed(std::string_view(buf, static_cast<std::size_t>(got)), events);
        // Bytes left waiting (a lone ESC) become keys if nothing follows soon.
        if (decoder.Pending()) esc_deadline = ProgramClock::now() + options.esc_timeout;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;  // the terminal went away
      }
    } else if (esc_waiting && ProgramClock::now() >= esc_deadline) {
      // Reached when no input was ready in this round, so bytes that arrive right at the deadline
      // still join the pending ESC.
      decoder.Flush(events);
    }
    for (InputEvent& e : events) {
      // Unpacks the variant so that the message holds the event itself; the model's any_cast to
      // KeyEvent would not match a whole InputEvent.
      std::visit([&](auto&& v) { ready.emplace_back(std::move(v)); }, e);
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      char sigs[32];
      const ssize_t got = ::read(term->signal_fd(), sigs, sizeof(sigs));
      bool resized = false, continued = false;
      // Several signals may have gathered in one read; they are folded into one resize and one
      // continue.
      for (ssize_t k = 0; k < got; ++k) {
        resized = resized || sigs[k] == 'W';
        continued = continued || sigs[k] == 'C';
      }
      if (continued) {
        term->Reenter();
        renderer.Invalidate();
      }
      // The size is also read again after a continue, as the window may have changed while the
      // program was stopped.
      if (resized || continued) {
        size = term->Size();
        renderer.Resize(size.width, size.height);
        ready.emplace_back(size);
      }
    }
    if (n > 0 && (fds[2].revents & POLLIN)) {
      for (Msg& m : inbox.Take()) ready.push_back(std::move(m));
    }
    // Taken once, so a slow timer function does not pull in timers that fell due while it ran.
    const auto after = ProgramClock::now();
    while (!timers.empty() && timers.top().due <= after) {
      ProgramTimer t = timers.top();
      timers.pop();
      if (t.fn) {
        // Runs on the loop's thread: while it works, neither input nor drawing goes on.
        Msg m = t.fn();
        if (m.has_value()) ready.push_back(std::move(m));
      }
    }
  }
  // This order matters. The terminal is given back first, then `on_stop` can wake commands that
  // block until the screen ends, and then the pool is joined. Joining before `on_stop` would wait
  // for such commands forever.
  term->Restore();
  if (options.on_stop) options.on_stop();
  pool.reset();
  return result;
}

}  // namespace vesko::platform::terminal
