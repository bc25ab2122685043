// Test support for running `vesko search` under tmux against a fake server
// on 127.0.0.1: the server (an API with per-test routes, recording every
// request with its body, and the /search WebSocket answering canned result
// frames) and the tmux driver (a detached session of a chosen size, an
// `xdg-open` script first on PATH that records the URLs opened). Included
// only by the package's tests.
#ifndef VESKO_CMD_TUI_SCREEN_TMUX_TESTING_H_
#define VESKO_CMD_TUI_SCREEN_TMUX_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "platform/httpd/httpd.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen::testing {

namespace httpd = ::vesko::platform::httpd;

inline std::int64_t TmuxTestNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The percent-decoded value of `key` in a query string.
inline std::string TmuxTestQueryValue(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, amp - start);
    if (pair.starts_with(std::string(key) + "=")) {
      const std::string_view v = pair.substr(key.size() + 1);
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i] == '+' ? ' ' : v[i];
        }
      }
      return out;
    }
    start = amp + 1;
  }
  return {};
}

// The canned answer to one query frame.
inline std::string TmuxTestAnswer(const nlohmann::json& q) {
  const std::string text = q.value("text", "");
  const int limit = q.value("limit", 11);
  nlohmann::json docs = nlohmann::json::array();
  nlohmann::json out = {{"total", 0}, {"search_duration", "12ms"}, {"query", {{"text", text}}}};
  if (text == "evil") {
    docs.push_back({{"url", "http://evil.test/"},
                    {"title", "Evil \x1b]0;pwned\x07 \x1b[1;31mword\x1b[0m after\x1b]52;c;aGFja2Vk\x07"},
                    {"domain", "evil.test"},
                    {"updated", TmuxTestNow() - 120}});
    out["total"] = 1;
  } else {
    const int total = text == "rsut" ? 2 : 15;
    for (int i = 0; i < std::min(limit, total); ++i) {
      const std::string domain = i % 2 == 0 ? "www.rust-lang.org" : "docs.rs";
      docs.push_back({{"url", "http://" + std::string(i % 2 == 0 ? "rust-lang.org" : "docs.rs") + "/p" + std::to_string(i)},
                      {"title", "Rust page " + std::to_string(i)},
                      {"domain", domain},
                      {"score", 10.0 - i},
                      {"text", "Text of page " + std::to_string(i)},
                      {"updated", TmuxTestNow() - 3 * 3600}});
    }
    out["total"] = total;
    if (text == "rsut") out["query_suggestion"] = "rust";
  }
  out["documents"] = docs;
  return out.dump();
}

// The fake server: /api/config, /api/preview, POST /api/history and the
// /search WebSocket, plus whatever routes a test adds. Every API request is
// recorded with its body.
class TmuxFakeServer {
 public:
  // Answers one request; `body` is the request body read in full.
  using Handler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const std::string& body)>;

  TmuxFakeServer() {
    auto l = httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    address_ = (*l)->address();
    Start(std::move(*l));
  }
  ~TmuxFakeServer() { Stop(); }

  std::string URL() const { return "http://" + address_; }

  void Stop() {
    if (!server_) return;
    server_->Close();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (auto& ws : sockets_) ws->Close();
    sockets_.clear();
    server_.reset();
  }
  void Restart() {
    auto l = httpd::Listener::Listen("tcp", address_);
    ASSERT_TRUE(l.has_value()) << l.error().text();
    Start(std::move(*l));
  }

  std::vector<std::string> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::string> History() const {
    std::lock_guard lock(mu_);
    return history_;
  }
  std::vector<std::pair<std::string, std::string>> Handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(handshakes_.size());
  }

  bool WaitForConnections(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return handshakes_.size() >= n; });
  }
  std::size_t FrameCount() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  bool WaitForFrames(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= n; });
  }
  bool WaitForHistory(std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return history_.size() >= n; });
  }
  // "METHOD target" of every API request, in order of arrival.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The bodies of the requests, in the order of `Requests()`.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The body of the last request whose "METHOD target" starts with `prefix`.
  std::string LastBody(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = requests_.size(); i-- > 0;) {
      if (requests_[i].starts_with(prefix)) return bodies_[i];
    }
    return {};
  }
  bool WaitForRequests(std::string_view prefix, std::size_t n, int seconds = 60) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                    [&](const std::string& r) { return r.starts_with(prefix); })) >= n;
    });
  }
  // Routes "METHOD /path" (the path without its query) to `h`, replacing a
  // built-in answer or an earlier route.
  void Route(const std::string& method_path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[method_path] = std::move(h);
  }
  // Answers "METHOD /path" with `status` and a JSON (or empty) body.
  void RouteJSON(const std::string& method_path, int status, std::string json) {
    Route(method_path, [status, json](httpd::ResponseWriter& w, httpd::Request&, const std::string&) {
      if (!json.empty()) w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      if (!json.empty()) (void)w.Write(json);
    });
  }
  std::size_t CountRequests(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const std::string& r) { return r.starts_with(prefix); }));
  }

 private:
  void Start(std::unique_ptr<httpd::Listener> l) {
    server_ = std::make_unique<httpd::Server>([this](httpd::ResponseWriter& w, httpd::Request& r) { Handle(w, r); },
                                              httpd::Options{});
    thread_ = std::thread([this, l = std::move(l)]() mutable { (void)server_->Serve(std::move(l)); });
  }

  void Handle(httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path != "/search") {
      std::string body;
      char buf[4096];
      while (r.body) {
        auto n = r.body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      Handler route;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r.method + " " + r.target);
        bodies_.push_back(body);
        if (r.method == "POST" && r.path == "/api/history") history_.push_back(body);
        if (auto it = routes_.find(r.method + " " + r.path); it != routes_.end()) route = it->second;
      }
      cv_.notify_all();
      if (route) {
        route(w, r, body);
        return;
      }
    }
    if (r.path == "/api/preview") {
      // The preview of /pN: HTML with a long link; none for /p5.
      const std::string url = TmuxTestQueryValue(r.raw_query, "url");
      const std::string n = url.substr(url.rfind("/p") + 2);
      if (n == "5") {
        w.WriteHeader(404);
        (void)w.Write("no preview");
        return;
      }
      const nlohmann::json preview = {
          {"title", "Preview of page " + n},
          {"content", "<h1>Heading " + n + "</h1><p>Read <b>this</b> at https://example.org/some/rather/long/path/"
                      "to/page-" + n + ".html today.</p><script>hidden()</script>"},
          {"template", "readable"},
          {"added", TmuxTestNow() - 7200},
          {"version_count", 1},
          {"meta", {{"author", "Ann"}}}};
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(preview.dump());
      return;
    }
    if (r.path == "/api/config") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"authMode":"none","authenticated":true,"semanticEnabled":false,"semanticWeight":0,)"
                    R"("similarityThreshold":0})");
      return;
    }
    if (r.path == "/api/history" && r.method == "POST") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{}");
      return;
    }
    if (r.path == "/search") {
      const std::string origin(r.headers.Get("Origin"));
      const std::string token = r.headers.Has("X-Access-Token") ? std::string(r.headers.Get("X-Access-Token")) : "-";
      auto ws = w.TakeOverWebSocket();
      if (!ws) {
        w.WriteHeader(400);
        return;
      }
      httpd::WebSocket* raw = ws->get();
      {
        std::lock_guard lock(mu_);
        handshakes_.emplace_back(origin, token);
        sockets_.push_back(*ws);
      }
      cv_.notify_all();
      (*ws)->Start(
          [this, raw](std::string msg) {
            {
              std::lock_guard lock(mu_);
              frames_.push_back(msg);
            }
            cv_.notify_all();
            const nlohmann::json q = nlohmann::json::parse(msg, nullptr, false);
            if (q.is_object()) (void)raw->Send(TmuxTestAnswer(q));
          },
          [](std::optional<Error>) {});
      return;
    }
    w.WriteHeader(404);
  }

  std::string address_;
  std::unique_ptr<httpd::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<std::string> history_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::map<std::string, Handler> routes_;
  std::vector<std::pair<std::string, std::string>> handshakes_;
  std::vector<std::shared_ptr<httpd::WebSocket>> sockets_;
};

// `vesko <args>` in a tmux session of `width` by `height` cells (120 by 30
// unless given) with set-clipboard on. `setup` runs before the program
// starts, with the session's directory (HOME is its "home").
class TmuxScreen {
 public:
  explicit TmuxScreen(const std::vector<std::string>& args, int width = 120, int height = 30,
                      const std::function<void(const std::filesystem::path&)>& setup = {}) {
    socket_ = Path("tmux.sock");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "bin");
    dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> " + vesko::testing::ShellQuote(Path("opened")) + "\n");
    std::filesystem::permissions(dir_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    std::string cmd = "cd " + vesko::testing::ShellQuote(dir_.path().string()) + " && exec env -i TERM=\"$TERM\" HOME=" +
                      vesko::testing::ShellQuote(Path("home")) + " PATH=" + vesko::testing::ShellQuote(Path("bin") + ":/usr/bin:/bin") +
                      " VESKO_DATA_DIR=" + vesko::testing::ShellQuote(Path("data")) + " ASAN_OPTIONS=detect_leaks=0 " +
                      vesko::testing::ShellQuote(std::string(VESKO_BINARY_DIR) + "/vesko");
    for (const std::string& a : args) cmd += " " + vesko::testing::ShellQuote(a);
    // The status is written aside and renamed: the test sees the file only
    // once it holds the whole line.
    dir_.Write("pane.sh", "while [ ! -e " + vesko::testing::ShellQuote(Path("go")) + " ]; do sleep 0.05; done; (" + cmd +
                              " 2>" + vesko::testing::ShellQuote(Path("stderr")) + "); echo \"[exit $?]\" > " +
                              vesko::testing::ShellQuote(Path("status.tmp")) + "; mv " + vesko::testing::ShellQuote(Path("status.tmp")) +
                              " " + vesko::testing::ShellQuote(Path("status")) + "; sleep 600");
    if (setup) setup(dir_.path());
    EXPECT_EQ(Tmux("new-session -d -s t -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
                   vesko::testing::ShellQuote("sh " + Path("pane.sh"))),
              0);
    Tmux("set-option -s set-clipboard on");
    Tmux("set-option -g window-size manual");
    Tmux("set-buffer -b before before");
    dir_.Write("go", "");
  }
  ~TmuxScreen() { Tmux("kill-server"); }
  TmuxScreen(const TmuxScreen&) = delete;
  TmuxScreen& operator=(const TmuxScreen&) = delete;

  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

  int Tmux(const std::string& args, const std::string& output = "/dev/null") const {
    const std::string cmd = "TERM=xterm tmux -f /dev/null -S " + vesko::testing::ShellQuote(socket_) + " " + args + " >" +
                            vesko::testing::ShellQuote(output) + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  std::string Out(const std::string& args) const {
    const std::string file = Path("out");
    Tmux(args, file);
    return vesko::testing::ReadFileText(file);
  }
  std::string Screen(bool escapes = false) const {
    return Out(std::string("capture-pane -p ") + (escapes ? "-e " : "") + "-t t");
  }
  bool WaitFor(std::string_view text, int seconds = 60) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "screen never showed " << text << ":\n" << Screen() << "\nstderr: " << vesko::testing::ReadFileText(Path("stderr"));
    return false;
  }
  // Waits until the screen satisfies `ok`.
  bool WaitUntil(const std::function<bool(const std::string&)>& ok, std::string_view what, int seconds = 60) const {
    for (int i = 0; i < seconds * 20; ++i) {
      if (ok(Screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "screen never came to " << what << ":\n" << Screen() << "\nstderr: " << vesko::testing::ReadFileText(Path("stderr"));
    return false;
  }
  // Waits until the screen no longer shows `text`.
  bool WaitGone(std::string_view text) const {
    return WaitUntil([&](const std::string& s) { return s.find(text) == std::string::npos; },
                     "lose " + std::string(text));
  }
  void Keys(const std::string& keys) { Tmux("send-keys -t t " + keys); }
  // Sends `bytes` to the program as typed (no key-name lookup), e.g. an SGR
  // mouse report "\x1b[<0;10;5M".
  void Raw(std::string_view bytes) { Tmux("send-keys -t t -l " + vesko::testing::ShellQuote(std::string(bytes))); }
  void Type(std::string_view text) {
    for (char c : text) {
      Tmux("send-keys -t t -l " + vesko::testing::ShellQuote(std::string(1, c)));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  std::string WaitForExit() const {
    if (vesko::testing::Eventually([&] { return std::filesystem::exists(Path("status")); },
                                   vesko::testing::kEventTimeout, std::chrono::milliseconds(50))) {
      return vesko::testing::ReadFileText(Path("status"));
    }
    ADD_FAILURE() << "the program never ended";
    return {};
  }
  std::string Opened() const { return vesko::testing::ReadFileText(Path("opened")); }
  // How many URLs the xdg-open script has recorded.
  std::size_t OpenedCount() const {
    const std::string opened = Opened();
    return static_cast<std::size_t>(std::count(opened.begin(), opened.end(), '\n'));
  }
  std::string Stderr() const { return vesko::testing::ReadFileText(Path("stderr")); }

 private:
  vesko::testing::TempDir dir_;
  std::string socket_;
};

// The rows of a captured screen.
inline std::vector<std::string> TmuxLines(const std::string& screen) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < screen.size()) {
    std::size_t nl = screen.find('\n', start);
    if (nl == std::string::npos) nl = screen.size();
    lines.push_back(screen.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Where a text is drawn: screen row and column (cells) of its first cell;
// row -1 when it is not.
struct TmuxSpot {
  int row = -1;
  int col = -1;
};

inline TmuxSpot TmuxFind(const std::string& screen, std::string_view text, int from_row = 0) {
  const std::vector<std::string> lines = TmuxLines(screen);
  for (int r = std::max(from_row, 0); r < static_cast<int>(lines.size()); ++r) {
    const std::string& line = lines[static_cast<std::size_t>(r)];
    const std::size_t at = line.find(text);
    if (at != std::string::npos) return {r, platform::terminal::StringWidth(std::string_view(line).substr(0, at))};
  }
  return {};
}

// SGR mouse buttons as the terminal reports them.
inline constexpr int kTmuxMouseLeft = 0;
inline constexpr int kTmuxMouseRight = 2;
inline constexpr int kTmuxMouseMotion = 32;
inline constexpr int kTmuxMouseWheelUp = 64;
inline constexpr int kTmuxMouseWheelDown = 65;

// `vesko -u <fake> search` under tmux (120 by 30 cells) against a fake server
// of its own, with the mouse: events are SGR reports at 0-based cells.
class TmuxSession {
 public:
  // `routes` adds the fake server's routes before the program starts.
  explicit TmuxSession(const std::function<void(TmuxFakeServer&)>& routes = {}) {
    if (routes) routes(fake);
    tm = std::make_unique<TmuxScreen>(std::vector<std::string>{"-u", fake.URL(), "search"});
  }

  TmuxFakeServer fake;
  std::unique_ptr<TmuxScreen> tm;

  void Send(int button, int x, int y, bool release = false) {
    tm->Raw("\x1b[<" + std::to_string(button) + ";" + std::to_string(x + 1) + ";" + std::to_string(y + 1) +
            (release ? "m" : "M"));
  }
  void Press(int x, int y) { Send(kTmuxMouseLeft, x, y); }
  void Release(int x, int y) { Send(kTmuxMouseLeft, x, y, true); }
  void Motion(int x, int y) { Send(kTmuxMouseMotion, x, y); }
  void Click(int x, int y) {
    Press(x, y);
    Release(x, y);
  }
  void RightClick(int x, int y) {
    Send(kTmuxMouseRight, x, y);
    Send(kTmuxMouseRight, x, y, true);
  }
  void Wheel(int x, int y, bool down) { Send(down ? kTmuxMouseWheelDown : kTmuxMouseWheelUp, x, y); }

  // Waits until `text` shows (from screen row `from_row` on) and tells where.
  TmuxSpot Where(std::string_view text, int from_row = 0) {
    TmuxSpot spot;
    tm->WaitUntil(
        [&](const std::string& s) {
          spot = TmuxFind(s, text, from_row);
          return spot.row >= 0;
        },
        "show " + std::string(text));
    return spot;
  }
  bool WaitUntil(const std::function<bool(const std::string&)>& ok, std::string_view what) {
    return tm->WaitUntil(ok, what);
  }
  bool WaitGone(std::string_view text) { return tm->WaitGone(text); }
  // Waits until screen row `row` shows `text`.
  bool WaitRow(int row, std::string_view text) {
    return WaitUntil(
        [&](const std::string& s) {
          const std::vector<std::string> lines = TmuxLines(s);
          return row >= 0 && row < static_cast<int>(lines.size()) &&
                 lines[static_cast<std::size_t>(row)].find(text) != std::string::npos;
        },
        "show " + std::string(text) + " on row " + std::to_string(row));
  }
  // A barrier: the help overlay opens and closes again only after every
  // event sent before it has been handled.
  void Settle() {
    tm->Keys("F1");
    ASSERT_TRUE(tm->WaitFor("Keyboard shortcuts"));
    tm->Keys("Escape");
    ASSERT_TRUE(WaitGone("Keyboard shortcuts"));
  }
  std::size_t OpenedCount() const { return tm->OpenedCount(); }
};

inline nlohmann::json TmuxTestJSON(const std::string& s) { return nlohmann::json::parse(s, nullptr, false); }

}  // namespace vesko::cmd::tui::screen::testing

#endif  // VESKO_CMD_TUI_SCREEN_TMUX_TESTING_H_
