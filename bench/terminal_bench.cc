// The terminal layer's per-frame work on a 200x60 screen full of styled
// text: building the frame, diffing it against the previous one, laying an
// overlay over a dimmed copy, and measuring widths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/terminal/canvas.h"
#include "platform/terminal/program.h"
#include "platform/terminal/style.h"
#include "platform/terminal/width.h"

namespace {

namespace term = vesko::platform::terminal;

constexpr int kCols = 200;
constexpr int kRows = 60;

struct BenchStyles {
  term::Style title = term::Style().Foreground(term::Color::RGB(0x89b4fa)).Bold();
  term::Style url = term::Style().Foreground(term::Color::RGB(0x94e2d5));
  term::Style text = term::Style().Foreground(term::Color::RGB(0xcdd6f4));
  term::Style dim = term::Style().Foreground(term::Color::RGB(0x45475a)).Faint().Italic();
};

// One frame of result-list-like rows; `variant` changes a few rows.
std::string BuildFrame(const BenchStyles& s, int variant, bool wide) {
  std::string frame;
  frame.reserve(64 * 1024);
  for (int y = 0; y < kRows; ++y) {
    if (y > 0) frame += '\n';
    std::string line;
    const int row = (y % 7 == 0) ? y + variant : y;
    line += s.title.Render("Result " + std::to_string(row) + (wide ? " 検索結果の題名 " : " a result title "),
                           term::ColorProfile::kTrueColor);
    line += "  ";
    line += s.url.Render("https://example.org/path/to/page/" + std::to_string(row), term::ColorProfile::kTrueColor);
    line += "  ";
    line += s.text.Render("the quick brown fox jumps over the lazy dog, then rests in the shade of a tree",
                          term::ColorProfile::kTrueColor);
    line += s.dim.Render(" 3 days ago", term::ColorProfile::kTrueColor);
    frame += term::Truncate(line, kCols);
  }
  return frame;
}

void BM_FrameBuild(benchmark::State& state) {
  const BenchStyles s;
  const bool wide = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(BuildFrame(s, 0, wide));
}
BENCHMARK(BM_FrameBuild)->Arg(0)->Arg(1)->ArgName("wide");

// Diffing alternating frames that differ in every seventh row.
void BM_FrameDiff(benchmark::State& state) {
  const BenchStyles s;
  const std::string a = BuildFrame(s, 0, state.range(0) != 0), b = BuildFrame(s, 1, state.range(0) != 0);
  term::FrameRenderer r;
  r.Resize(kCols, kRows);
  std::string out;
  r.Render(a, out);
  bool flip = false;
  for (auto _ : state) {
    out.clear();
    r.Render(flip ? a : b, out);
    flip = !flip;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes/frame"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FrameDiff)->Arg(0)->Arg(1)->ArgName("wide");

// A frame equal to the one before: the common case while nothing happens.
void BM_FrameDiffUnchanged(benchmark::State& state) {
  const BenchStyles s;
  const std::string a = BuildFrame(s, 0, false);
  term::FrameRenderer r;
  r.Resize(kCols, kRows);
  std::string out;
  r.Render(a, out);
  for (auto _ : state) {
    out.clear();
    r.Render(a, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FrameDiffUnchanged);

// An overlay: the frame on a canvas, dimmed, a bordered box laid over it,
// rendered back to text.
void BM_FrameOverlay(benchmark::State& state) {
  const BenchStyles s;
  const std::string frame = BuildFrame(s, 0, false);
  std::string body;
  for (int i = 0; i < 20; ++i) body += (i ? "\n" : "") + std::string("ctrl+d  delete the selected result");
  const std::string box = term::Style()
                              .BorderStyle(term::RoundedBorder())
                              .BorderForeground(term::Color::RGB(0xf38ba8))
                              .Padding(1, 2, 1, 2)
                              .Render(body, term::ColorProfile::kTrueColor);
  for (auto _ : state) {
    term::Canvas c(kCols, kRows);
    c.Draw(frame, 0, 0);
    c.AddAttrs(term::kAttrFaint);
    c.Draw(box, 60, 15);
    benchmark::DoNotOptimize(c.Render());
  }
}
BENCHMARK(BM_FrameOverlay);

// Width measurement of every line of a frame.
void BM_WidthPerFrame(benchmark::State& state) {
  const BenchStyles s;
  const std::string frame = BuildFrame(s, 0, state.range(0) != 0);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = frame.find('\n', start);
    lines.push_back(std::string_view(frame).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (auto _ : state) {
    int total = 0;
    for (std::string_view l : lines) total += term::StringWidth(l);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_WidthPerFrame)->Arg(0)->Arg(1)->ArgName("wide");

}  // namespace
