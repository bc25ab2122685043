// The `user` commands run in process over the command tree with an
// injected password reader: against a server faked on 127.0.0.1, and
// offline against a real SQLite store in a temporary data directory.
#include "cmd/user_commands.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/rfc3339.h"
#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/output.h"
#include "cmd/password_prompt.h"
#include "cmd/root.h"
#include "cmd/scoped_env_test.h"
#include "platform/http/testing/server.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/model/db.h"
#include "server/model/user.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;
using testenv::ScopedEnvVar;

// Answers the prompts from a queue and records them.
class UserScriptedReader {
 public:
  explicit UserScriptedReader(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {}
  // The returned function points back into this object, so the script must outlive every use of
  // the reader.
  PasswordReader Reader() {
    return [this](std::string_view prompt) -> Result<std::string> {
      // Recorded before the queue is looked at, so a prompt that ends in "cancelled" still counts:
      // with no answers at all, one prompt is seen.
      prompts.emplace_back(prompt);
      // Running out of answers stands for a user who breaks off the prompt.
      if (answers_.empty()) return Fail("cancelled");
      std::string a = std::move(answers_.front());
      answers_.pop_front();
      return a;
    };
  }
  std::vector<std::string> prompts;

 private:
  std::deque<std::string> answers_;
};

// The limits count bytes, not characters, which is why the cases include a multi-byte character as
// well as plain ASCII on both sides of each bound.
TEST(UserPassword, LengthAndConfirmation) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros24, euros25;
  // 24 signs of three bytes make exactly 72 bytes and are accepted; the 25th brings it to 75, too
  // long although it is only 25 characters.
  for (int i = 0; i < 24; ++i) euros24 += euro;
  euros25 = euros24 + euro;
  struct Case {
    std::vector<std::string> answers;
    std::string error;  // empty: accepted
    // How many prompts must have been shown. It tells a refusal after the first answer (1) from
    // one that needed the confirmation (2).
    std::size_t prompts;
  };
  const std::string too_short = "password must contain between 8 and 72 UTF-8 bytes";
  // Lengths 7 and 8 bracket the lower bound, 72 and 73 the upper. The last two cases break off at
  // the first and at the second prompt.
  const Case cases[] = {
      {{"1234567", "1234567"}, too_short, 1},  // the confirmation is not asked
      {{"12345678", "12345678"}, "", 2},
      {{std::string(72, 'p'), std::string(72, 'p')}, "", 2},
      {{std::string(73, 'p'), std::string(73, 'p')}, too_short, 1},
      {{euros24, euros24}, "", 2},
      {{euros25, euros25}, too_short, 1},
      {{"", ""}, too_short, 1},
      {{"correct horse", "correct house"}, "passwords do not match", 2},
      {{}, "failed to read password: cancelled", 1},
      {{"correct horse"}, "failed to read password: cancelled", 2},
  };
  for (const Case& c : cases) {
    UserScriptedReader script(c.answers);
    // Declared after the script it reads from, so it is destroyed before that script is.
    ScopedPasswordReader scoped(script.Reader());
    Result<std::string> got = PromptConfirmedPassword("Password: ", "Confirm password: ");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.answers[0]);
    } else {
      ASSERT_FALSE(got) << (c.answers.empty() ? "" : c.answers[0]);
      EXPECT_EQ(got.error().text(), c.error);
    }
    // An ASSERT, because the checks below index into the list and must not run on a shorter one.
    ASSERT_EQ(script.prompts.size(), c.prompts);
    EXPECT_EQ(script.prompts[0], "Password: ");
    if (c.prompts == 2) {
      EXPECT_EQ(script.prompts[1], "Confirm password: ");
    }
  }
}

TEST(UserNames, Validity) {
  // The last name holds U+00A0, the first character past the refused range. " bob " shows that
  // outer spaces are allowed around other text.
  for (const char* ok : {"alice", "Alice Smith", " bob ", "łukasz", "名前", "a\xC2\xA0z"}) {
    EXPECT_TRUE(ValidUsername(ok)) << ok;
  }
  // C2 9F is the upper end of the refused two-byte range, and the last name carries the escape
  // byte that starts a terminal colour sequence.
  for (const char* bad : {"", "  ", "\t", "a\tb", "a\nb", "a\x7f", "a\xC2\x85z", "a\xC2\x9Fz", "x\x1b[31m"}) {
    EXPECT_FALSE(ValidUsername(bad)) << bad;
  }
}

// A users API: one account ("alice", id 7) whose replies the tests adjust.
class UserFakeServer {
 public:
  UserFakeServer()
      : account_({{"id", 7},
                  {"username", "alice"},
                  {"is_admin", true},
                  {"created_at", "2024-03-07T09:05:01Z"},
                  {"updated_at", "2024-04-01T10:00:00Z"},
                  {"revision", 3}}),
        server_([this](const ServerRequest& r) { return Handle(r); }) {}

  std::string URL() const { return server_.URL(""); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  void SetAccount(std::string key, json value) {
    // The handler reads the same fields under this mutex while it serves a request, so changes
    // from the test body take it too.
    std::lock_guard lock(mu_);
    account_[key] = std::move(value);
  }
  void SetDeleted(int n) {
    std::lock_guard lock(mu_);
    deleted_ = n;
  }

 private:
  // Routes on method and path, under the lock for the whole request. Updates and deletes are
  // answered but not stored, so alice is still there, at revision 3, for the next command of the
  // same test.
  ServerResponse Handle(const ServerRequest& r) {
    std::lock_guard lock(mu_);
    const std::string path = r.Path();
    if (r.method == "GET" && path == "/api/users") {
      // Looks for the name as plain text in the raw request target, without decoding it, which is
      // enough for the simple names used here. Other names get an empty list, which the client
      // reports as "not found".
      const bool known = r.target.find("username=" + account_["username"].get<std::string>()) != std::string::npos;
      return Reply(200, "application/json", json{{"users", known ? json::array({account_}) : json::array()}}.dump());
    }
    if (r.method == "GET" && path == "/api/users/7/token") return Reply(200, "application/json", R"({"token":"TOK7"})");
    if (r.method == "POST" && path == "/api/users") {
      const json body = json::parse(r.body);
      // The reply carries no token, in line with a create through the server that prints none.
      return Reply(201, "application/json",
                   json{{"id", 8}, {"username", body["username"]}, {"is_admin", body["is_admin"]}, {"revision", 1}}
                       .dump());
    }
    if (r.method == "PATCH" && path == "/api/users/7") {
      const json body = json::parse(r.body);
      // A copy, so the reply shows the changes while account_ keeps its values. Two toggles in a
      // row therefore both report "disabled".
      json out = account_;
      if (body.contains("username")) out["username"] = body["username"];
      if (body.contains("is_admin")) out["is_admin"] = body["is_admin"];
      // The default of false covers a body without the key, so a token appears only when one was
      // requested.
      if (body.value("regenerate_token", false)) out["token"] = "NEWTOKEN";
      out["revision"] = body["revision"].get<int>() + 1;
      return Reply(200, "application/json", out.dump());
    }
    if (r.method == "DELETE" && path == "/api/users/7") {
      return Reply(200, "application/json",
                   json{{"id", 7}, {"username", account_["username"]}, {"deleted_documents", deleted_}}.dump());
    }
    return Reply(404, "text/plain", "404 page not found");
  }

  std::mutex mu_;
  json account_;
  int deleted_ = 0;
  // Last of the members, so it is built after the mutex and the data its handler uses, and
  // destroyed before them.
  Server server_;
};

struct UserRun {
  // Not a status a finished run is expected to have; Run fills in all three fields.
  int status = -1;
  std::string out;
  std::string err;
};

class UserCommandsTest : public ::testing::Test {
 protected:
  // Home and data directory point into the temporary directory, and the null entries keep the
  // caller's own settings out. NO_COLOR matters for the delete tests: that command styles its
  // lines even into a string stream unless the variable is set.
  UserCommandsTest()
      : home_var_("HOME", (dir_ / "home").c_str()),
        config_var_("VESKO_CONFIG", nullptr),
        legacy_var_("MARVIK_CONFIG", nullptr),
        data_var_("VESKO_DATA_DIR", (dir_ / "data").c_str()),
        db_var_("VESKO__SERVER__DATABASE", nullptr),
        handling_var_("VESKO__APP__USER_HANDLING", nullptr),
        color_var_("NO_COLOR", "1") {}

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
    // Saved before the change below, so TearDown can go back to it.
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "work");
  }
  void TearDown() override {
    // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown; some
    // systems refuse to remove a current directory.
    std::filesystem::current_path(cwd_);
    // An offline create opens the database inside the test process, so it is dropped here and does
    // not reach the next test.
    server::model::ResetDB();
  }

  // Runs `vesko -u <url> args...` (the fake server unless another URL is
  // given) with `answers` for the password prompts.
  UserRun Run(std::vector<std::string> args, std::vector<std::string> answers = {}, std::string url = {}) {
    // Placed in front of the command words as a global flag. Tests that pass `-t` add it to their
    // own arguments, so it follows this one.
    args.insert(args.begin(), {"-u", url.empty() ? server_.URL() : url});
    // Kept in a member, not a local, so that Prompts() can still count after Run has returned.
    // Each run replaces the script of the one before.
    script_ = std::make_unique<UserScriptedReader>(std::move(answers));
    ScopedPasswordReader scoped(script_->Reader());
    // A new tree for each run, so flags set by one command line do not carry over to the next.
    std::unique_ptr<platform::cli::Command> root = NewRootCommand();
    std::ostringstream out, err;
    root->SetOutput(&out, &err);
    const Status st = platform::cli::Execute(*root, platform::cli::Args(args));
    return {platform::cli::ExitStatus(st), out.str(), err.str()};
  }
  // Valid only once Run has been called, since script_ is null until then.
  std::size_t Prompts() const { return script_->prompts.size(); }
  // The first line of the command's error output.
  static std::string ErrorLine(const UserRun& run) { return run.err.substr(0, run.err.find('\n')); }

  // Declared before the variables below because their values are built from its path.
  vesko::testing::TempDir dir_;
  ScopedEnvVar home_var_, config_var_, legacy_var_, data_var_, db_var_, handling_var_, color_var_;
  std::filesystem::path cwd_;
  UserFakeServer server_;
  std::unique_ptr<UserScriptedReader> script_;
};

TEST_F(UserCommandsTest, CreateOfflineWritesTheStore) {
  // User handling off: refused before any prompt.
  UserRun run = Run({"user", "create", "--offline", "--admin", "alice"}, {"correct horse", "correct horse"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ErrorLine(run), "Error: user_handling is not enabled in configuration");
  EXPECT_EQ(Prompts(), 0u);
  // The refusal comes before the database is opened, so not even an empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "db.sqlite3"));

  // Overrides the fixture's unset variable until the end of the test, so the remaining runs have
  // user handling on.
  ScopedEnvVar handling("VESKO__APP__USER_HANDLING", "true");
  run = Run({"user", "create", "--offline", "--admin", "alice"}, {"correct horse", "correct horse"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Prompts(), 2u);
  const std::string lead = "\xE2\x9C\x93 User created: alice\nToken:      ";
  ASSERT_TRUE(run.out.starts_with(lead)) << run.out;
  // What stands between the lead and the final newline; the 1 taken off is that newline.
  const std::string token = run.out.substr(lead.size(), run.out.size() - lead.size() - 1);
  EXPECT_TRUE(run.out.ends_with("\n"));
  {
    // Reads the store that the run left open in this process, so it has to come before the reset
    // below.
    Result<server::model::User> alice = server::model::GetUser("alice");
    ASSERT_TRUE(alice) << alice.error().text();
    EXPECT_TRUE(alice->is_admin);
    EXPECT_EQ(alice->token, token);
    // The prefix of a bcrypt hash with cost 10, which shows that the password was not stored as
    // typed.
    EXPECT_TRUE(alice->password.starts_with("$2a$10$")) << alice->password;
    EXPECT_TRUE(server::model::AuthenticateUser("alice", "correct horse"));
  }
  // Lets the next run set up the database itself, as a separate process would. The file stays, so
  // alice is still in it.
  server::model::ResetDB();

  run = Run({"user", "create", "--offline", "bob"}, {"battery staple", "battery staple"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Without --admin there is no token line, although the account was also written offline.
  EXPECT_EQ(run.out, "\xE2\x9C\x93 User created: bob\n");
  server::model::ResetDB();

  // The name and the password are both acceptable, so the refusal can only come from the store,
  // where the first run put alice.
  run = Run({"user", "create", "--offline", "alice"}, {"another pass", "another pass"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ErrorLine(run), "Error: failed to create user: user already exists");
  EXPECT_EQ(run.out, "");
  // Nothing of this went to the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UserCommandsTest, CreateChecksBeforePrompting) {
  for (const char* name : {"  ", "a\tb"}) {
    const UserRun run = Run({"user", "create", name}, {"correct horse", "correct horse"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ErrorLine(run), "Error: username must not be blank or contain control characters");
    // Answers were ready, so a count of zero proves that the name was checked before the first
    // prompt.
    EXPECT_EQ(Prompts(), 0u);
  }
  UserRun run = Run({"user", "create", "carol"}, {"correct horse", "correct house"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ErrorLine(run), "Error: passwords do not match");
  // One answer is enough: a password of 5 bytes is refused before the confirmation is asked.
  run = Run({"user", "create", "carol"}, {"short"});
  EXPECT_EQ(ErrorLine(run), "Error: password must contain between 8 and 72 UTF-8 bytes");
  EXPECT_TRUE(server_.Requests().empty());

  // Through the server: no token is printed.
  run = Run({"user", "create", "--admin", "carol"}, {"correct horse", "correct horse"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\xE2\x9C\x93 User created: carol\n");
  const std::vector<ServerRequest> requests = server_.Requests();
  // Creating needs no look-up, so there is a single request, unlike update and delete with two.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Compares the whole body, so an extra or missing field would fail the test as well.
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"username", "carol"}, {"password", "correct horse"}, {"is_admin", true}}));
}

TEST_F(UserCommandsTest, Show) {
  // The expected times go through the same conversion as the command, so the test holds in
  // whatever zone the machine is set to.
  const std::string created = FormatLocalTimestamp(ParseRFC3339("2024-03-07T09:05:01Z")->time);
  const std::string updated = FormatLocalTimestamp(ParseRFC3339("2024-04-01T10:00:00Z")->time);
  UserRun run = Run({"user", "show", "alice"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Username:   alice\nID:         7\nAdmin:      yes\nCreated at: " + created +
                         "\nUpdated at: " + updated + "\n");
  run = Run({"user", "show", "--show-token", "alice"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Username:   alice\nID:         7\nAdmin:      yes\nToken:      TOK7\nCreated at: " + created +
                         "\nUpdated at: " + updated + "\n");
  run = Run({"user", "show", "nobody"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ErrorLine(run), "Error: failed to get user: user \"nobody\" not found");
}

TEST_F(UserCommandsTest, UpdateChecksInOrderAndPrintsEachChange) {
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // Both names in the first case are bad, and the message shows that the account's name is checked
  // before the new one. The second case tells an empty --username from one left out.
  const Refusal refusals[] = {
      {{"user", "update", " ", "--username", "\t"}, "username must not be blank or contain control characters"},
      {{"user", "update", "alice", "--username", ""}, "new username must not be blank or contain control characters"},
      {{"user", "update", "alice"}, "no changes specified; use --username, --password, --regen-token, or --toggle-admin"},
  };
  for (const Refusal& r : refusals) {
    const UserRun run = Run(r.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ErrorLine(run), "Error: " + r.error);
  }
  EXPECT_TRUE(server_.Requests().empty());  // refused without a request

  UserRun run = Run({"user", "update", "alice", "--toggle-admin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\xE2\x9C\x93 Admin disabled for alice\n");
  std::vector<ServerRequest> requests = server_.Requests();
  // The look-up, then the change; index 1 is therefore the PATCH.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PATCH");
  // The revision from the look-up goes back with the one changed field. Nothing is sent for the
  // name, password or token, so an unasked change would show up here.
  EXPECT_EQ(json::parse(requests[1].body), (json{{"revision", 3}, {"is_admin", false}}));

  run = Run({"user", "update", "alice", "--regen-token", "--username", "alicia"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The lines follow the command's own order, not that of the flags: --regen-token was given
  // first, yet the rename is reported first. The token line already uses the new name.
  EXPECT_EQ(run.out,
            "\xE2\x9C\x93 Username changed: alice \xE2\x86\x92 alicia\n"
            "\xE2\x9C\x93 New token for alicia: NEWTOKEN\n");

  run = Run({"user", "update", "alice", "--password", "--toggle-admin"}, {"new secret!", "new secret!"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\xE2\x9C\x93 Password changed for alice\n\xE2\x9C\x93 Admin disabled for alice\n");
  requests = server_.Requests();
  // back() is the PATCH of the run just made. The password line is the sole evidence in the
  // output, so the value sent is checked here.
  EXPECT_EQ(json::parse(requests.back().body),
            (json{{"revision", 3}, {"password", "new secret!"}, {"is_admin", false}}));

  // A cancelled prompt changes nothing.
  const std::size_t before = server_.Requests().size();
  run = Run({"user", "update", "alice", "--password"}, {});
  EXPECT_EQ(ErrorLine(run), "Error: failed to read password: cancelled");
  EXPECT_EQ(server_.Requests().size(), before + 1);  // the look-up only

  // A revision of zero counts as none, so the update is refused although the account was found.
  server_.SetAccount("revision", 0);
  run = Run({"user", "update", "alice", "--toggle-admin"});
  EXPECT_EQ(ErrorLine(run),
            "Error: server did not provide an account revision; upgrade the server to support user updates");
}

TEST_F(UserCommandsTest, Delete) {
  UserRun run = Run({"user", "delete", "--purge", "alice"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The fake reports zero deleted documents at first, so --purge alone adds no line.
  EXPECT_EQ(run.out, "\xE2\x9C\x93 User deleted: alice\n");
  std::vector<ServerRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  // The account is addressed by the id from the look-up, and the flag travels as a query
  // parameter.
  EXPECT_EQ(requests[1].target, "/api/users/7?purge=true");

  server_.SetDeleted(3);
  run = Run({"user", "delete", "--purge", "alice"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\xE2\x9C\x93 Purged 3 document(s) for user alice\n\xE2\x9C\x93 User deleted: alice\n");

  run = Run({"user", "delete", "a\x01"});
  EXPECT_EQ(ErrorLine(run), "Error: username must not be blank or contain control characters");
}


// The accounts of a real `vesko listen` in user mode, bootstrapped with an
// administrator written straight into its store: doctor with and without
// the right token, then an account created, shown, changed and deleted.
TEST_F(UserCommandsTest, AgainstARealServer) {
  // Has its own directory, apart from the fixture's, so the server and the commands run here do
  // not share a configuration or a store.
  testcli::Sandbox server_box;
  server_box.Write("work/config.yml", "app:\n  user_handling: true\n");
  std::string root_token;
  {
    // The first administrator cannot be created through an API that already asks for an
    // administrator's token, so it is written before the server starts.
    server::model::Settings settings;
    settings.kind = server::model::DatabaseKind::kSQLite;
    std::filesystem::create_directories(server_box.dir() / "data");
    settings.target = (server_box.dir() / "data" / "db.sqlite3").string();
    ASSERT_TRUE(server::model::Init(settings));
    Result<server::model::User> root = server::model::CreateUser("root", "root password", true);
    ASSERT_TRUE(root) << root.error().text();
    // Copied to the outer scope, because the result it comes from ends with this block.
    root_token = root->token;
    // Lets go of the file before the server process opens it.
    server::model::ResetDB();
  }
  // Chosen up front so that the address is known to both the server and the commands.
  const int port = platform::http::testing::ClosedPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const pid_t pid = server_box.Start({"listen", "--address", address});
  bool up = false;
  // Tries up to 300 times with 100 ms between, at least 30 seconds in all, and ends at the first
  // 200 from /health.
  for (int i = 0; i < 300 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = platform::httpd::testing::Do(address, "GET", "/health");
    // A refused connection gives a false result while the server is still starting, so it is
    // tested before the status is read.
    up = r && r->status == 200;
  }
  // Stops the server and waits for it on the way out of the test. It is set up ahead of the first
  // ASSERT after the start, because a failed ASSERT returns at once and would otherwise leave the
  // process running.
  struct Stopper {
    testcli::Sandbox& box;
    pid_t pid;
    ~Stopper() {
      ::kill(pid, SIGTERM);
      box.Wait(pid);
    }
  } stopper{server_box, pid};
  ASSERT_TRUE(up) << "the server never answered /health";
  const std::string url = "http://" + address;
  const std::string mark = "\xE2\x9C\x93";

  // The bootstrap administrator passes every check.
  UserRun run = Run({"doctor", "-t", root_token}, {}, url);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(testcli::Has(run.out, "ok server.connection: Vesko server is reachable\n"
                                    "ok server.authentication: Server authentication succeeded\n"
                                    "ok server.index."))
      << run.out;
  // The same command without a token: the server must turn it down on authentication.
  run = Run({"doctor"}, {}, url);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(testcli::Has(run.out, "error server.authentication: Server requires a valid token; set --token or "
                                    "app.access_token\n"))
      << run.out;

  run = Run({"-t", root_token, "user", "create", "carol"}, {"carol password", "carol password"}, url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, mark + " User created: carol\n");
  run = Run({"-t", root_token, "user", "show", "--show-token", "carol"}, {}, url);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.starts_with("Username:   carol\nID:         ")) << run.out;
  EXPECT_TRUE(testcli::Has(run.out, "\nAdmin:      no\nToken:      ")) << run.out;
  // 12 is the length of the label with its padding, so `at` is the first character of the token,
  // which runs to the end of that line.
  const std::size_t at = run.out.find("Token:      ") + 12;
  const std::string carol_token = run.out.substr(at, run.out.find('\n', at) - at);

  // A user who is no administrator may not read the server's checks.
  run = Run({"doctor", "-t", carol_token}, {}, url);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(testcli::Has(run.out, "ok server.authentication: Server authentication succeeded\n"
                                    "error server.diagnostics: Server diagnostics require an admin token in multi "
                                    "user mode\n"))
      << run.out;

  run = Run({"-t", root_token, "user", "update", "carol", "--username", "caroline", "--regen-token", "--toggle-admin"},
            {}, url);
  ASSERT_EQ(run.status, 0) << run.err;
  // The new token is not known in advance, so only the text before it and the last line are
  // compared.
  EXPECT_TRUE(run.out.starts_with(mark + " Username changed: carol \xE2\x86\x92 caroline\n" + mark +
                                  " New token for caroline: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n" + mark + " Admin enabled for caroline\n")) << run.out;
  // Goes by the new name. The command reads the account again, so it sends the current revision
  // and not the one from before the rename.
  run = Run({"-t", root_token, "user", "update", "caroline", "--password"}, {"new password", "new password"}, url);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, mark + " Password changed for caroline\n");

  run = Run({"-t", root_token, "user", "delete", "--purge", "caroline"}, {}, url);
  ASSERT_EQ(run.status, 0) << run.err;
  // Carol owned no documents, so the purge adds no line, just as with the fake server.
  EXPECT_EQ(run.out, mark + " User deleted: caroline\n");
  run = Run({"-t", root_token, "user", "show", "caroline"}, {}, url);
  // The real server leads to the same message as the empty list of the fake one.
  EXPECT_EQ(ErrorLine(run), "Error: failed to get user: user \"caroline\" not found");
}

}  // namespace
}  // namespace vesko::cmd
