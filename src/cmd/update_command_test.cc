// `check-update` against a release endpoint faked on 127.0.0.1, with the
// version rules in a table.
#include "cmd/update_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cmd/root.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

namespace http = ::vesko::platform::http;
using http::testing::Reply;
using http::testing::Server;
using http::testing::ServerRequest;
using http::testing::ServerResponse;

// Runs each row through CompareReleaseVersions and compares error texts whole, so a change of
// wording in ParseReleaseVersion or ReleaseNumber shows up here.
TEST(ReleaseVersion, ParseAndCompare) {
  struct Case {
    std::string current;
    std::string latest;
    // Rows that expect an error put 0 here, and it is not looked at.
    int want;             // when `error` is empty
    std::string error;
  };
  // Rows that compare come first, then those that are refused. 18446744073709551615 is the largest
  // 64-bit value and must still compare; one more is out of range. The short messages for
  // "v1.02.0" and "v1..2" come from the check made before parsing, the longer ones name the part
  // that failed.
  const Case cases[] = {
      {"v0.22.0", "v0.23.0", -1, ""},
      {"v0.22.0 (abcdef1)", "v0.23.0", -1, ""},
      {"v0.22.0", "0.22.0", 0, ""},
      {"v0.22.0", "v0.22.0+build.5", 0, ""},
      {"  v0.22.0\t", "v0.22.0", 0, ""},
      {"v0.9.9", "v0.10.0", -1, ""},  // numbers, not texts
      {"v1.0.0", "v0.99.99", 1, ""},
      {"v0.22.1", "v0.22.0", 1, ""},
      {"v18446744073709551615.0.0", "v18446744073709551615.0.1", -1, ""},
      {"v0.22.0", "v1.02.0", 0, "version \"v1.02.0\" contains an invalid number"},
      {"v0.22.0", "V1.2.3", 0, "version \"V1.2.3\" contains an invalid number: parse \"V1\": invalid syntax"},
      {"v0.22.0", "1.2.3-rc1", 0, "version \"1.2.3-rc1\" contains an invalid number: parse \"3-rc1\": invalid syntax"},
      {"v0.22.0", "1.2.3-rc.1", 0, "version \"1.2.3-rc.1\" must contain major, minor, and patch numbers"},
      {"v0.22.0", "v1.2", 0, "version \"v1.2\" must contain major, minor, and patch numbers"},
      {"v0.22.0", "v1..2", 0, "version \"v1..2\" contains an invalid number"},
      {"v0.22.0", "vv1.2.3", 0, "version \"vv1.2.3\" contains an invalid number: parse \"v1\": invalid syntax"},
      {"v0.22.0", "v1.2.18446744073709551616", 0,
       "version \"v1.2.18446744073709551616\" contains an invalid number: parse \"18446744073709551616\": value out of "
       "range"},
      {" ", "v1.2.3", 0, "version is empty"},  // the current version is read first
      {"dev", "v1.2.3", 0, "version \"dev\" must contain major, minor, and patch numbers"},
  };
  for (const Case& c : cases) {
    Result<int> got = CompareReleaseVersions(c.current, c.latest);
    if (c.error.empty()) {
      // ASSERT and not EXPECT, because the next line reads the value, which exists only on
      // success.
      ASSERT_TRUE(got) << c.current << " " << c.latest << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.current << " " << c.latest;
    } else {
      ASSERT_FALSE(got) << c.current << " " << c.latest;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// A release endpoint that answers every request with one reply.
class UpdateFakeHost {
 public:
  // The handler owns the reply and returns a copy for each request, so one host can answer
  // repeatedly.
  explicit UpdateFakeHost(ServerResponse reply)
      : server_([reply = std::move(reply)](const ServerRequest&) { return reply; }) {}
  std::string Endpoint() const { return server_.URL("/repos/vesko/vesko/releases/latest"); }
  // What the server has recorded, for checks on the method, path and headers that were sent.
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  Server server_;
};

// Status and output are kept together so that a failing run can also be checked for having printed
// nothing.
struct UpdateRun {
  Status status;
  std::string out;
};

// Goes through Hook() as the command tree would, with default client options and the fake host's
// endpoint in place of the shipped ones.
UpdateRun RunUpdateAgainst(const UpdateFakeHost& host, std::string version) {
  auto client = http::Client::New(http::ClientOptions{});
  // EXPECT, since the ASSERT macros return without a value and can't be used in a function that
  // returns one.
  EXPECT_TRUE(client);
  const CheckUpdateCommand command(ReleaseClientOver(std::move(*client)), host.Endpoint(), std::move(version));
  platform::cli::Command cmd("check-update", "Check whether a new Vesko version is available");
  std::ostringstream out, err;
  // Separate streams, so text written to the error stream would not be mistaken for the command's
  // output.
  cmd.SetOutput(&out, &err);
  UpdateRun run{command.Hook()(cmd, {}), ""};
  // Read after the hook has run; the member starts out as an empty string.
  run.out = out.str();
  return run;
}

// A successful reply with `body` as its JSON text, for the cases that must get past the status
// check.
ServerResponse UpdateRelease(nlohmann::json body) { return Reply(200, "application/json", body.dump()); }

TEST(CheckUpdate, ReportsNewerEqualAndOlderReleases) {
  const std::string page = "https://code.example/vesko/releases/tag/v0.23.0";
  // "draft" is a field the decoder does not look up; it must not disturb the result.
  UpdateFakeHost newer(UpdateRelease({{"tag_name", "v0.23.0"}, {"html_url", page}, {"draft", false}}));
  // The commit in brackets is ignored when comparing, yet the message must print it.
  UpdateRun run = RunUpdateAgainst(newer, "v0.22.0 (abcdef1)");
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.out, "A new Vesko version is available: v0.23.0\nCurrent version: v0.22.0 (abcdef1)\nRelease: " +
                         page + "\n");
  const std::vector<ServerRequest> requests = newer.Requests();
  // One run sends exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/repos/vesko/vesko/releases/latest");
  EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].Header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(requests[0].Header("User-Agent"), UserAgent());

  struct Case {
    std::string tag;
    std::string current;
    std::string want;
  };
  // An equal release is reported under the program's own version, not the tag: tag "0.22.0" still
  // prints "Vesko v0.22.0". The last row would come out the other way if versions were compared as
  // texts, since "9" sorts after "1".
  const Case cases[] = {
      {"0.22.0", "v0.22.0", "Vesko v0.22.0 is up to date.\n"},
      {"v0.22.0+build.5", "v0.22.0", "Vesko v0.22.0 is up to date.\n"},
      {"v0.21.3", "v0.22.0 (abcdef1)", "Vesko v0.22.0 (abcdef1) is newer than the latest release v0.21.3.\n"},
      {"v0.10.0", "v0.9.9", "A new Vesko version is available: v0.10.0\nCurrent version: v0.9.9\nRelease: " + page +
                                "\n"},
  };
  for (const Case& c : cases) {
    // The reply is fixed when the host is made, so each row needs a host of its own.
    UpdateFakeHost host(UpdateRelease({{"tag_name", c.tag}, {"html_url", page}}));
    run = RunUpdateAgainst(host, c.current);
    ASSERT_TRUE(run.status) << c.tag << ": " << run.status.error().text();
    EXPECT_EQ(run.out, c.want) << c.tag;
  }

  // Without a page of its own, the release list stands in.
  UpdateFakeHost bare(UpdateRelease({{"tag_name", "v1.0.0"}}));
  run = RunUpdateAgainst(bare, "v0.22.0");
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.out, "A new Vesko version is available: v1.0.0\nCurrent version: v0.22.0\nRelease: " +
                         ReleaseListPage() + "\n");
}

// The rows fail at different stages: the first three are fetched well and fail in the comparison,
// the 403 and 404 replies fail on their status, and the rest fail while decoding.
TEST(CheckUpdate, Failures) {
  struct Case {
    ServerResponse reply;
    // Compared whole; when empty, only the prefix is checked, because the rest of the text comes
    // from the JSON library.
    std::string error;
  };
  const Case cases[] = {
      {UpdateRelease({{"tag_name", "v1.02.0"}}),
       "compare Vesko versions: version \"v1.02.0\" contains an invalid number"},
      {UpdateRelease({{"tag_name", "V1.2.3"}}),
       "compare Vesko versions: version \"V1.2.3\" contains an invalid number: parse \"V1\": invalid syntax"},
      {UpdateRelease({{"tag_name", "1.2.3-rc1"}}),
       "compare Vesko versions: version \"1.2.3-rc1\" contains an invalid number: parse \"3-rc1\": invalid syntax"},
      {Reply(403, "application/json", R"({"message":"API rate limit exceeded"})"),
       "request latest release: HTTP 403 Forbidden"},
      {Reply(404, "text/plain", "no"), "request latest release: HTTP 404 Not Found"},
      {UpdateRelease({{"name", "Vesko 1.0"}}), "decode latest release: tag name is missing"},
      {UpdateRelease({{"tag_name", ""}}), "decode latest release: tag name is missing"},
      {UpdateRelease({{"tag_name", 7}}), "decode latest release: field tag_name is not a string"},
      {Reply(200, "application/json", "[]"), "decode latest release: expected a JSON object"},
      // Cut by the body limit: no complete value.
      {Reply(200, "application/json", "{\"tag_name\":\"v1.0.0\",\"body\":\"" + std::string(1 << 20, 'x') + "\"}"),
       ""},
  };
  for (const Case& c : cases) {
    UpdateFakeHost host(c.reply);
    const UpdateRun run = RunUpdateAgainst(host, "v0.22.0");
    // Must hold before error() is read below.
    ASSERT_FALSE(run.status) << c.error;
    if (c.error.empty()) {
      // This body has 1,048,576 "x" characters, as many as the limit of 1 << 20 bytes, besides the
      // JSON around them. The closing quote and brace therefore fall beyond the limit, and the
      // parser meets an unfinished string.
      EXPECT_TRUE(run.status.error().text().starts_with("decode latest release: ")) << run.status.error().text();
    } else {
      EXPECT_EQ(run.status.error().text(), c.error);
    }
    // A failed check prints nothing, since Run writes only after fetching and comparing have
    // succeeded.
    EXPECT_EQ(run.out, "");
  }

  // Nothing listens.
  auto client = http::Client::New(http::ClientOptions{});
  ASSERT_TRUE(client);
  // A port with no listener makes the connection itself fail, so there is no status to report.
  const std::string closed = "http://127.0.0.1:" + std::to_string(http::testing::ClosedPort()) + "/latest";
  // Calls the fetch directly, without the command around it. The temporary client wrapper lives
  // until the end of this statement, which covers the whole call.
  Result<LatestRelease> r = FetchLatestRelease(CancelToken(), *ReleaseClientOver(*client), closed);
  ASSERT_FALSE(r);
  // Only the prefix is fixed; the text after it comes from the HTTP client.
  EXPECT_TRUE(r.error().text().starts_with("request latest release: ")) << r.error().text();
}

}  // namespace
}  // namespace vesko::cmd
