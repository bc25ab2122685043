// `doctor` run in process over the command tree, against a server faked on
// 127.0.0.1 that answers "/api/config" and "/api/diagnostics" as told.
#include "cmd/doctor_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/root.h"
#include "cmd/scoped_env_test.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

using nlohmann::json;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;
using testenv::ScopedEnvVar;

// The -1 is a placeholder that matches no status the tests expect; Run fills in all three fields.
struct DoctorRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps a body as a successful reply; cases that need another status or content type call Reply
// themselves.
ServerResponse DoctorJSON(json body) { return Reply(200, "application/json", body.dump()); }

// Builds the answer to "/api/config" with the key names used on the wire. DiagnoseServer acts on
// the first three: the mode, whether the caller is accepted, and whether diagnostics may be asked
// for.
json DoctorServerConfig(std::string mode, bool authenticated, bool diagnostics) {
  return {{"authMode", mode},
          {"authenticated", authenticated},
          {"diagnosticsAvailable", diagnostics},
          {"semanticEnabled", false}};
}

// Runs the command in process with its home, data and working directories inside a temporary
// directory, so the results do not depend on the account that runs the tests. A test sets replies
// with Answer, calls Run and compares the captured output and exit status.
class DoctorTest : public ::testing::Test {
 protected:
  // The environment is set while the members are constructed, so it is in place before a test body
  // can build the command tree.
  DoctorTest()
      : home_var_("HOME", (dir_ / "home").c_str()),
        config_var_("VESKO_CONFIG", nullptr),
        legacy_var_("MARVIK_CONFIG", nullptr),
        data_var_("VESKO_DATA_DIR", (dir_ / "data").c_str()),
        token_var_("VESKO__APP__ACCESS_TOKEN", nullptr),
        color_var_("NO_COLOR", "1"),
        server_([this](const ServerRequest& r) -> ServerResponse {
          // Guards the map that Answer changes, as requests are served while the test goes on.
          std::lock_guard lock(mu_);
          auto it = replies_.find(r.Path());
          // A path without a set reply gets 404, so a test that leaves one out sees the command's
          // handling of a missing endpoint.
          return it == replies_.end() ? Reply(404, "text/plain", "404 page not found") : it->second;
        }) {}

  // The "data" directory named in the environment is not created here. With no index and no
  // quarantine to find, the expected outputs contain no local.index or local.quarantine records.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "work");
  }
  // The working directory belongs to the whole process. It is put back before the temporary
  // directory goes away, or later tests would start in a directory that no longer exists.
  void TearDown() override { std::filesystem::current_path(cwd_); }

  // A second call for the same path replaces the reply, which lets one test go through many cases
  // with a single server.
  void Answer(std::string path, ServerResponse reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(path)] = std::move(reply);
  }

  // Puts the command name and the server address in front of the given arguments; an empty `url`
  // means the faked server. The call goes through the root command, so flag parsing, output and
  // exit status are tested together.
  DoctorRun Run(std::vector<std::string> args, std::string url = {}) {
    args.insert(args.begin(), {"doctor", "-u", url.empty() ? server_.URL("") : url});
    std::unique_ptr<platform::cli::Command> root = NewRootCommand();
    // Separate streams let the tests check that records go to the output and the closing error
    // line to the error stream.
    std::ostringstream out, err;
    root->SetOutput(&out, &err);
    const Status st = platform::cli::Execute(*root, platform::cli::Args(args));
    return {platform::cli::ExitStatus(st), out.str(), err.str()};
  }

  std::string WriteConfig(std::string_view name, std::string_view text) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is handed out.
    std::ofstream(dir_ / "work" / name) << text;
    return (dir_ / "work" / name).string();
  }

  // Declared before the variables below, because members are initialised in this order and their
  // values are paths inside it.
  vesko::testing::TempDir dir_;
  ScopedEnvVar home_var_, config_var_, legacy_var_, data_var_, token_var_, color_var_;
  std::filesystem::path cwd_;
  std::mutex mu_;
  std::map<std::string, ServerResponse> replies_;
  // Declared last and so destroyed first: its handler uses the mutex and the map, which must
  // outlive it.
  Server server_;
};

// The records that come before the server's in a run without a configuration file. The whole
// output is compared, so a new local check has to be added here too.
constexpr std::string_view kDoctorDefaults =
    "ok config: Configuration valid: (defaults)\n"
    "ok local.extractors: Enabled extractors require no external executables\n"
    "ok local.languages: Language models are available for 30 languages\n";
// Spelled out again, because the command keeps its constant in an unnamed namespace. A change of
// the wording there fails these tests.
constexpr std::string_view kDoctorNoDiagnosticsText =
    "Server does not support diagnostics; update the server to check its index and dependencies";

// The full path through the checks with an accepted token. One check is a warning, and the exit
// status is still 0, as only errors make the command fail.
TEST_F(DoctorTest, HealthyServerWithoutConfigurationFile) {
  Answer("/api/config", DoctorJSON(DoctorServerConfig("user", true, true)));
  Answer("/api/diagnostics", DoctorJSON(json::array({
                                 {{"name", "index.version"}, {"status", "ok"}, {"message", "Index version 17"}},
                                 {{"name", "extractor.ytdlp"}, {"status", "warning"}, {"message", "Old yt-dlp"}},
                             })));
  const DoctorRun run = Run({"--token", "admintoken"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kDoctorDefaults) +
                         "ok server.connection: Vesko server is reachable\n"
                         "ok server.authentication: Server authentication succeeded\n"
                         "ok server.index.version: Index version 17\n"
                         "warning server.extractor.ytdlp: Old yt-dlp\n");
  EXPECT_EQ(run.err, "");
  const std::vector<ServerRequest> requests = server_.Requests();
  // One request for the configuration and one for the diagnostics, in that order; a repeated or
  // additional request would fail here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/config");
  EXPECT_EQ(requests[1].target, "/api/diagnostics");
  // The token from the command line has to reach the server in this header.
  EXPECT_EQ(requests[1].Header("X-Access-Token"), "admintoken");
  EXPECT_EQ(requests[1].Header("User-Agent"), UserAgent());
}

// Covers the ways DiagnoseServer can end, each with the records it leaves behind and the exit
// status that follows.
TEST_F(DoctorTest, ServerBranches) {
  // Also given to cases that must stop earlier. If the command went on by mistake, the "fine"
  // record would appear in the output and fail the comparison.
  const json ok_checks = json::array({{{"name", "index.version"}, {"status", "ok"}, {"message", "fine"}}});
  struct Case {
    std::string name;
    ServerResponse config;
    ServerResponse diagnostics;
    std::string records;  // after the local records
    // 1 as soon as one record is an error; the cases that end in a warning expect 0.
    int status;
  };
  const Case cases[] = {
      {"foreign JSON", DoctorJSON({{"name", "another program"}, {"version", 3}}), DoctorJSON(ok_checks),
       "error server.connection: Response is not a supported Vesko configuration; check --server-url\n", 1},
      {"HTML", Reply(200, "text/html", "<html>hello</html>"), DoctorJSON(ok_checks),
       "error server.connection: Cannot read a Vesko response; check --server-url, network access, TLS "
       "certificates, and server logs\n",
       1},
      {"401", Reply(401, "text/plain", "unauthorized"), DoctorJSON(ok_checks),
       "error server.connection: Authentication failed; set --token or app.access_token\n", 1},
      {"500", Reply(500, "text/plain", "boom"), DoctorJSON(ok_checks),
       "error server.connection: Server returned HTTP 500; check --server-url and server logs\n", 1},
      {"missing token", DoctorJSON(DoctorServerConfig("token", false, true)), DoctorJSON(ok_checks),
       "ok server.connection: Vesko server is reachable\n"
       "error server.authentication: Server requires a valid token; set --token or app.access_token\n",
       1},
      {"open server", DoctorJSON(DoctorServerConfig("none", false, true)), DoctorJSON(ok_checks),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server does not require authentication\n"
       "ok server.index.version: fine\n",
       0},
      {"no diagnostics", DoctorJSON(DoctorServerConfig("token", true, false)), DoctorJSON(ok_checks),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server authentication succeeded\n"
       "warning server.diagnostics: " + std::string(kDoctorNoDiagnosticsText) + "\n",
       0},
      {"403", DoctorJSON(DoctorServerConfig("user", true, true)), Reply(403, "text/plain", "forbidden"),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server authentication succeeded\n"
       "error server.diagnostics: Server diagnostics require an admin token in multi user mode\n",
       1},
      {"404", DoctorJSON(DoctorServerConfig("user", true, true)), Reply(404, "text/plain", "404 page not found"),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server authentication succeeded\n"
       "warning server.diagnostics: " + std::string(kDoctorNoDiagnosticsText) + "\n",
       0},
      {"502", DoctorJSON(DoctorServerConfig("user", true, true)), Reply(502, "text/plain", "bad gateway"),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server authentication succeeded\n"
       "error server.diagnostics: Server returned HTTP 502; check --server-url and server logs\n",
       1},
      {"empty list", DoctorJSON(DoctorServerConfig("none", false, true)), DoctorJSON(json::array()),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server does not require authentication\n"
       "error server.diagnostics: Server returned no diagnostic checks\n",
       1},
      {"status failed", DoctorJSON(DoctorServerConfig("none", false, true)),
       DoctorJSON(json::array({
           {{"name", "index.version"}, {"status", "ok"}, {"message", "fine"}},
           {{"name", "index.analyzer"}, {"status", "failed"}, {"message", "?"}},
           {{"name", "index.embeddings"}, {"status", "ok"}, {"message", "never shown"}},
       })),
       "ok server.connection: Vesko server is reachable\n"
       "ok server.authentication: Server does not require authentication\n"
       "ok server.index.version: fine\n"
       "error server.diagnostics: Server returned an invalid diagnostic status\n",
       1},
  };
  // The server stays the same for all cases and only its two replies change, so the case name in
  // each message is what tells failures apart.
  for (const Case& c : cases) {
    Answer("/api/config", c.config);
    Answer("/api/diagnostics", c.diagnostics);
    const DoctorRun run = Run({});
    EXPECT_EQ(run.out, std::string(kDoctorDefaults) + c.records) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
    // A warning leaves the error stream empty as well as the status 0.
    if (c.status == 0) {
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      // The failure comes after every record, without the usage text.
      EXPECT_EQ(run.err, "Error: doctor found problems; see the reported checks\n") << c.name;
    }
  }
}

// With nothing listening there is no HTTP status to report, so the general message appears.
TEST_F(DoctorTest, StoppedServer) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(platform::http::testing::ClosedPort());
  const DoctorRun run = Run({}, closed);
  EXPECT_EQ(run.status, 1);
  // The failed connection is the last record: neither authentication nor diagnostics is checked
  // after it.
  EXPECT_EQ(run.out, std::string(kDoctorDefaults) +
                         "error server.connection: Cannot read a Vesko response; check --server-url, network "
                         "access, TLS certificates, and server logs\n");
  EXPECT_EQ(run.err, "Error: doctor found problems; see the reported checks\n");
}

// Changes the configuration file from run to run while the server's answer stays the same, so that
// differences in the output come from the local checks.
TEST_F(DoctorTest, LocalChecks) {
  // Diagnostics are reported as not available, so each run that reaches the server makes one
  // request and ends with the same three records.
  Answer("/api/config", DoctorJSON(DoctorServerConfig("none", false, false)));
  const std::string server_records =
      "ok server.connection: Vesko server is reachable\n"
      "ok server.authentication: Server does not require authentication\n"
      "warning server.diagnostics: " + std::string(kDoctorNoDiagnosticsText) + "\n";

  // An unknown extractor section: the server is still asked, and the
  // command fails at the end.
  std::string path = WriteConfig("unknown.yml", "extractors:\n  nosuchextractor:\n    enable: true\n");
  DoctorRun run = Run({"--config", path});
  // The file was given by its full path, which is therefore shown unchanged.
  EXPECT_EQ(run.out, "ok config: Configuration valid: " + path +
                         "\n"
                         "error local.extractors: Invalid extractor configuration; run vesko config validate\n"
                         "ok local.languages: Language models are available for 30 languages\n" +
                         server_records);
  EXPECT_EQ(run.status, 1);

  // The video extractor on: its program must be found.
  path = WriteConfig("ytdlp.yml",
                     "extractors:\n  ytdlp:\n    enable: true\n    options:\n      binary: /nonexistent/yt-dlp\n");
  run = Run({"--config", path});
  EXPECT_EQ(run.out, "ok config: Configuration valid: " + path +
                         "\n"
                         "error local.extractor.ytdlp: Install yt-dlp or set extractors.ytdlp.options.binary to an "
                         "executable path\n"
                         "ok local.languages: Language models are available for 30 languages\n" +
                         server_records);
  // The missing program is an error, although the server part ended in no more than a warning.
  EXPECT_EQ(run.status, 1);
  // A script without commands is enough for the ok record, once its owner may execute it.
  const std::string program = WriteConfig("yt-dlp", "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  path = WriteConfig("ytdlp-ok.yml", "extractors:\n  ytdlp:\n    enable: true\n    options:\n      binary: " + program +
                                         "\n");
  run = Run({"--config", path});
  EXPECT_EQ(run.out, "ok config: Configuration valid: " + path +
                         "\n"
                         "ok local.extractor.ytdlp: Configured yt-dlp executable is available\n"
                         "ok local.languages: Language models are available for 30 languages\n" +
                         server_records);
  EXPECT_EQ(run.status, 0) << run.err;

  // A configuration that does not load ends the diagnosis after its record.
  path = WriteConfig("broken.yml", "app: [\n");
  run = Run({"--config", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("error config: ")) << run.out;
  // The first newline is also the last character, so exactly one record was written.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  const std::size_t requests = server_.Requests().size();
  // The three runs before it made one request each, for the configuration only.
  EXPECT_EQ(requests, 3u);  // none for the broken configuration
}

TEST_F(DoctorTest, StructuredFormats) {
  Answer("/api/config", DoctorJSON(DoctorServerConfig("none", false, true)));
  Answer("/api/diagnostics",
         DoctorJSON(json::array({{{"name", "index.version"}, {"status", "ok"}, {"message", "a, \"quoted\" text"}}})));
  DoctorRun run = Run({"--format", "csv"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "name,status,message\n"
            "config,ok,Configuration valid: (defaults)\n"
            "local.extractors,ok,Enabled extractors require no external executables\n"
            "local.languages,ok,Language models are available for 30 languages\n"
            "server.connection,ok,Vesko server is reachable\n"
            "server.authentication,ok,Server does not require authentication\n"
            "server.index.version,ok,\"a, \"\"quoted\"\" text\"\n");

  run = Run({"--format", "jsonl"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The keys of a JSON record come in alphabetical order, message before name, unlike the columns
  // of the CSV form.
  EXPECT_TRUE(run.out.starts_with(
      "{\"message\":\"Configuration valid: (defaults)\",\"name\":\"config\",\"status\":\"ok\"}\n"))
      << run.out;

  // One array, also when the configuration check fails.
  const std::string path = WriteConfig("broken.yml", "app: [\n");
  run = Run({"--format", "json", "--config", path});
  EXPECT_EQ(run.status, 1);
  // Parsing throws on a cut-off array, so this also shows that the writer was closed after the
  // failed check.
  const json records = json::parse(run.out);
  ASSERT_TRUE(records.is_array()) << run.out;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "config");
  EXPECT_EQ(records[0]["status"], "error");

  run = Run({"--format", "yaml"});
  EXPECT_EQ(run.status, 1);
  // The unknown format is refused before the first check, so not even the configuration record is
  // written.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: invalid --format \"yaml\": expected text, json, jsonl, or csv\n")) << run.err;
}

// Calls the function directly, without the fixture, as it needs only an error value and no server.
TEST(DoctorRequestError, Messages) {
  EXPECT_EQ(DiagnosticRequestError(client::MakeHTTPError(401, "").AsError()),
            "Authentication failed; set --token or app.access_token");
  // The HTTP error is found through the wrapping. 418 has no text of its own, so the general one
  // names the number.
  EXPECT_EQ(DiagnosticRequestError(Error::Wrap("fetch", client::MakeHTTPError(418, "").AsError())),
            "Server returned HTTP 418; check --server-url and server logs");
  // The code decides here, not the text "context canceled", and it too is found through the
  // wrapping.
  EXPECT_EQ(DiagnosticRequestError(Error::Wrap("get", Error("context canceled", std::string(client::kCodeCancelled)))),
            "Request canceled");
  EXPECT_EQ(DiagnosticRequestError(Error("timed out", std::string(client::kCodeDeadlinePassed))),
            "Request timed out; check the server or increase --client-timeout");
  // This code is neither the one for cancellation nor the one for a timeout, so the error falls
  // through to the general message, and its own text is not shown.
  EXPECT_EQ(DiagnosticRequestError(Error("connection refused", std::string(client::kCodeNoReply))),
            "Cannot read a Vesko response; check --server-url, network access, TLS certificates, and server logs");
}

}  // namespace
}  // namespace vesko::cmd
