#include "platform/http/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "platform/http/testing/server.h"

namespace vesko::platform::http {
namespace {

using testing::Reply;
using testing::Server;
using testing::ServerRequest;
using testing::ServerResponse;

// Starts from default options and lets the callback change them in place, so that a test names
// just the fields it depends on and keeps the defaults elsewhere.
template <class F>
ClientOptions With(F f) {
  ClientOptions o;
  f(o);
  return o;
}

Client NewClient(ClientOptions o = {}) {
  auto c = Client::New(o);
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

// The handler echoes parts of the request into the response body, so one comparison of the body
// checks both what was sent and what was read back.
TEST(ClientTest, GetAndPost) {
  Server srv([](const ServerRequest& r) {
    if (r.method == "POST") return Reply(201, "application/json", "got " + r.body + " as " + r.Header("Content-Type"));
    return Reply(200, "text/plain; charset=utf-8", "hello " + r.target);
  });
  Client c = NewClient();
  auto get = c.Get({}, srv.URL("/a?b=1"), {{"X-One", "1"}});
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello /a?b=1");
  EXPECT_EQ(get->ContentType(), "text/plain; charset=utf-8");
  // "hello " is 6 bytes and the target "/a?b=1" another 6, so the declared length is 12. Changing
  // the path or the greeting changes this number too.
  EXPECT_EQ(get->content_length, 12);
  EXPECT_EQ(get->url, srv.URL("/a?b=1"));

  auto post = c.Post({}, srv.URL("/p"), "application/json", R"({"x":1})");
  ASSERT_TRUE(post) << post.error().text();
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, R"(got {"x":1} as application/json)");

  // The calls ran one after the other, so index 0 is the GET and index 1 the POST.
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-One"), "1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), kDefaultUserAgent);
  EXPECT_EQ(reqs[1].method, "POST");
}

TEST(ClientTest, HeadersReplaceByNameAndUserAgent) {
  Server srv([](const ServerRequest&) { return Reply(200, "text/plain", "ok"); });
  Client c = NewClient(With([](ClientOptions& o) { o.user_agent = "client-agent"; }));
  ASSERT_TRUE(c.Get({}, srv.URL("/1")));
  // Names differing in letter case are one header here, and the last value given wins: "own" over
  // "first", "b" over "a". The server's Header() returns the first match, so if the client sent
  // the duplicates as well, the checks below would see "first" and "a". The request's own
  // User-Agent also beats the one from the client options.
  ASSERT_TRUE(c.Get({}, srv.URL("/2"), {{"user-agent", "first"}, {"X-A", "a"}, {"x-a", "b"}, {"User-Agent", "own"}}));
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "client-agent");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "own");
  EXPECT_EQ(reqs[1].Header("X-A"), "b");
}

// The scheme is checked on the URL the caller passes and again on redirect targets. Without the
// second check a server could steer the client to a scheme that it refuses when asked directly.
TEST(ClientTest, OnlyHTTPAndHTTPS) {
  Server srv([](const ServerRequest& r) {
    if (r.target == "/to-file") return testing::Redirect(302, "file:///etc/passwd");
    if (r.target == "/to-ftp") return testing::Redirect(301, "ftp://127.0.0.1/x");
    return Reply(200, "text/plain", "x");
  });
  Client c = NewClient();
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://h/", "javascript:alert(1)"}) {
    auto r = c.Get({}, url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(ErrUnsupportedScheme)) << r.error().text();
  }
  EXPECT_EQ(c.Get({}, "file:///etc/passwd").error().text(), R"(unsupported URL scheme "file")");
  // A URL without a scheme is reported in the same way, with an empty name between the quotes.
  EXPECT_EQ(c.Get({}, "/relative").error().text(), R"(unsupported URL scheme "")");
  auto r = c.Get({}, srv.URL("/to-file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(unsupported URL scheme "file")");
  r = c.Get({}, srv.URL("/to-ftp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(unsupported URL scheme "ftp")");
}

// Walks through redirect chains: relative targets, credentials, the change of method, the limit,
// and the two ways a request can take control of following.
TEST(ClientTest, RedirectsFollowedAndChecked) {
  Server other([](const ServerRequest& r) { return Reply(200, "text/plain", "other " + r.Header("Authorization")); });
  // The handler uses the other server by reference, so that one is declared first and outlives
  // this one.
  Server srv([&](const ServerRequest& r) {
    if (r.target == "/a") return testing::Redirect(301, "/b?x=1");
    if (r.target == "/b?x=1") return testing::Redirect(307, "c");
    if (r.target == "/loop") return testing::Redirect(302, "/loop");
    if (r.target == "/away") return testing::Redirect(302, other.URL("/there"));
    if (r.target == "/post") return testing::Redirect(303, "/got");
    return Reply(200, "text/plain", r.method + " " + r.target + " " + r.Header("Authorization") + " " + r.body);
  });
  Client c = NewClient(With([](ClientOptions& o) { o.max_redirects = 10; }));
  // The chain is /a, then /b?x=1 by an absolute path, then "c", which is resolved against /b and
  // so becomes /c. The Authorization header stays because host and port do not change. The
  // expected body ends in a blank because the request body after it is empty.
  auto r = c.Get({}, srv.URL("/a"), {{"Authorization", "Bearer s"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, srv.URL("/c"));
  EXPECT_EQ(r->body, "GET /c Bearer s ");

  r = c.Get({}, srv.URL("/away"), {{"Authorization", "Bearer s"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->url, other.URL("/there"));
  EXPECT_EQ(r->body, "other ") << "credentials never follow to another host";

  // A 303 turns the POST into a GET without its body. The two blanks at the end of the expected
  // text stand before the empty Authorization and the empty body.
  r = c.Post({}, srv.URL("/post"), "text/plain", "data");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "GET /got  ");

  // Earlier steps have already filled the server's record, so the count is taken as a difference.
  const std::size_t before = srv.Requests().size();
  r = c.Get({}, srv.URL("/loop"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooManyRedirects));
  EXPECT_EQ(r.error().text(), "GET " + std::string("\"") + srv.URL("/loop") + "\": stopped after 10 redirects");
  // The first request plus 10 followed redirects make 11 requests. The redirect in the eleventh
  // answer is the one that is refused.
  EXPECT_EQ(srv.Requests().size() - before, 11u);

  // With following turned off, the redirect itself is the successful result, and its Location
  // comes back as the server sent it, not resolved.
  Request no_follow;
  no_follow.url = srv.URL("/a");
  no_follow.follow_redirects = false;
  r = c.Do({}, no_follow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("location"), "/b?x=1");

  Request checked;
  checked.url = srv.URL("/away");
  // The hook also sees redirect targets. The first URL passes because its port differs, the target
  // on the other server is refused, and the hook's error reaches the caller with its text
  // unchanged.
  checked.check_url = [&](std::string_view url) -> Status {
    if (url.find(other.HostPort()) != std::string_view::npos) return Fail("address not allowed");
    return Ok();
  };
  r = c.Do({}, checked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "address not allowed");
}

// Going over the body limit is not an error: the call succeeds and sets a flag, so callers have to
// look at body_too_large before they use the body.
TEST(ClientTest, BodyLimitAndHeadCheck) {
  const std::string big(1000, 'x');
  Server srv([&](const ServerRequest& r) {
    ServerResponse resp = Reply(r.target == "/missing" ? 404 : 200, "text/plain", big);
    resp.chunked = r.target == "/chunked";
    return resp;
  });
  Client c = NewClient();
  // The two paths cover a length known from Content-Length and one that shows only while chunks
  // are read. The limit is inclusive: a body of 1000 bytes is too large for 999 and fits 1000
  // exactly.
  for (const char* path : {"/declared", "/chunked"}) {
    Request req;
    req.url = srv.URL(path);
    req.max_body = 999;
    auto r = c.Do({}, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->body_too_large) << path;
    EXPECT_LE(r->body.size(), 999u);
    req.max_body = 1000;
    r = c.Do({}, req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->body_too_large) << path;
    EXPECT_EQ(r->body, big);
  }
  Request head_check;
  head_check.url = srv.URL("/missing");
  // The callback decides from the status and headers whether the body is read. For the 404 it
  // returns false, so the result has the status, an empty body and body_skipped set.
  head_check.want_body = [](const Response& head) { return head.status == 200; };
  auto r = c.Do({}, head_check);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body_skipped);
  EXPECT_EQ(r->body, "");
}

// The server sends the Cookie header back as the body, so the body shows which cookies the client
// chose for each URL.
TEST(ClientTest, CookiesAndJar) {
  Server srv([](const ServerRequest& r) {
    ServerResponse resp = Reply(200, "text/plain", r.Header("Cookie"));
    if (r.target == "/set") resp.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    return resp;
  });
  // The last two fields are domain and path. An empty path matches both URLs used below, while
  // "/sub" matches just the second one.
  Client c = NewClient(With([](ClientOptions& o) { o.cookies = {{"pref", "dark", "127.0.0.1", ""}, {"deep", "1", "127.0.0.1", "/sub"}}; }));
  auto r = c.Get({}, srv.URL("/"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "pref=dark");
  r = c.Get({}, srv.URL("/sub/x"));
  ASSERT_TRUE(r);
  // Both cookies are searched for separately, so the test does not depend on their order in the
  // header.
  EXPECT_NE(r->body.find("deep=1"), std::string::npos);
  EXPECT_NE(r->body.find("pref=dark"), std::string::npos);
  ASSERT_TRUE(c.Get({}, srv.URL("/set")));
  Client copy = c;  // copies share the store
  r = copy.Get({}, srv.URL("/"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("session=abc"), std::string::npos) << r->body;

  Client plain = NewClient();
  ASSERT_TRUE(plain.Get({}, srv.URL("/set")));
  r = plain.Get({}, srv.URL("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "") << "no jar unless asked for";

  // A tab is not allowed in a cookie name, and this already fails when the client is made, not at
  // the first request.
  EXPECT_FALSE(Client::New(With([](ClientOptions& o) { o.cookies = {{"bad\tname", "v", "a.example", ""}}; })));
}

// Three ways to end a request that the server never answers in time, each told apart by its error:
// a cancelled token, the client's own time-out, and a token with a deadline.
TEST(ClientTest, CancelAndTimeout) {
  std::atomic<bool> release{false};
  std::atomic<int> arrived{0};
  Server srv([&](const ServerRequest&) {
    ++arrived;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Reply(200, "text/plain", "late");
  });
  Client c = NewClient();
  CancelSource src;
  // Cancelled while the server holds the request.
  std::thread canceller([&] {
    // Waiting for the arrival makes sure that the cancel hits a request in flight and not one that
    // has yet to start.
    EXPECT_TRUE(vesko::testing::Eventually([&] { return arrived.load() > 0; }));
    src.Cancel();
  });
  auto r = c.Get(src.token(), srv.URL("/slow"));
  // The thread is joined before the first ASSERT, because a failed ASSERT returns at once and
  // destroying a joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().text();
  EXPECT_EQ(r.error().text(), "GET \"" + srv.URL("/slow") + "\": context canceled");

  Client quick = NewClient(With([](ClientOptions& o) { o.timeout = std::chrono::milliseconds(200); }));
  r = quick.Get({}, srv.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();

  auto deadline = CancelSource::WithTimeout({}, std::chrono::milliseconds(200));
  r = c.Get(deadline.token(), srv.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().text();
  // The handlers of all three requests still spin on this flag, and the server's destructor joins
  // their threads.
  release = true;
}

TEST(ClientTest, RefusedConnection) {
  Client c = NewClient();
  auto r = c.Get({}, "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/");
  ASSERT_FALSE(r);
  // Just the start of the text is compared, since the port changes from run to run and the rest
  // describes the system's error.
  EXPECT_TRUE(r.error().text().starts_with("GET \"http://127.0.0.1:")) << r.error().text();
}

TEST(ClientTest, ErrorBodyLimitTimeoutOverrideAndEmptyPost) {
  std::atomic<bool> release{false};
  std::atomic<bool> slow_arrived{false};
  Server srv([&](const ServerRequest& r) {
    if (r.Path() == "/slow") {
      slow_arrived = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return Reply(200, "text/plain", "late");
    }
    if (r.Path() == "/ok") return Reply(200, "text/plain", std::string(100, 'a'));
    if (r.Path() == "/echo") return Reply(200, "text/plain", std::string(r.Header("Content-Type")));
    return Reply(500, "text/plain", std::string(100, 'e'));
  });
  Client c = NewClient();
  Request req;
  // This limit applies to the 500 answer: 10 of its 100 bytes are kept, and the call still
  // succeeds. The same request is then sent to /ok, where all 100 bytes arrive.
  req.max_error_body = 10;
  req.url = srv.URL("/fail");
  auto r = c.Do({}, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, std::string(10, 'e'));  // read up to the limit despite the declared length
  EXPECT_TRUE(r->body_too_large);
  req.url = srv.URL("/ok");
  r = c.Do({}, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 100u);  // the limit is for error bodies only

  // A POST without body or Content-Type gets none from the transport.
  Request post;
  post.method = "POST";
  post.url = srv.URL("/echo");
  r = c.Do({}, post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");

  // A request's own time-out replaces the client's.
  Client quick = NewClient(With([](ClientOptions& o) { o.timeout = std::chrono::milliseconds(50); }));
  Request slow;
  slow.url = srv.URL("/slow");
  // Zero is a value of its own here, different from leaving the field unset: the answer comes at
  // least 300 ms after arrival, far beyond the client's 50 ms, and must still get through.
  slow.timeout = std::chrono::milliseconds(0);
  // Do blocks this thread until the answer arrives, so the release has to come from another one.
  std::thread releaser([&] {
    // Answered well after the client's time-out, counted from the request's
    // arrival: that time-out no longer applies.
    EXPECT_TRUE(vesko::testing::Eventually([&] { return slow_arrived.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release = true;
  });
  r = quick.Do({}, slow);
  releaser.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "late");
}

}  // namespace
}  // namespace vesko::platform::http
