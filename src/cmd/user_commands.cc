/*
 * Builds the hooks that run the `user` commands. A hook rejects bad arguments or flags first, and
 * a failure at any later step returns an error before anything reaches the command's output. The
 * work goes to the server through a client, except that an offline create opens the configured
 * database in this process. Show, update and delete look the account up by name first, because the
 * calls that follow take its id. Reports are built whole as text and handed to one writer, which
 * also turns a failed stream into an error.
 */
#include "cmd/user_commands.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/client.h"
#include "cmd/output.h"
#include "cmd/password_prompt.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/style.h"
#include "server/model/db.h"
#include "server/model/user.h"
#include "server/runtime/runtime.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

namespace {

constexpr std::string_view kUserMark = "\xE2\x9C\x93";  // ✓

// The six ASCII white space characters, spelled out so that the answer depends neither on the
// locale nor on the sign of char, as std::isspace would. A no-break space does not count.
bool UserSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Styles for standard output when it shows them; plain elsewhere.
struct UserPrinter {
  explicit UserPrinter(bool styled) : styled(styled) {}
  std::string Mark() const { return kSuccessStyle.Render(kUserMark, styled); }
  std::string Value(std::string_view text) const { return kValueStyle.Render(text, styled); }
  bool styled;
};

// The descriptor check knows nothing of `out`, so the stream is tested too: a command writing
// elsewhere must not emit styles just because standard output allows them.
UserPrinter UserPrinterFor(const std::ostream& out) {
  return UserPrinter(IsTerminalWriter(out) && StylesEnabled(STDOUT_FILENO));
}

Status WriteUserText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the test brings out a failure that buffering would hide, such as a full disk,
  // while the command can still return an error.
  out.flush();
  if (!out) return Fail("write output: the output stream failed");
  return Ok();
}

// Puts a newline between lines and one at the end: {"a", "b"} gives "a\nb\n", and an empty list
// gives a lone newline.
std::string UserJoin(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  out += '\n';
  return out;
}

// The server's RFC 3339 time in the local zone; as it came when it is not one.
std::string UserLocalTime(const std::string& text) {
  Result<ZonedTime> t = ParseRFC3339(text);
  return t ? FormatLocalTimestamp(t->time) : text;
}

Status CheckUsernameArgument(std::string_view name) {
  if (!ValidUsername(name)) return Fail("username must not be blank or contain control characters");
  return Ok();
}

}  // namespace

// Trimming serves the blank test alone. The name itself is not changed, so " bob " is valid and is
// used with its spaces.
bool ValidUsername(std::string_view name) {
  std::string_view trimmed = name;
  while (!trimmed.empty() && UserSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && UserSpace(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return false;
  // Scans the name as given, not the trimmed copy; otherwise the newline in "bob\n" would be
  // trimmed away and go unnoticed.
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, the first byte of "ł", 0xC5, would be -59 and fall below 0x20, so
    // plain comparison would refuse such letters.
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size()) {
      // Bytes 80 to 9F are ordinary inside other characters ("名" is E5 90 8D), so they count as
      // controls only right after C2. C2 85 is refused, C2 A0 passes.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

cli::Hook RunUserCreate() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    const std::string& name = args[0];
    VESKO_RETURN_IF_ERROR(CheckUsernameArgument(name));
    const bool offline = cmd.FlagBool("offline");
    const bool admin = cmd.FlagBool("admin");
    const config::Config& cfg = ProcessConfig();
    if (offline && !cfg.app.user_handling) return Fail("user_handling is not enabled in configuration");
    // The prompts come after the checks above, so nobody types a password twice for a command that
    // is then refused.
    VESKO_ASSIGN_OR_RETURN(const std::string password, PromptConfirmedPassword("Password: ", "Confirm password: "));

    // Stays empty unless an administrator is created offline; the report prints a token line only
    // when it is filled.
    std::string token;
    if (offline) {
      // Must precede CreateUser, which takes no database handle and works on the one set up here
      // for the process.
      if (Status st = server::model::Init(server::runtime::DatabaseSettings(cfg)); !st) {
        return FailWrap("failed to initialize database", st.error());
      }
      Result<server::model::User> user = server::model::CreateUser(name, password, admin);
      if (!user) return FailWrap("failed to create user", user.error());
      if (admin) token = user->token;
    } else {
      const client::Client c = NewClientForConfig(cfg, cmd);
      Result<client::UserInfo> user = c.CreateUser(CancelToken(), name, password, admin);
      if (!user) return FailWrap("failed to create user", user.error());
    }
    std::ostream& out = cmd.Out();
    const UserPrinter p = UserPrinterFor(out);
    std::string text = p.Mark() + " User created: " + p.Value(name);
    if (!token.empty()) text += "\n" + p.Value("Token:      ") + token;
    return WriteUserText(out, text + "\n");
  };
}

cli::Hook RunUserShow() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    const client::Client c = NewClientForConfig(ProcessConfig(), cmd);
    const CancelToken ctx;
    Result<client::UserInfo> user = c.GetUser(ctx, args[0]);
    if (!user) return FailWrap("failed to get user", user.error());
    std::ostream& out = cmd.Out();
    const UserPrinter p = UserPrinterFor(out);
    // Labels are padded to 12 columns, the length of "Created at: ", so the values line up.
    std::vector<std::string> lines = {
        p.Value("Username:   ") + p.Value(user->Username),
        p.Value("ID:         ") + std::to_string(user->ID),
        p.Value("Admin:      ") + (user->IsAdmin ? "yes" : "no"),
    };
    if (cmd.FlagBool("show-token")) {
      // The account reply is not used for the token; it takes a second request, by id, made only
      // when asked for.
      Result<std::string> token = c.GetUserToken(ctx, user->ID);
      if (!token) return FailWrap("failed to get user token", token.error());
      lines.push_back(p.Value("Token:      ") + *token);
    }
    lines.push_back(p.Value("Created at: ") + UserLocalTime(user->CreatedAt));
    lines.push_back(p.Value("Updated at: ") + UserLocalTime(user->UpdatedAt));
    return WriteUserText(out, UserJoin(lines));
  };
}

cli::Hook RunUserUpdate() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    const std::string& name = args[0];
    VESKO_RETURN_IF_ERROR(CheckUsernameArgument(name));
    // Asks whether the flag was given, not whether it has text, so `--username ""` is refused as a
    // bad name instead of passing for no rename.
    const bool rename = cmd.FlagChanged("username");
    const std::string new_name = cmd.FlagText("username");
    if (rename && !ValidUsername(new_name)) {
      return Fail("new username must not be blank or contain control characters");
    }
    const bool change_password = cmd.FlagBool("password");
    const bool regen_token = cmd.FlagBool("regen-token");
    const bool toggle_admin = cmd.FlagBool("toggle-admin");
    if (!rename && !change_password && !regen_token && !toggle_admin) {
      return Fail("no changes specified; use --username, --password, --regen-token, or --toggle-admin");
    }

    const client::Client c = NewClientForConfig(ProcessConfig(), cmd);
    const CancelToken ctx;
    Result<client::UserInfo> user = c.GetUser(ctx, name);
    if (!user) return FailWrap("failed to get user", user.error());
    // The update sends back the revision read here, so without one the command stops before it
    // prompts.
    if (user->Revision == 0) {
      return Fail("server did not provide an account revision; upgrade the server to support user updates");
    }
    client::UserUpdate update;
    update.Revision = user->Revision;
    if (rename) update.Username = new_name;
    // Sends the wanted value, not a "flip" request: an administrator in the look-up becomes false
    // in the update.
    if (toggle_admin) update.IsAdmin = !user->IsAdmin;
    update.RegenerateToken = regen_token;
    if (change_password) {
      VESKO_ASSIGN_OR_RETURN(update.Password, PromptConfirmedPassword("New password: ", "Confirm new password: "));
    }
    Result<client::UserUpdateResult> updated = c.UpdateUser(ctx, user->ID, update);
    if (!updated) return FailWrap("failed to update user", updated.error());

    std::ostream& out = cmd.Out();
    const UserPrinter p = UserPrinterFor(out);
    const std::string mark = p.Mark();
    // Taken from the reply, so after renaming alice to alicia the later lines already say alicia.
    const std::string who = p.Value(updated->Username);
    std::vector<std::string> lines;
    if (rename) lines.push_back(mark + " Username changed: " + p.Value(name) + " \xE2\x86\x92 " + who);
    if (change_password) lines.push_back(mark + " Password changed for " + who);
    if (regen_token) lines.push_back(mark + " New token for " + who + ": " + p.Value(updated->Token));
    if (toggle_admin) {
      lines.push_back(mark + " Admin " + (updated->IsAdmin ? "enabled" : "disabled") + " for " + who);
    }
    return WriteUserText(out, UserJoin(lines));
  };
}

cli::Hook RunUserDelete() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    const std::string& name = args[0];
    VESKO_RETURN_IF_ERROR(CheckUsernameArgument(name));
    const client::Client c = NewClientForConfig(ProcessConfig(), cmd);
    const CancelToken ctx;
    Result<client::UserInfo> user = c.GetUser(ctx, name);
    if (!user) return FailWrap("failed to get user", user.error());
    Result<client::DeleteUserResult> deleted = c.DeleteUser(ctx, user->ID, cmd.FlagBool("purge"));
    if (!deleted) return FailWrap("failed to delete user", deleted.error());
    // These lines keep their styles wherever the output goes; only NO_COLOR
    // turns them off.
    const UserPrinter p(std::getenv("NO_COLOR") == nullptr);
    std::string text;
    // With nothing deleted there is no purge line, even if --purge was given.
    if (deleted->DeletedDocuments > 0) {
      text += fmt::format("{} Purged {} document(s) for user {}\n", p.Mark(), deleted->DeletedDocuments,
                          p.Value(deleted->Username));
    }
    text += p.Mark() + " User deleted: " + p.Value(deleted->Username) + "\n";
    return WriteUserText(cmd.Out(), text);
  };
}

}  // namespace vesko::cmd
