/*
 * Fetches the latest release record, compares its tag with the running version and prints one of
 * three messages. RunCheckUpdate builds the HTTP client and a CheckUpdateCommand, whose Run goes
 * through FetchLatestRelease and then CompareReleaseVersions. Each stage returns its failure as a
 * Result with its own prefix, and Run writes output only after both have succeeded. The HTTP
 * client sits behind an interface, so the same command can run over another one.
 */
#include "cmd/update_command.h"

#include <charconv>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "platform/httpd/httpd.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace http = ::vesko::platform::http;

namespace {

// The release record is small; a reply longer than this is no release.
constexpr std::int64_t kReleaseBodyLimit = 1 << 20;
// Of a refused reply only this much is read, and dropped.
constexpr std::int64_t kReleaseErrorBodyLimit = 4096;

class ReleaseClientAdapter final : public ReleaseHTTPClient {
 public:
  explicit ReleaseClientAdapter(http::Client c) : client_(std::move(c)) {}
  Result<http::Response> Do(const CancelToken& ctx, const http::Request& request) const override {
    return client_.Do(ctx, request);
  }

 private:
  http::Client client_;
};

// A fixed set of six characters, so the result does not depend on the locale as std::isspace does.
bool ReleaseSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads `part` of the version `whole` as a base-10 number.
Result<std::uint64_t> ReleaseNumber(std::string_view whole, std::string_view part) {
  // "0" passes, while "" and "02" stop here, before any parsing; their message therefore has no
  // "parse" part.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return Fail("version " + Quote(whole) + " contains an invalid number");
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // from_chars reports this for 18446744073709551616, one more than 64 bits can hold.
  if (ec == std::errc::result_out_of_range) {
    return Fail("version " + Quote(whole) + " contains an invalid number: parse " + Quote(part) +
                ": value out of range");
  }
  // from_chars stops at the first non-digit without an error, so the end must be checked too: for
  // "3-rc1" it reads 3 and stops at "-". With "V1" it finds no digit and sets ec.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return Fail("version " + Quote(whole) + " contains an invalid number: parse " + Quote(part) + ": invalid syntax");
  }
  return n;
}

// Gives "404 Not Found", or the bare number when the status has no known text.
std::string ReleaseStatusLine(int status) {
  const std::string_view text = platform::httpd::StatusText(status);
  std::string line = std::to_string(status);
  if (!text.empty()) {
    line += ' ';
    line += text;
  }
  return line;
}

}  // namespace

std::shared_ptr<const ReleaseHTTPClient> ReleaseClientOver(http::Client client) {
  return std::make_shared<ReleaseClientAdapter>(std::move(client));
}

std::string ReleaseListPage() { return std::string(ProjectURL()) + "/releases"; }

Result<LatestRelease> FetchLatestRelease(const CancelToken& ctx, const ReleaseHTTPClient& client,
                                         std::string_view endpoint) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(endpoint);
  // Checked before anything is sent, so an endpoint without a scheme gets this message and not one
  // from the client.
  if (http::SchemeOf(req.url).empty()) {
    return Fail("create release request: parse " + Quote(endpoint) + ": missing protocol scheme");
  }
  req.headers = {{"Accept", "application/vnd.github+json"},
                 {"X-GitHub-Api-Version", "2022-11-28"},
                 {"User-Agent", UserAgent()}};
  req.max_body = kReleaseBodyLimit;
  req.max_error_body = kReleaseErrorBodyLimit;
  Result<http::Response> resp = client.Do(ctx, req);
  // No reply at all is wrapped here; a reply with any status other than 200, even another 2xx,
  // fails on the next line.
  if (!resp) return FailWrap("request latest release", resp.error());
  if (resp->status != 200) return Fail("request latest release: HTTP " + ReleaseStatusLine(resp->status));

  // One JSON value from the start of the body; what follows is not read.
  nlohmann::json j;
  try {
    std::istringstream in(resp->body);
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("decode latest release: ") + e.what());
  }
  LatestRelease out;
  if (!j.is_object()) return Fail("decode latest release: expected a JSON object");
  // A missing field and a null one both leave the string empty, to be judged after the loop. A
  // value of another type is an error at once, for either field.
  for (auto [key, into] : {std::pair<const char*, std::string*>{"tag_name", &out.tag}, {"html_url", &out.page}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("decode latest release: field ") + key + " is not a string");
    *into = it->get<std::string>();
  }
  // The tag is required, since there is nothing to compare without it; the page has a substitute.
  if (out.tag.empty()) return Fail("decode latest release: tag name is missing");
  if (out.page.empty()) out.page = ReleaseListPage();
  return out;
}

// `s` is narrowed step by step while `text` stays whole, so error messages quote the version as it
// was given.
Result<ReleaseVersion> ParseReleaseVersion(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && ReleaseSpace(s.front())) s.remove_prefix(1);
  if (s.empty()) return Fail("version is empty");
  // The first field only: "v0.22.0 (abcdef1)" is version v0.22.0.
  std::size_t end = 0;
  while (end < s.size() && !ReleaseSpace(s[end])) ++end;
  s = s.substr(0, end);
  // Removes one "v" only: "vv1.2.3" leaves "v1" as its major part, which ReleaseNumber refuses.
  if (s.starts_with('v')) s.remove_prefix(1);
  // Must come before the split, or "0.22.0+build.5" would have four parts. Without a "+", find()
  // gives npos and substr keeps the whole text.
  s = s.substr(0, s.find('+'));  // build metadata

  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = s.find('.');
    // Empty parts are kept, so "1..2" has three parts and fails in ReleaseNumber, not on the
    // count.
    parts.push_back(s.substr(0, dot));
    // Must leave before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // "1.2.3-rc.1" splits into four parts and fails here; "1.2.3-rc1" has three and fails as a
  // number.
  if (parts.size() != 3) return Fail("version " + Quote(text) + " must contain major, minor, and patch numbers");
  ReleaseVersion v;
  VESKO_ASSIGN_OR_RETURN(v.major, ReleaseNumber(text, parts[0]));
  VESKO_ASSIGN_OR_RETURN(v.minor, ReleaseNumber(text, parts[1]));
  VESKO_ASSIGN_OR_RETURN(v.patch, ReleaseNumber(text, parts[2]));
  return v;
}

Result<int> CompareReleaseVersions(std::string_view current, std::string_view latest) {
  // Parsed first, so its error is the one returned when both versions are malformed.
  VESKO_ASSIGN_OR_RETURN(const ReleaseVersion a, ParseReleaseVersion(current));
  VESKO_ASSIGN_OR_RETURN(const ReleaseVersion b, ParseReleaseVersion(latest));
  // The first pair that differs decides: for 0.9.9 and 0.10.0 the majors are equal, then 9 < 10
  // gives -1.
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

CheckUpdateCommand::CheckUpdateCommand(std::shared_ptr<const ReleaseHTTPClient> client, std::string endpoint,
                                       std::string program_version)
    : client_(std::move(client)), endpoint_(std::move(endpoint)), program_version_(std::move(program_version)) {}

Status CheckUpdateCommand::Run(cli::Command& cmd, cli::Args) const {
  VESKO_ASSIGN_OR_RETURN(const LatestRelease latest, FetchLatestRelease(CancelToken(), *client_, endpoint_));
  Result<int> order = CompareReleaseVersions(program_version_, latest.tag);
  if (!order) return FailWrap("compare Vesko versions", order.error());
  std::string text;
  if (*order < 0) {
    // Prints both versions as given, so a suffix such as " (abcdef1)" shows although the
    // comparison ignored it.
    text = "A new Vesko version is available: " + latest.tag + "\nCurrent version: " + program_version_ +
           "\nRelease: " + latest.page + "\n";
  } else if (*order == 0) {
    text = "Vesko " + program_version_ + " is up to date.\n";
  } else {
    text = "Vesko " + program_version_ + " is newer than the latest release " + latest.tag + ".\n";
  }
  std::ostream& out = cmd.Out();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the stream is tested, so that a failure to write buffered text is noticed as
  // well.
  out.flush();
  if (!out) return Fail("write update status: the output stream failed");
  return Ok();
}

cli::Hook CheckUpdateCommand::Hook() const {
  // The hook captures a copy of the command and can outlive this object; the copies share one HTTP
  // client.
  return [self = *this](cli::Command& cmd, cli::Args args) { return self.Run(cmd, args); };
}

cli::Hook RunCheckUpdate() {
  // The client is made when the command runs, not whenever the tree is built.
  return [](cli::Command& cmd, cli::Args args) -> Status {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    Result<http::Client> client = http::Client::New(options);
    // Uses the prefix of a failed request, so a client that can't be made reads to the user like
    // one that got no reply.
    if (!client) return FailWrap("request latest release", client.error());
    const CheckUpdateCommand command(ReleaseClientOver(std::move(*client)), std::string(ReleaseEndpoint()),
                                     ProgramVersion());
    return command.Run(cmd, args);
  };
}

}  // namespace vesko::cmd
