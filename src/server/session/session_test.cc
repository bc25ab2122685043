/*
 * Checks the session store at two levels. The plain tests cover the value encoding, token text,
 * cookie format and token proof, and touch no rows. The SessionStoreTest cases work on real
 * `web_sessions` rows and play out a client's visits: each request gets its own RequestSessions
 * and Request, a RecordingWriter catches the cookie sent, and its token goes into the next
 * request. Time in those cases comes from the fixture's now_, so expiry and the hourly sweep are
 * reached by adding to it, without waiting.
 */
#include "server/session/session.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "server/model/test_support.h"
#include "server/model/web_session.h"

namespace vesko::server::session {
namespace {

// Collects what a store writes into a reply.
class RecordingWriter final : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins, as in HTTP, where a reply has one final status; 0 stands for none
    // written yet.
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override {
    body_ += data;
    return Ok();
  }
  Result<std::shared_ptr<httpd::WebSocket>> TakeOverWebSocket() override { return Fail("hijacking not supported"); }

  // These are views, not copies, so they must not be used after the writer is gone.
  std::vector<std::string_view> cookies() const { return headers_.Values("Set-Cookie"); }
  // The token of the one "marvik" cookie set.
  std::string token() const {
    auto c = cookies();
    // With no cookie or several, the result is a text such as "<0 cookies>". It can equal no real
    // token, and it puts the count into the failure message.
    if (c.size() != 1) return "<" + std::to_string(c.size()) + " cookies>";
    // Skips the 7 characters of "marvik=" and cuts at the first semicolon: "marvik=TOK; Path=/"
    // gives "TOK". Without a semicolon the whole rest is returned.
    std::string_view v = c[0].substr(7);
    return std::string(v.substr(0, v.find(';')));
  }

 private:
  httpd::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// An empty token means a client without any Cookie header. Otherwise the session cookie stands
// between two others, so the store has to find it by name and end it at the right place.
httpd::Request requestWithCookie(std::string_view token) {
  httpd::Request r;
  r.method = "GET";
  r.path = "/";
  if (!token.empty()) r.headers.Set("Cookie", "other=1; marvik=" + std::string(token) + "; x=y");
  return r;
}

TEST(SessionValues, RoundTripAndErrors) {
  // The values sit at the edges of both kinds: the largest 64-bit number, an empty text, and bytes
  // with a NUL and a non-UTF-8 byte. The explicit length 4 is needed because a std::string built
  // from the bare literal would stop at the NUL.
  SessionValues in{{"csrf_token", std::string("ABC")},
                   {"user_id", std::uint64_t{7}},
                   {"big", std::uint64_t{18446744073709551615ULL}},
                   {"empty", std::string()},
                   {"bytes", std::string("a\0b\xff", 4)}};
  auto data = encodeSessionValues(in);
  ASSERT_TRUE(data);
  SessionValues out;
  ASSERT_TRUE(decodeSessionValues(*data, out));
  EXPECT_EQ(out, in);
  // A number stays a number and text stays text.
  EXPECT_EQ(UintValue(out, "user_id"), 7u);
  // Asking for the wrong kind gives null or none, never a converted value.
  EXPECT_EQ(TextValue(out, "user_id"), nullptr);
  EXPECT_FALSE(UintValue(out, "csrf_token"));

  SessionValues sink;
  // Cuts the data at each length from 0 to one byte short. Every cut must be refused, so a
  // truncated row can't pass for a session with fewer values.
  for (std::size_t cut = 0; cut < data->size(); ++cut) {
    EXPECT_FALSE(decodeSessionValues(std::string_view(*data).substr(0, cut), sink)) << cut;
  }
  EXPECT_EQ(decodeSessionValues(*data + "x", sink).error().text(), "decode session values: trailing data");
  std::string bad_tag = *data;
  // Relies on the layout: the byte two before the text "ABC" is the value's type tag, and 9 is no
  // known one. If the encoding changes, this offset has to move with it, or the test damages some
  // other byte.
  bad_tag[bad_tag.find("ABC") - 2] = 9;
  EXPECT_FALSE(decodeSessionValues(bad_tag, sink));
  // Empty input is an error, not an empty set of values; a session without values still encodes to
  // something.
  EXPECT_EQ(decodeSessionValues("", sink).error().text(), "decode session values: unknown format");
}

TEST(SessionToken, EncodingAndHash) {
  auto token = newSessionToken();
  ASSERT_TRUE(token);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, the last one only
  // partly used.
  EXPECT_EQ(token->size(), 43u);
  auto raw = Base64URLDecode(*token);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(EncodeBase64URL(*raw), *token);
  // In order: padding, the two characters of standard Base64 that the URL-safe alphabet replaces,
  // a single character (6 bits, less than one byte), and a space.
  for (std::string_view bad : {"abc=", "ab+c", "ab/c", "a", "ab c"}) EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  // Uses both characters special to the URL-safe alphabet. '_' is 63, '-' is 62 and '8' is 60, so
  // the bits 111111 111110 111100 give the bytes ff and ef, with two zero bits left over.
  EXPECT_EQ(*Base64URLDecode("_-8"), "\xff\xef");
  // The hash is of the text as sent, not of the decoded bytes.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token->data()), token->size(), digest);
  char hex[65];
  // Each call writes two digits and a NUL that the next call overwrites. The last one starts at 62
  // and puts its NUL at index 64, hence the 65 bytes.
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(sessionTokenHash(*token), std::string(hex, 64));
  // The well-known SHA-256 example for "abc" pins the result to a fixed value, independent of the
  // digest computed above.
  EXPECT_EQ(sessionTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SessionCookie, Attributes) {
  DatabaseSessionStore plain("k", "http://127.0.0.1:4433/", kMaxAgeSeconds);
  // The upper-case scheme shows that https is recognised whatever its case.
  DatabaseSessionStore secure("k", "HTTPS://example.org/app", kMaxAgeSeconds);
  EXPECT_FALSE(plain.options().secure);
  EXPECT_TRUE(secure.options().secure);
  const TimePoint t = TimePoint(std::chrono::seconds(1767225600));  // 2026-01-01
  // Expires and Max-Age must tell the same lifetime: 30 days of 86400 seconds are 2592000, which
  // leads from 1 January to 31 January.
  EXPECT_EQ(FormatSessionCookie("marvik", "TOK", plain.options(), t),
            "marvik=TOK; Path=/; Expires=Sat, 31 Jan 2026 00:00:00 GMT; Max-Age=2592000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(FormatSessionCookie("marvik", "TOK", secure.options(), t),
            "marvik=TOK; Path=/; Expires=Sat, 31 Jan 2026 00:00:00 GMT; Max-Age=2592000; HttpOnly; Secure; "
            "SameSite=Lax");
  CookieOptions gone = plain.options();
  gone.maxAge = -1;
  // A removal doesn't depend on the clock: although t lies in 2026, Expires is a fixed moment just
  // after the epoch and Max-Age is 0 rather than -1.
  EXPECT_EQ(FormatSessionCookie("marvik", "", gone, t),
            "marvik=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(TokenProof, Comparison) {
  DatabaseSessionStore store("secret", "http://x/", kMaxAgeSeconds);
  const std::string proof = store.tokenProof("tok");
  EXPECT_EQ(proof.size(), 64u);
  // Only the secret and the token enter the proof. Base URL and maximum age differ here, so a
  // proof kept in a session stays valid when a new store is made with the same secret.
  EXPECT_EQ(proof, DatabaseSessionStore("secret", "http://y/", 1).tokenProof("tok"));
  EXPECT_NE(proof, DatabaseSessionStore("other", "http://x/", 1).tokenProof("tok"));
  // Without a secret every store has a key of its own.
  EXPECT_NE(DatabaseSessionStore("", "http://x/", 1).tokenProof("tok"),
            DatabaseSessionStore("", "http://x/", 1).tokenProof("tok"));

  Session s;
  EXPECT_FALSE(store.tokenAuthenticated(s, "tok"));  // absent
  s.values["token_auth_proof"] = std::uint64_t{1};
  EXPECT_FALSE(store.tokenAuthenticated(s, "tok"));  // not text
  // A correct beginning is not enough; the stored proof must match in full length.
  s.values["token_auth_proof"] = proof.substr(0, 63);
  EXPECT_FALSE(store.tokenAuthenticated(s, "tok"));  // one short
  s.values["token_auth_proof"] = proof;
  EXPECT_TRUE(store.tokenAuthenticated(s, "tok"));
  EXPECT_FALSE(store.tokenAuthenticated(s, "tok2"));

  s.values = {{"csrf_token", std::uint64_t{5}}, {"user_id", std::uint64_t{3}}};
  store.authenticateToken(s, "tok");
  // "user_id" is gone; what remains is "csrf_token" and the new proof.
  EXPECT_EQ(s.values.size(), 2u);
  EXPECT_EQ(UintValue(s.values, "csrf_token"), 5u);  // kept whatever its type
  EXPECT_TRUE(store.tokenAuthenticated(s, "tok"));
  s.values = {{"user_id", std::uint64_t{3}}};
  store.authenticateToken(s, "tok");
  // Only the proof: a missing "csrf_token" is not made up.
  EXPECT_EQ(s.values.size(), 1u);
}

class SessionStoreTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = newSessionStore("secret", "http://127.0.0.1:4433/", kMaxAgeSeconds);
    // The lambda reads now_ at each call, so a change to now_ takes effect in the store at once.
    // It holds the fixture's `this`, so the store must not be used after the fixture is gone.
    store_->SetClockForTesting([this] { return now_; });
  }
  // Counts expired rows too, which lets the tests tell a deleted row from one that is merely
  // ignored.
  std::int64_t rows() { return QueryInt("SELECT count(*) FROM web_sessions"); }
  // Saves a new session with `values` and returns its token.
  std::string saved(SessionValues values) {
    // Takes the path of a first visit: Get without a cookie, then Save. The cache ends with this
    // function, so the caller is left with the token alone, like a browser.
    RequestSessions cache;
    httpd::Request r = requestWithCookie("");
    auto s = store_->Get(cache, r, kCookieName);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can be used only in
    // functions returning void.
    EXPECT_TRUE(s);
    (*s)->values = std::move(values);
    RecordingWriter w;
    EXPECT_TRUE(store_->Save(w, **s));
    return w.token();
  }

  // Whole seconds: PostgreSQL keeps microseconds only.
  TimePoint now_ = std::chrono::floor<std::chrono::seconds>(Now());
  std::shared_ptr<DatabaseSessionStore> store_;
};

TEST_P(SessionStoreTest, SaveLoadAndCache) {
  const std::string token = saved({{"csrf_token", std::string("C")},
                                   {"user_id", std::uint64_t{4}},
                                   {"empty", std::string()},
                                   {"nul", std::string("a\0b", 3)}});
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM web_sessions WHERE token_hash = ?", {sessionTokenHash(token)}), 1);

  RequestSessions cache;
  httpd::Request r = requestWithCookie(token);
  auto a = store_->Get(cache, r, kCookieName);
  ASSERT_TRUE(a);
  EXPECT_FALSE((*a)->isNew);
  EXPECT_EQ((*a)->id, token);
  EXPECT_EQ(UintValue((*a)->values, "user_id"), 4u);
  ASSERT_NE(TextValue((*a)->values, "nul"), nullptr);
  EXPECT_EQ(*TextValue((*a)->values, "nul"), std::string("a\0b", 3));
  ASSERT_NE(TextValue((*a)->values, "empty"), nullptr);
  (*a)->values["seen"] = std::string("yes");
  auto b = store_->Get(cache, r, kCookieName);
  ASSERT_TRUE(b);
  // Compares the two Session pointers: it must be the same object, not an equal copy.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(TextValue((*b)->values, "seen") ? *TextValue((*b)->values, "seen") : "", "yes");

  // A refresh keeps the token and moves the expiry.
  now_ += std::chrono::hours(24);
  RecordingWriter w;
  ASSERT_TRUE(store_->Refresh(cache, r, w, kCookieName));
  EXPECT_EQ(w.token(), token);
  auto row = model::FindWebSession(sessionTokenHash(token));
  ASSERT_TRUE(row);
  // The full 30 days are left, counted from the moved clock. Had the refresh not written the row,
  // one day would be missing: 2505600 seconds instead of 2592000.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(row->expires_at - now_).count(), kMaxAgeSeconds);

  // A request without a stored session is left alone by a refresh.
  RequestSessions fresh;
  httpd::Request none = requestWithCookie("");
  RecordingWriter w2;
  ASSERT_TRUE(store_->Refresh(fresh, none, w2, kCookieName));
  EXPECT_TRUE(w2.cookies().empty());
  EXPECT_EQ(rows(), 1);
}

TEST_P(SessionStoreTest, UnusableCookiesAreIgnored) {
  const std::string token = saved({{"user_id", std::uint64_t{1}}});
  auto raw = Base64URLDecode(token);
  ASSERT_TRUE(raw);
  // The cookies decode to 31 and 33 bytes, fail to decode, or lack the last character. 42
  // characters are a possible Base64 length, so the decoded size has to be checked as well as the
  // alphabet.
  for (const std::string& cookie : {EncodeBase64URL(raw->substr(0, 31)), EncodeBase64URL(*raw + "x"),
                                    std::string("not base64!"), token.substr(0, 42)}) {
    RequestSessions cache;
    httpd::Request r = requestWithCookie(cookie);
    auto s = store_->Get(cache, r, kCookieName);
    // A bad cookie is no error: the request goes on with a new, empty session.
    ASSERT_TRUE(s) << cookie;
    EXPECT_TRUE((*s)->isNew) << cookie;
    EXPECT_TRUE((*s)->values.empty()) << cookie;
    RecordingWriter w;
    ASSERT_TRUE(store_->Save(w, **s));
    EXPECT_NE(w.token(), cookie);
    // Also rules out the marker text that token() returns when there isn't exactly one cookie,
    // which would pass the inequality above.
    EXPECT_EQ(w.token().size(), 43u);
  }
  // One row from saved() and one for each of the four cookies.
  EXPECT_EQ(rows(), 5);
}

TEST_P(SessionStoreTest, ExpiredRowIsDeletedOnSight) {
  const std::string token = saved({{"user_id", std::uint64_t{1}}});
  // The row expires exactly 30 days after the save, so this is one second past its end.
  now_ += std::chrono::seconds(kMaxAgeSeconds) + std::chrono::seconds(1);
  RequestSessions cache;
  httpd::Request r = requestWithCookie(token);
  auto s = store_->Get(cache, r, kCookieName);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->isNew);
  EXPECT_TRUE((*s)->values.empty());
  EXPECT_EQ(rows(), 0);
}

TEST_P(SessionStoreTest, SweepsAtMostHourly) {
  const std::string keep = saved({{"user_id", std::uint64_t{1}}});  // the first save sweeps (nothing yet)
  // Two rows that expired long ago, written past the store.
  model::WebSession old;
  old.data = *encodeSessionValues({});
  old.expires_at = now_ - std::chrono::hours(1);
  old.token_hash = sessionTokenHash("old-1");
  ASSERT_TRUE(model::CreateWebSession(old));
  old.token_hash = sessionTokenHash("old-2");
  ASSERT_TRUE(model::CreateWebSession(old));
  EXPECT_EQ(rows(), 3);

  // Each call needs a cache of its own; with a shared one, Get would return the cached object
  // without loading anything.
  auto load = [&] {
    RequestSessions cache;
    httpd::Request r = requestWithCookie(keep);
    auto s = store_->Get(cache, r, kCookieName);
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)->isNew);
  };
  now_ += std::chrono::minutes(59);
  load();
  // Both old rows had expired before the first sweep's hour began, so only the hourly limit keeps
  // them here.
  EXPECT_EQ(rows(), 3);  // within the hour of the first sweep
  now_ += std::chrono::minutes(2);
  load();
  // 61 minutes after the first sweep the next one is due. It removes the two expired rows and must
  // leave the live session.
  EXPECT_EQ(rows(), 1);

  // A new store sweeps on its first load.
  ASSERT_TRUE(model::CreateWebSession(old));
  // The limit is kept per store, and nextCleanup_ starts at kZeroTime, so the first store's recent
  // sweep doesn't hold this one back. The row to remove is "old-2" again, which could be inserted
  // anew because its first copy was swept.
  auto second = newSessionStore("secret", "http://127.0.0.1:4433/", kMaxAgeSeconds);
  second->SetClockForTesting([this] { return now_; });
  RequestSessions cache;
  httpd::Request r = requestWithCookie(keep);
  ASSERT_TRUE(second->Get(cache, r, kCookieName));
  EXPECT_EQ(rows(), 1);
}

TEST_P(SessionStoreTest, RotateLogoutAndVanishedRows) {
  const std::string token = saved({{"csrf_token", std::string("C")}});
  RequestSessions cache;
  httpd::Request r = requestWithCookie(token);
  auto s = store_->Get(cache, r, kCookieName);
  ASSERT_TRUE(s);
  ASSERT_TRUE(store_->Rotate(**s));
  EXPECT_TRUE((*s)->id.empty());
  EXPECT_EQ(rows(), 0);
  RecordingWriter w;
  ASSERT_TRUE(store_->Save(w, **s));
  // The old token leads nowhere after a rotation, while the values move on under the new one.
  EXPECT_NE(w.token(), token);
  EXPECT_EQ(TextValue((*s)->values, "csrf_token") ? *TextValue((*s)->values, "csrf_token") : "", "C");
  EXPECT_EQ(rows(), 1);

  // Logout: the row goes and a removal cookie is sent.
  (*s)->values.clear();
  (*s)->options.maxAge = -1;
  RecordingWriter out;
  ASSERT_TRUE(store_->Save(out, **s));
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(out.cookies().size(), 1u);
  EXPECT_TRUE(out.cookies()[0].starts_with("marvik=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0"));

  // A save of a session whose row vanished fails with not-found; a
  // refresh of it goes on without a session.
  const std::string gone = saved({{"user_id", std::uint64_t{2}}});
  RequestSessions c2;
  httpd::Request r2 = requestWithCookie(gone);
  auto g = store_->Get(c2, r2, kCookieName);
  ASSERT_TRUE(g);
  // Deletes the row behind the store's back, as a logout in another request would. The session in
  // c2 still holds its id and values.
  ASSERT_TRUE(model::DeleteWebSession(sessionTokenHash(gone)));
  RecordingWriter w2;
  auto failed = store_->Save(w2, **g);
  ASSERT_FALSE(failed);
  // Save must not create the row again, or a request still running during a logout would bring the
  // session back.
  EXPECT_TRUE(failed.error().Is(model::ErrWebSessionNotFound));
  RecordingWriter w3;
  ASSERT_TRUE(store_->Refresh(c2, r2, w3, kCookieName));
  // g points into c2, so it shows what Refresh did to the cached object: later steps of the
  // request see no id and no values.
  EXPECT_TRUE((*g)->id.empty());
  EXPECT_TRUE((*g)->values.empty());
  EXPECT_EQ(rows(), 0);
}

// A first contact leaves no row: the cookie of a deferred session carries
// the store's mark, and the row is written under that same token only when
// the client comes back with it and something is saved.
TEST_P(SessionStoreTest, DeferredSessionsWriteNoRowUntilTheCookieReturns) {
  RecordingWriter first;
  std::string token;
  std::string csrf;
  {
    RequestSessions cache;
    httpd::Request r = requestWithCookie("");
    auto s = store_->Get(cache, r, kCookieName);
    ASSERT_TRUE(s);
    auto issued = store_->Defer(first, **s);
    ASSERT_TRUE(issued) << issued.error().text();
    csrf = *issued;
    token = first.token();
  }
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(csrf.size(), 26u);
  // The CSRF token is computed from the cookie's token, so it can be found again although the
  // session object is gone and nothing was stored.
  EXPECT_EQ(store_->deferredCSRFToken(token), csrf);
  EXPECT_EQ(rows(), 0);

  // Coming back: recognised, still without a row; the first save writes
  // the row under the cookie's token, so repeating the cookie adds none.
  for (int i = 0; i < 2; ++i) {
    // The first pass finds no row and recognises the token by its mark; its save writes the row.
    // The second pass loads that row as an ordinary session, and its save updates it, so the count
    // stays at 1.
    RequestSessions cache;
    httpd::Request r = requestWithCookie(token);
    auto s = store_->Get(cache, r, kCookieName);
    ASSERT_TRUE(s);
    if (i == 0) {
      EXPECT_TRUE((*s)->isNew);
      EXPECT_EQ((*s)->deferred, token);
    } else {
      EXPECT_FALSE((*s)->isNew);
      EXPECT_EQ((*s)->id, token);
    }
    (*s)->values.insert_or_assign(std::string(kCSRFToken), std::string("C") + std::to_string(i));
    RecordingWriter w;
    ASSERT_TRUE(store_->Save(w, **s));
    EXPECT_EQ(w.token(), token);
    EXPECT_EQ(rows(), 1);
  }

  // Tokens this store did not mark (random ones, another store's, a
  // tampered one) are no deferred sessions; a login never keeps one.
  auto other = newSessionStore("another secret", "http://127.0.0.1:4433/", kMaxAgeSeconds);
  RecordingWriter elsewhere;
  {
    RequestSessions cache;
    httpd::Request r = requestWithCookie("");
    auto s = other->Get(cache, r, kCookieName);
    ASSERT_TRUE(s);
    ASSERT_TRUE(other->Defer(elsewhere, **s));
  }
  auto fresh = newSessionToken();
  ASSERT_TRUE(fresh);
  auto raw = Base64URLDecode(elsewhere.token());
  ASSERT_TRUE(raw);
  (*raw)[20] ^= 1;
  // All three have the form of a proper token, so it is the mark that must tell them apart. With
  // `deferred` empty, a save would issue a fresh token instead of taking over the client's.
  for (const std::string& cookie : {*fresh, elsewhere.token(), EncodeBase64URL(*raw)}) {
    RequestSessions cache;
    httpd::Request r = requestWithCookie(cookie);
    auto s = store_->Get(cache, r, kCookieName);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->deferred.empty()) << cookie;
  }
  {
    RecordingWriter w;
    RequestSessions cache;
    httpd::Request r = requestWithCookie("");
    auto s = store_->Get(cache, r, kCookieName);
    ASSERT_TRUE(s);
    ASSERT_TRUE(store_->Defer(w, **s));
    // Rotating before the save is what drops the token handed out to the anonymous client; it also
    // has to succeed when no row exists.
    ASSERT_TRUE(store_->Rotate(**s));
    (*s)->values["user_id"] = std::uint64_t{1};
    RecordingWriter saved;
    ASSERT_TRUE(store_->Save(saved, **s));
    EXPECT_NE(saved.token(), w.token());
  }
}

TEST_P(SessionStoreTest, UndecodableRowIsAnError) {
  auto token = newSessionToken();
  ASSERT_TRUE(token);
  model::WebSession row;
  row.token_hash = sessionTokenHash(*token);
  row.data = "garbage";
  // Neither expired nor under a malformed token, so the load gets as far as decoding the data.
  row.expires_at = now_ + std::chrono::hours(1);
  ASSERT_TRUE(model::CreateWebSession(row));
  RequestSessions cache;
  httpd::Request r = requestWithCookie(*token);
  auto s = store_->Get(cache, r, kCookieName);
  ASSERT_FALSE(s);
  // Errors are cached like sessions, so each later step of the request gets the same answer as the
  // first.
  auto again = store_->Get(cache, r, kCookieName);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), s.error().text());
}

// TEST_P cases run only once their suite is instantiated, so another parameterised fixture needs
// such a line too.
VESKO_STORE_TEST_SUITE(SessionStoreTest);

}  // namespace
}  // namespace vesko::server::session
