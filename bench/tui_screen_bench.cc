// The terminal search screen: drawing a 200 by 60 frame with 100 results,
// and the work between a keystroke in the search input and the bytes of the
// next frame.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/render.h"
#include "config/config.h"
#include "platform/terminal/program.h"

namespace {

namespace screen = vesko::cmd::tui::screen;
namespace term = vesko::platform::terminal;

vesko::config::Config TuiBenchConfig() {
  vesko::config::Config cfg = vesko::config::CreateDefaultConfig();
  (void)cfg.UpdateBaseURL("http://127.0.0.1:9");
  cfg.hotkeys.tui = {{"ctrl+c", "quit"},          {"f1", "toggle_help"},     {"tab", "toggle_focus"},
                     {"esc", "toggle_focus"},     {"up", "scroll_up"},       {"k", "scroll_up"},
                     {"down", "scroll_down"},     {"j", "scroll_down"},      {"enter", "open_result"},
                     {"y", "copy_result"},        {"v", "toggle_preview"},   {"ctrl+o", "toggle_sort"},
                     {"ctrl+e", "toggle_semantic"}};
  cfg.tui.color_scheme = "dark";
  return cfg;
}

screen::ResultsPtr TuiBenchResults(int n) {
  auto r = std::make_shared<vesko::client::SearchResults>();
  for (int i = 0; i < n; ++i) {
    vesko::client::Document d;
    d.URL = "https://www.example" + std::to_string(i % 7) + ".org/articles/" + std::to_string(i) + "?page=2";
    d.Domain = "www.example" + std::to_string(i % 7) + ".org";
    d.Title = "A result about \x1b[1;33mrust\x1b[0m and its borrow checker, number " + std::to_string(i);
    d.Text = "Ownership, borrowing and lifetimes explained with examples and exercises.";
    d.Score = 10.0 - i * 0.05;
    d.Updated = 1'700'000'000 + i * 3600;
    r->Documents.push_back(std::move(d));
  }
  r->Total = static_cast<std::uint64_t>(n) * 3;
  r->SearchDuration = "12ms";
  return r;
}

struct TuiBenchScreen {
  vesko::config::Config cfg = TuiBenchConfig();
  screen::Model m{cfg};
  TuiBenchScreen() {
    screen::WindowSize(m, 200, 60);
    m.WsReady = true;
    m.Limit = 100;
    m.TextInput.SetValue("rust");
    m.Results = TuiBenchResults(101);
    m.State = screen::ViewState::RESULTS;
    m.SelectedIdx = 3;
    screen::RefreshAndScroll(m);
  }
  ~TuiBenchScreen() { m.Close(); }
};

// View alone: what every redraw costs (the result text is kept in the
// viewport between refreshes).
void BM_TuiFrame200x60(benchmark::State& state) {
  TuiBenchScreen s;
  for (auto _ : state) benchmark::DoNotOptimize(screen::View(s.m));
}
BENCHMARK(BM_TuiFrame200x60);

// A new answer: the result text rebuilt and the frame drawn.
void BM_TuiResultsFrame200x60(benchmark::State& state) {
  TuiBenchScreen s;
  for (auto _ : state) {
    screen::RefreshAndScroll(s.m);
    benchmark::DoNotOptimize(screen::View(s.m));
  }
}
BENCHMARK(BM_TuiResultsFrame200x60);

// A keystroke in the search input up to the bytes written to the terminal:
// Update (the query frame is built; no connection, so nothing is sent),
// View and the difference to the previous frame.
void BM_TuiKeystrokeToFrame(benchmark::State& state) {
  TuiBenchScreen s;
  s.m.State = screen::ViewState::INPUT;
  (void)s.m.TextInput.Focus();
  term::FrameRenderer renderer;
  renderer.Resize(200, 60);
  std::string out;
  renderer.Render(screen::View(s.m), out);
  bool add = true;
  for (auto _ : state) {
    const term::KeyEvent key = add ? term::KeyEvent{"a", "a"} : term::KeyEvent{"backspace", ""};
    add = !add;
    benchmark::DoNotOptimize(screen::Update(s.m, vesko::platform::terminal::Msg(key)));
    out.clear();
    renderer.Render(screen::View(s.m), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TuiKeystrokeToFrame);

}  // namespace
