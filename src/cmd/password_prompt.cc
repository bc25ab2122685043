/*
 * Obtains a new password by asking twice and returns it only when both answers agree.
 * PromptConfirmedPassword calls whatever reader the shared slot holds, by default one that runs
 * PasswordModel on the terminal. The model collects keys in its input field and notes its ending
 * in done_ or err_, from which ReadPasswordFromTerminal makes the result. The slot has no lock, so
 * it must not be swapped while another thread reads through it.
 */
#include "cmd/password_prompt.h"

#include <unistd.h>

namespace vesko::cmd {

namespace term = ::vesko::platform::terminal;

PasswordReader& CurrentPasswordReader() {
  // Built on first use and shared by the whole process; assigning through the returned reference
  // replaces the reader for later calls.
  static PasswordReader reader = ReadPasswordFromTerminal;
  return reader;
}

// std::exchange installs the new reader and hands back the old one, so nested objects must end in
// reverse order to restore the right one.
ScopedPasswordReader::ScopedPasswordReader(PasswordReader reader)
    : saved_(std::exchange(CurrentPasswordReader(), std::move(reader))) {}

ScopedPasswordReader::~ScopedPasswordReader() { CurrentPasswordReader() = std::move(saved_); }

Result<std::string> PromptConfirmedPassword(std::string_view prompt, std::string_view confirmation_prompt) {
  const PasswordReader& read = CurrentPasswordReader();
  Result<std::string> password = read(prompt);
  if (!password) return FailWrap("failed to read password", password.error());
  // size() counts bytes, not characters: four two-byte letters make 8 and pass.
  if (password->size() < kMinPasswordBytes || password->size() > kMaxPasswordBytes) {
    return Fail("password must contain between 8 and 72 UTF-8 bytes");
  }
  Result<std::string> confirmation = read(confirmation_prompt);
  if (!confirmation) return FailWrap("failed to read password", confirmation.error());
  if (*confirmation != *password) return Fail("passwords do not match");
  return password;
}

PasswordModel::PasswordModel(std::string_view prompt) {
  input_.prompt = std::string(prompt);
  input_.placeholder.clear();
  input_.echo_mode = term::EchoMode::kPassword;
  input_.echo_character = U'*';
  (void)input_.Focus();  // Init starts the blinking
}

term::Cmd PasswordModel::Init() { return input_.BlinkStart(); }

term::Cmd PasswordModel::Update(const term::Msg& msg) {
  if (const auto* key = std::any_cast<term::KeyEvent>(&msg)) {
    const std::string& name = key->text.empty() || key->name == "space" ? key->name : key->text;
    if (name == "enter") {
      done_ = true;
      return term::Cmd::Quit();
    }
    if (name == "ctrl+c" || name == "esc") {
      err_ = Error("cancelled");
      return term::Cmd::Quit();
    }
  }
  // Enter, Escape and Ctrl+C have returned by now, so they do not reach the field; messages that
  // are not keys do.
  return input_.Update(msg);
}

std::string PasswordModel::View() {
  if (done_ || err_) return std::string();
  return input_.View() + "\n";
}

Result<std::string> ReadPasswordFromTerminal(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) == 0) return Fail("standard input is not a terminal");
  PasswordModel model(prompt);
  term::ProgramOptions options;
  options.terminal.alt_screen = false;
  options.terminal.mouse_cell_motion = false;
  options.threads = 1;
  VESKO_RETURN_IF_ERROR(term::RunProgram(model, options));
  if (model.err()) return Fail(*model.err());
  // Ended without Enter (the terminal went away): nothing was confirmed.
  if (!model.done()) return Fail("cancelled");
  return model.Value();
}

}  // namespace vesko::cmd
