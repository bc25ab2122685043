// A Shaarli instance on 127.0.0.1 for the Shaarli import tests: links served
// in pages, a history, single links, every request's token checked (the
// HS512 signature over the two expected JSON texts, made with the API
// secret) and every request searched for the secret itself.
#ifndef VESKO_CMD_IMPORT_SERVICE_SHAARLI_FAKE_TEST_H_
#define VESKO_CMD_IMPORT_SERVICE_SHAARLI_FAKE_TEST_H_

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/import/service/linkding_fake_test.h"
#include "cmd/import/service/shaarli.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd::shaarlifake {

using linkdingfake::QueryValue;
using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// A link with the keys Shaarli sends.
inline nlohmann::json Link(std::int64_t id, const std::string& url, const std::string& description = "",
                           const std::string& shorturl = "") {
  // The short URL defaults to "s" plus the id, so Link(4, url) gets "s4" and counts as a note only
  // when a caller passes a matching URL or leaves the URL empty. The times carry an offset on
  // purpose: "updated" is 08:00:00 in UTC, the value the road test expects in the history query of
  // its second run.
  return {{"id", id},
          {"url", url},
          {"shorturl", shorturl.empty() ? "s" + std::to_string(id) : shorturl},
          {"title", "Link " + std::to_string(id)},
          {"description", description},
          {"tags", nlohmann::json::array()},
          {"private", false},
          {"created", "2024-05-01T10:00:00+02:00"},
          {"updated", "2024-05-02T10:00:00+02:00"}};
}

inline nlohmann::json Event(const std::string& event, std::int64_t id,
                            const std::string& datetime = "2024-05-03T10:00:00+00:00") {
  // The id is set for each event made here, so an event without one has to be built by hand.
  return {{"event", event}, {"datetime", datetime}, {"id", id}};
}

// URL-safe base64 without fill, decoded.
inline std::optional<std::string> DecodeBase64URL(std::string s) {
  // Restores the standard alphabet first, then the fill the decoder needs: "ab-_" becomes "ab+/",
  // and "ab" becomes "ab==".
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto d = DecodeBase64(s);
  if (!d) return std::nullopt;
  return *d;
}

// Serve answers each request and records what it saw; the test reads those records through the
// getters, which return copies taken under the same mutex. Links and history can therefore be
// replaced between two runs of the program while the server stays up.
class FakeShaarli {
 public:
  // The prefix is the path the instance lives under, such as "/links", without a trailing slash;
  // it is put in front of each API path that Serve compares.
  explicit FakeShaarli(std::string secret, std::string prefix = "")
      : secret_(std::move(secret)), prefix_(std::move(prefix)), server_([this](const ServerRequest& r) {
          return Serve(r);
        }) {}

  std::string URL(const std::string& path = "/") const { return server_.URL(prefix_ + path); }
  // "http://127.0.0.1:<port>"
  std::string Origin() const { return server_.URL(""); }
  void SetLinks(std::vector<nlohmann::json> links) {
    std::lock_guard lock(mu_);
    links_ = std::move(links);
  }
  void SetHistory(std::vector<nlohmann::json> events) {
    std::lock_guard lock(mu_);
    history_ = std::move(events);
  }
  std::vector<std::string> Targets() const { return server_.Targets(); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  // The issue times of the accepted tokens, in order, and the problems
  // found with any request.
  std::vector<std::int64_t> IssuedAt() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  std::vector<std::string> Problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }
  std::vector<std::string> Tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  // The token's problem, or empty when it is the one the secret signs.
  std::string Check(const ServerRequest& r) {
    // Runs with mu_ already held by Serve and must not lock it again, as the mutex is not
    // recursive.
    const std::string auth = r.Header("Authorization");
    if (!auth.starts_with("Bearer ")) return "no bearer token";
    const std::string token = auth.substr(7);
    // Recorded before any judgement, so Tokens() also holds the refused ones while IssuedAt()
    // holds only those that passed.
    tokens_.push_back(token);
    const std::size_t dot1 = token.find('.');
    // With no dot at all, dot1 + 1 wraps to 0 and this search finds nothing either, so the test
    // below covers both cases. For "aa.bb.cc" the dots are at 2 and 5, and the payload is the 2
    // characters from 3.
    const std::size_t dot2 = token.find('.', dot1 + 1);
    if (dot1 == std::string::npos || dot2 == std::string::npos) return "token is not three parts";
    const auto header = DecodeBase64URL(token.substr(0, dot1));
    const auto payload = DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!header || *header != R"({"typ":"JWT","alg":"HS512"})") return "bad header " + header.value_or("?");
    if (!payload) return "bad payload";
    // Parsing without exceptions gives a discarded value for broken JSON, which is not an object
    // and so is refused below.
    const nlohmann::json p = nlohmann::json::parse(*payload, nullptr, false);
    if (!p.is_object() || p.size() != 1 || !p["iat"].is_number_integer()) return "bad payload " + *payload;
    // Writing the JSON out again gives its compact form, so {"iat":5} passes and {"iat": 5} does
    // not.
    if (p.dump() != *payload) return "payload not compact " + *payload;
    const std::int64_t iat = p["iat"].get<std::int64_t>();
    // Signing the claimed time again and comparing the entire token checks the signature without
    // decoding it.
    if (token != GenerateShaarliJWT(secret_, iat)) return "bad signature";
    issued_.push_back(iat);
    return {};
  }

  ServerResponse Serve(const ServerRequest& r) {
    // Held for the whole answer, so one request's check, records and page see the same lists.
    std::lock_guard lock(mu_);
    const std::string path = r.Path();
    if (path.find("/api/v1/") == std::string::npos) {
      // The instance's own pages (and a link's bare path) need no token.
      if (!path.ends_with(".html")) return Reply(404, "text/plain", "not found");
      return Reply(200, "text/html",
                   "<html><head><title>Instance page</title></head><body><article><h1>Instance page</h1><p>Damson "
                   "and sloe notes kept on the instance itself, for the winter evenings.</p><p>Another paragraph of "
                   "notes on the bullace hedge.</p></article></body></html>");
    }
    // Method, target, body and headers are joined into one text, so a single search covers them.
    // It runs before the token check, so a leak is recorded even for a request that is then
    // refused.
    std::string everything = r.method + " " + r.target + "\n" + r.body;
    for (const auto& [k, v] : r.headers) everything += k + ": " + v + "\n";
    if (everything.find(secret_) != std::string::npos) problems_.push_back("secret sent in " + r.target);
    if (std::string problem = Check(r); !problem.empty()) {
      problems_.push_back(problem);
      return Reply(401, "application/json", R"({"message":"Invalid JWT"})");
    }
    // The defaults apply when the client leaves a parameter out. "since" and "visibility" are not
    // evaluated, so a history request gets all stored events whatever their dates.
    const std::size_t offset = std::stoul(QueryValue(r.target, "offset").value_or("0"));
    const std::size_t limit = std::stoul(QueryValue(r.target, "limit").value_or("20"));
    const auto page = [&](const std::vector<nlohmann::json>& list) {
      nlohmann::json out = nlohmann::json::array();
      // The end is cut to the list: 6 links with offset 0 and limit 100 give 6, and an offset of
      // 100 gives an empty array rather than an error.
      for (std::size_t i = offset; i < std::min(list.size(), offset + limit); ++i) out.push_back(list[i]);
      return Reply(200, "application/json", out.dump());
    };
    if (path == prefix_ + "/api/v1/links") return page(links_);
    if (path == prefix_ + "/api/v1/history") return page(history_);
    const std::string single = prefix_ + "/api/v1/links/";
    if (path.starts_with(single)) {
      const std::string id = path.substr(single.size());
      for (const nlohmann::json& l : links_) {
        // Ids are compared as text, so "2" matches link 2 but "02" does not. An id with no link
        // falls through to the 404 below.
        if (std::to_string(l["id"].get<std::int64_t>()) == id) return Reply(200, "application/json", l.dump());
      }
    }
    return Reply(404, "application/json", R"({"message":"Not found"})");
  }

  std::string secret_;
  std::string prefix_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> links_;
  std::vector<nlohmann::json> history_;
  std::vector<std::int64_t> issued_;
  std::vector<std::string> problems_;
  std::vector<std::string> tokens_;
  // Declared last so that the lists and the mutex exist before the first request can arrive, and
  // are still there until the server has been destroyed.
  platform::http::testing::Server server_;
};

}  // namespace vesko::cmd::shaarlifake

#endif  // VESKO_CMD_IMPORT_SERVICE_SHAARLI_FAKE_TEST_H_
