/*
 * Runs the service importers' HTTP client against small in-process servers and compares the
 * requests they record and the exact texts the user would see. The tests of pure functions walk a
 * table of inputs and results, while those with a server script its answers by path or by a
 * counter and then read back what arrived. Clients come from one helper with fixed credentials, so
 * a message or header can be compared as a whole string. Waiting is injected as a callback, which
 * lets the rate-limit test record delays instead of sleeping through them.
 */
#include "cmd/import/service/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "platform/http/testing/server.h"

namespace vesko::cmd {
namespace {

using platform::http::testing::Redirect;
using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// Builds a client whose requests carry "Token " and the token, so the default gives "Token abc".
// The lambda captures the token by value because the client calls it long after this function's
// parameters are gone. The last argument is the text that the 401 and 403 messages end with.
ServiceAPIClient MustClient(std::string name, const std::string& url, std::string token = "abc") {
  auto c = ServiceAPIClient::NewWithAuthorization(
      std::move(name), url, "Token", [token] { return token; }, "VESKO_IMPORT_LINKDING_TOKEN or --api-token");
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return std::move(*c);
}

// A success becomes a fixed text, so a comparison with an expected message fails readably instead
// of reading an error that is not there.
std::string ErrorOf(const Status& st) { return st ? std::string("(no error)") : st.error().text(); }

// Accepts whatever parses. The body is still parsed before a decoder runs, so malformed JSON fails
// with this one too.
const ServiceJSONDecoder kIgnore = [](const nlohmann::json&) { return Ok(); };

// Each row holds either the normalised base URL or the full error text. The rows for an empty
// scheme word and for one with a blank or tab inside show that the Authorization word is checked
// in the same call as the URL.
TEST(ServiceAPIClient, ChecksTheInstanceURL) {
  struct Case {
    std::string url;
    std::string scheme = "Token";
    std::string base;  // on success
    std::string error;
  };
  // Outer blanks and trailing slashes go and the scheme becomes lower case. "localhost:9090/sub"
  // could be read as a URL with the scheme "localhost", yet the user must be told that the scheme
  // is missing, with both spellings offered. "mailto:me@host" has the same shape but no port after
  // the colon, so it gets the message about http and https instead.
  const Case cases[] = {
      {" http://127.0.0.1:8/sub/// ", "Token", "http://127.0.0.1:8/sub", ""},
      {"HTTPS://host/linkding/", "Token", "https://host/linkding", ""},
      {"https://host", " Bearer ", "https://host", ""},
      {"https://user@host/", "Token", "", "invalid linkding instance URL: embedded credentials are not supported"},
      {"https://user:pw@host/", "Token", "", "invalid linkding instance URL: embedded credentials are not supported"},
      {"ftp://host/", "Token", "",
       "invalid linkding instance URL: an http or https URL with a host is required"},
      {"host/linkding", "Token", "",
       "invalid linkding instance URL: the scheme is missing; write it as http://host/linkding or "
       "https://host/linkding"},
      {"127.0.0.1:9", "Token", "",
       "invalid linkding instance URL: the scheme is missing; write it as http://127.0.0.1:9 or https://127.0.0.1:9"},
      {"localhost:9090/sub", "Token", "",
       "invalid linkding instance URL: the scheme is missing; write it as http://localhost:9090/sub or "
       "https://localhost:9090/sub"},
      {"mailto:me@host", "Token", "",
       "invalid linkding instance URL: an http or https URL with a host is required"},
      {"http:///only/path", "Token", "",
       "invalid linkding instance URL: an http or https URL with a host is required"},
      {"https://host/?x=1", "Token", "",
       "invalid linkding instance URL: query parameters and fragments are not supported"},
      {"https://host/#top", "Token", "",
       "invalid linkding instance URL: query parameters and fragments are not supported"},
      {"https://host/", "", "", "invalid linkding authorization scheme"},
      {"https://host/", "Tok en", "", "invalid linkding authorization scheme"},
      {"https://host/", "Tok\ten", "", "invalid linkding authorization scheme"},
  };
  for (const Case& c : cases) {
    auto got = ServiceAPIClient::NewWithAuthorization(
        "linkding", c.url, c.scheme, [] { return std::string("t"); }, "hint");
    // An empty `error` marks a row that must succeed; `base` is compared only then.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().text();
      EXPECT_EQ(got->baseURL(), c.base) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(), c.error) << c.url;
    }
  }
  // Only the prefix is compared here, since the rest of the text describes why the host with a
  // blank was refused and is not fixed by this test.
  auto bad = ServiceAPIClient::New("linkding", "http://a b/", "t", "hint");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid linkding instance URL: ")) << bad.error().text();
  // nullptr makes an empty std::function. It has to be refused at construction, because calling it
  // at the first request would throw std::bad_function_call.
  auto none = ServiceAPIClient::NewWithAuthorization("linkding", "https://host/", "Token", nullptr, "hint");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "missing linkding token provider");
}

TEST(ServiceAPIClient, SameOriginComparesSchemeHostAndPort) {
  struct Case {
    const char* first;
    const char* next;
    bool same;
  };
  // A missing port equals the scheme's default, 80 for http and 443 for https, and host case does
  // not count. A change of scheme is refused in both directions, and "host.evil" shows that hosts
  // are compared whole and not by prefix.
  const Case cases[] = {
      {"http://host/a", "http://host/b?x=1", true},
      {"http://HOST/a", "http://host:80/b", true},
      {"https://host/a", "https://Host:443/b", true},
      {"https://host/a", "http://host/a", false},
      {"http://host/a", "https://host/a", false},
      {"http://host:8080/a", "http://host/a", false},
      {"http://host/a", "http://other/a", false},
      {"http://host/a", "http://host.evil/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceSameOrigin(c.first, c.next), c.same) << c.first << " " << c.next;
}

TEST(ServiceAPIClient, SendsTheCredentialAndTheSortedQueryBelowTheBasePath) {
  Server server([](const ServerRequest&) { return Reply(200, "application/json", R"({"count":2})"); });
  // The blanks and the extra slashes must vanish from the base, while the slash at the end of the
  // request path stays: "/sub" and "/api/bookmarks/" give "/sub/api/bookmarks/".
  const ServiceAPIClient c = MustClient("linkding", " " + server.URL("/sub///") + " ");
  // Given out of order on purpose: offset, limit, modified_since must go out as limit,
  // modified_since, offset. The colons of the time are sent as %3A.
  const ServiceQuery query = {{"offset", "0"}, {"limit", "100"}, {"modified_since", "2024-05-01T08:00:00Z"}};
  std::int64_t count = 0;
  ASSERT_TRUE(c.GetJSON(CancelToken(), "/api/bookmarks/", &query, [&](const nlohmann::json& j) {
    count = j["count"].get<std::int64_t>();
    return Ok();
  }));
  EXPECT_EQ(count, 2);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/sub/api/bookmarks/?limit=100&modified_since=2024-05-01T08%3A00%3A00Z&offset=0");
  EXPECT_EQ(requests[0].Header("Authorization"), "Token abc");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("User-Agent"), UserAgent());
}

TEST(ServiceAPIClient, KeepsTheCredentialOnItsOrigin) {
  // Answers 200 to everything, so a redirect that was followed by mistake would succeed and leave
  // a recorded request.
  Server other([](const ServerRequest&) { return Reply(200, "application/json", "{}"); });
  Server instance([&](const ServerRequest& r) -> ServerResponse {
    if (r.Path() == "/same") return Redirect(302, "/final");
    if (r.Path() == "/final") return Reply(200, "application/json", "{}");
    if (r.Path() == "/away") return Redirect(302, other.URL("/x"));
    if (r.Path() == "/byname") return Redirect(307, "http://localhost:" + std::to_string(other.port()) + "/x");
    // /loop/N leads to /loop/N+1 forever.
    const int n = std::stoi(r.Path().substr(6));
    return Redirect(302, "/loop/" + std::to_string(n + 1));
  });
  const ServiceAPIClient c = MustClient("linkding", instance.URL("/"));
  EXPECT_TRUE(c.GetJSON(CancelToken(), "/same", nullptr, kIgnore));
  for (const char* path : {"/away", "/byname"}) {
    EXPECT_EQ(ErrorOf(c.GetJSON(CancelToken(), path, nullptr, kIgnore)),
              "request linkding data: refusing to send the linkding token to a different origin")
        << path;
  }
  // The error text alone would not prove that nothing was sent; the empty request list does.
  EXPECT_TRUE(other.Requests().empty());

  // The server has already answered the earlier paths, so the loop's requests are counted as a
  // difference. "/loop/1" to "/loop/10" are the ten allowed; the redirect to "/loop/11" is not
  // followed.
  const std::size_t before = instance.Requests().size();
  EXPECT_EQ(ErrorOf(c.GetJSON(CancelToken(), "/loop/1", nullptr, kIgnore)),
            "request linkding data: stopped after 10 redirects");
  EXPECT_EQ(instance.Requests().size() - before, 10u);
}

TEST(ServiceAPIClient, TurnsFailingStatusesIntoMessages) {
  // Larger than the 64 KiB kept of an error page, so the message must end after 65536 letters. The
  // handler refers to this string, which therefore has to be declared before the server.
  const std::string big(100 * 1024, 'e');
  Server server([&](const ServerRequest& r) -> ServerResponse {
    if (r.Path() == "/401") return Reply(401, "text/html", "<html><body>Please log in, secret page</body></html>");
    if (r.Path() == "/403") return Reply(403, "text/plain", "forbidden");
    if (r.Path() == "/500") return Reply(500, "text/plain", " \n ");
    // ESC becomes a blank and is trimmed away, leaving "[31mbad". CR, LF and tab shrink to one
    // blank, and so do BEL and the two bytes C2 9B, which are the single C1 character U+009B in
    // UTF-8. The result is "[31mbad gateway !".
    if (r.Path() == "/502") return Reply(502, "text/plain", "\x1b[31mbad\r\n\tgateway\x07\xc2\x9b!  ");
    if (r.Path() == "/big") return Reply(503, "text/plain", big);
    // One byte over the limit, the smallest body that must be refused. A client that cut it at the
    // limit without noticing would report a decoding error instead.
    if (r.Path() == "/huge") return Reply(200, "application/json", std::string(kServiceResponseLimit + 1, ' '));
    // Status 200 with a body that does not parse, so the failure comes from decoding and not from
    // the status.
    return Reply(200, "application/json", "{not json");
  });
  const ServiceAPIClient c = MustClient("linkding", server.URL("/"));
  const ServiceAPIClient w = MustClient("wallabag", server.URL("/"));
  struct Case {
    const ServiceAPIClient* client;
    const char* path;
    std::string want;
  };
  // For 401 and 403 the page of the service is left out of the message and the hint takes its
  // place. A body of white space only, as for 500, leaves no colon behind the status.
  const Case cases[] = {
      {&c, "/401", "linkding authentication failed with status 401; check VESKO_IMPORT_LINKDING_TOKEN or --api-token"},
      {&c, "/403", "linkding authentication failed with status 403; check VESKO_IMPORT_LINKDING_TOKEN or --api-token"},
      {&w, "/500", "wallabag returned status 500"},
      {&c, "/502", "linkding returned status 502: [31mbad gateway !"},
      {&c, "/big", "linkding returned status 503: " + std::string(kServiceErrorBodyLimit, 'e')},
      {&c, "/huge", "linkding response exceeds the 64 MiB limit"},
  };
  for (const Case& k : cases) {
    ServiceAPIError api;
    EXPECT_EQ(ErrorOf(k.client->GetJSON(CancelToken(), k.path, nullptr, kIgnore, &api)), k.want) << k.path;
  }
  ServiceAPIError api;
  ASSERT_FALSE(c.GetJSON(CancelToken(), "/401", nullptr, kIgnore, &api));
  EXPECT_EQ(api.StatusCode, 401);
  const std::string decode = ErrorOf(c.GetJSON(CancelToken(), "/json", nullptr, kIgnore));
  EXPECT_TRUE(decode.starts_with("decode linkding response: ")) << decode;
  const std::string refused = ErrorOf(c.GetJSON(CancelToken(), "/json2", nullptr, [](const nlohmann::json&) {
    return Status(Fail("results: expected a list"));
  }));
  EXPECT_TRUE(refused.starts_with("decode linkding response: ")) << refused;
}

TEST(ServiceAPIClient, RetryDelayFollowsTheRateLimitHeaders) {
  // A fixed clock keeps the date rows exact: 08:50:07 is 30 seconds after this moment.
  constexpr std::int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string reset_ahead = std::to_string(kNow + 10);
  struct Case {
    platform::http::Headers headers;
    std::int64_t want;
  };
  // An unusable Retry-After falls through to the next source: "-5" alone gives the default 60, but
  // with a reset time ten seconds ahead it gives 10 + 1 = 11. The three date spellings are the
  // ones HTTP recipients must accept. The largest 64-bit reset time has to end at 300 without
  // overflowing when the extra second is added.
  const Case cases[] = {
      {{{"Retry-After", "120"}}, 120},
      {{{"Retry-After", "900"}}, 300},
      {{{"Retry-After", "0"}}, 0},
      {{{"Retry-After", "-5"}}, 60},
      {{{"Retry-After", "-5"}, {"X-RateLimit-Reset", reset_ahead}}, 11},
      {{{"Retry-After", "soon"}}, 60},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:50:07 GMT"}}, 30},
      {{{"Retry-After", "Sunday, 06-Nov-94 08:50:07 GMT"}}, 30},
      {{{"Retry-After", "Sun Nov  6 08:50:07 1994"}}, 30},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}, 0},
      {{{"Retry-After", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 300},
      {{{"X-RateLimit-Reset", reset_ahead}}, 11},
      {{{"x-ratelimit-reset", std::to_string(kNow - 100)}}, 1},
      {{{"X-RateLimit-Reset", std::to_string(kNow + 100000)}}, 300},
      {{{"X-RateLimit-Reset", "9223372036854775807"}}, 300},
      {{{"X-RateLimit-Reset", "later"}}, 60},
      {{}, 60},
  };
  for (const Case& c : cases) {
    // The first header value only labels a failure; the row without headers has no element 0 to
    // read.
    EXPECT_EQ(ServiceImportRetryDelay(c.headers, kNow).count(), c.want)
        << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(ServiceAPIClient, WaitsThreeTimesAtMostOnRateLimits) {
  // The number of 429 answers still to give. It is atomic because the server's handler and the
  // test body both use it.
  std::atomic<int> limited{4};
  Server server([&](const ServerRequest&) -> ServerResponse {
    // fetch_sub returns the value before the subtraction, so 4 gives exactly four refusals.
    // Successful answers push the counter below zero, which is why each later part sets it anew.
    if (limited.fetch_sub(1) > 0) {
      ServerResponse r = Reply(429, "text/plain", "slow down");
      r.headers.emplace_back("Retry-After", "7");
      return r;
    }
    return Reply(200, "application/json", "{}");
  });
  const ServiceAPIClient c = MustClient("readwise", server.URL("/"));
  std::vector<std::int64_t> waits;
  const ServiceWaitFn record = [&](const CancelToken&, std::chrono::seconds d) {
    waits.push_back(d.count());
    return Ok();
  };
  // Three waits allow four requests in all; the fourth 429 is not waited out and its message is
  // what the caller gets.
  EXPECT_EQ(ErrorOf(c.GetJSONWithRetry(CancelToken(), "/list", nullptr, kIgnore, record)),
            "readwise returned status 429: slow down");
  EXPECT_EQ(waits, (std::vector<std::int64_t>{7, 7, 7}));
  EXPECT_EQ(server.Requests().size(), 4u);

  limited = 2;
  waits.clear();
  EXPECT_TRUE(c.GetJSONWithRetry(CancelToken(), "/list", nullptr, kIgnore, record));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{7, 7}));

  // A run that ends while it waits stops waiting at once.
  limited = 1;
  // The callback cancels the run before it starts the real 300 second wait, so the test finishes
  // quickly only if the wait heeds its token. The client must keep the cancellation recognisable
  // by Is while putting its own words in front.
  CancelSource run;
  const Status cut = c.GetJSONWithRetry(run.token(), "/list", nullptr, kIgnore,
                                        [&](const CancelToken& token, std::chrono::seconds) {
                                          run.Cancel();
                                          return WaitForServiceImport(token, kServiceMaxRetryDelay);
                                        });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrCanceled));
  EXPECT_EQ(cut.error().text(), "wait for readwise API rate limit: context canceled");
}

TEST(ServiceAPIClient, WaitEndsWithItsToken) {
  EXPECT_TRUE(WaitForServiceImport(CancelToken(), std::chrono::seconds(0)));
  CancelSource src;
  // The cancellation may come before the wait begins or during it; both must end with the same
  // error.
  std::thread stopper([&] { src.Cancel(); });
  const Status st = WaitForServiceImport(src.token(), kServiceMaxRetryDelay);
  // Joined before the assertions, because ASSERT_FALSE returns on failure and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace vesko::cmd
