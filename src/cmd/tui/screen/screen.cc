#include "cmd/tui/screen/screen.h"

#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/model.h"
#include "cmd/tui/screen/render.h"
#include "config/config.h"

namespace vesko::cmd::tui::screen {

namespace {

// The program adapter: the terminal loop's model over the screen's Model.
class ScreenApp final : public term::Model {
 public:
  explicit ScreenApp(screen::Model& m) : m_(m) {}
  Cmd Init() override { return screen::Init(m_); }
  Cmd Update(const Msg& msg) override { return screen::Update(m_, msg); }
  std::string View() override { return screen::View(m_); }

 private:
  screen::Model& m_;
};

}  // namespace

Status SearchTUI(const config::Config& cfg) {
  // The screen's own copy: the theme and key editors change it in place.
  config::Config own = cfg;
  screen::Model model(own);
  ScreenApp app(model);
  term::ProgramOptions options;
  // Commands that wait (the event listener, a dial, server calls) each hold
  // a thread while they do.
  options.threads = 8;
  options.on_stop = [&model] { model.Close(); };
  Status st = term::RunProgram(app, options);
  model.Close();
  return st;
}

}  // namespace vesko::cmd::tui::screen
