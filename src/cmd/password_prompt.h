// New passwords are never taken from the command line: they are typed twice
// at an inline terminal prompt that echoes "*" for each character.
#ifndef VESKO_CMD_PASSWORD_PROMPT_H_
#define VESKO_CMD_PASSWORD_PROMPT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/terminal/program.h"
#include "platform/terminal/widgets.h"

namespace vesko::cmd {

inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 72;  // what bcrypt reads of a password

// Reads one password after showing `prompt`.
using PasswordReader = std::function<Result<std::string>(std::string_view prompt)>;

// The reader PromptConfirmedPassword calls: the terminal prompt unless
// replaced.
PasswordReader& CurrentPasswordReader();

// Replaces the reader for the life of the object.
class ScopedPasswordReader {
 public:
  explicit ScopedPasswordReader(PasswordReader reader);
  ~ScopedPasswordReader();
  ScopedPasswordReader(const ScopedPasswordReader&) = delete;
  ScopedPasswordReader& operator=(const ScopedPasswordReader&) = delete;

 private:
  PasswordReader saved_;
};

// Reads the password, checks its length (8 to 72 bytes of UTF-8), then
// reads the confirmation, which must be the same bytes. The confirmation is
// not asked for a password of the wrong length.
Result<std::string> PromptConfirmedPassword(std::string_view prompt, std::string_view confirmation_prompt);

// The inline prompt: one masked input line until Enter (done) or Escape and
// Ctrl+C (cancelled); both end with an empty frame, so no prompt line
// stays on the screen.
class PasswordModel : public platform::terminal::Model {
 public:
  explicit PasswordModel(std::string_view prompt);

  platform::terminal::Cmd Init() override;
  platform::terminal::Cmd Update(const platform::terminal::Msg& msg) override;
  std::string View() override;

  bool done() const { return done_; }
  // "cancelled" once Escape or Ctrl+C ended the prompt.
  const std::optional<Error>& err() const { return err_; }
  std::string Value() const { return input_.Value(); }

 private:
  platform::terminal::TextInput input_;
  bool done_ = false;
  std::optional<Error> err_;
};

// Runs a PasswordModel inline on the terminal; fails with "standard input
// is not a terminal" when it is not one, and with "cancelled".
Result<std::string> ReadPasswordFromTerminal(std::string_view prompt);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_PASSWORD_PROMPT_H_
