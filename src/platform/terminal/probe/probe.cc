// A small screen on the terminal layer for the terminal tests: it shows the
// window size and the last key, paste, mouse and background colour event it
// received, runs a command on the pool and a timer on "r", sets the
// terminal's default colours on "c", quits on "q", and
// writes its process id to the file named by its first argument.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/terminal/program.h"
#include "platform/terminal/style.h"

namespace {

using namespace vesko::platform::terminal;

// Escape bytes and line breaks made visible.
std::string ProbeVisible(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') out += "^[";
    else if (c == '\n') out += "|";
    else out += c;
  }
  return out;
}

struct ProbeTick {};

class ProbeModel : public Model {
 public:
  Cmd Init() override { return Cmd::QueryBackgroundColor(); }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = std::any_cast<KeyEvent>(&msg)) {
      if (k->name == "q") return Cmd::Quit();
      key_ = k->name;
      if (k->name == "c") return Cmd::SetDefaultColors("#abcdef", "#123456");
      if (k->name == "r") {
        return Cmd::Batch({Cmd::Run([] { return Msg(std::string("pool")); }),
                           Cmd::Tick(std::chrono::milliseconds(20), [] { return Msg(ProbeTick{}); })});
      }
    } else if (const auto* p = std::any_cast<PasteEvent>(&msg)) {
      paste_ = ProbeVisible(p->text);
    } else if (const auto* m = std::any_cast<MouseEvent>(&msg)) {
      mouse_ = DescribeEvent(*m);
    } else if (const auto* w = std::any_cast<WindowSizeEvent>(&msg)) {
      size_ = *w;
    } else if (const auto* b = std::any_cast<BackgroundColorEvent>(&msg)) {
      background_ = DescribeEvent(*b);
    } else if (const auto* r = std::any_cast<std::string>(&msg)) {
      ran_ += *r + " ";
    } else if (std::any_cast<ProbeTick>(&msg)) {
      ran_ += "tick ";
    }
    return Cmd();
  }
  std::string View() override {
    Style title;
    title.Bold().Foreground(Color::Ansi(4));
    std::string frame = title.Render("probe " + std::to_string(size_.width) + "x" + std::to_string(size_.height));
    frame += "\nkey: " + key_;
    frame += "\npaste: " + paste_;
    frame += "\nmouse: " + mouse_;
    frame += "\nran: " + ran_;
    frame += "\nbackground: " + background_;
    frame += "\nend";
    return frame;
  }

 private:
  WindowSizeEvent size_;
  std::string key_, paste_, mouse_, ran_, background_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  ProbeModel model;
  auto st = RunProgram(model);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
