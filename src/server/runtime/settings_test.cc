// The settings API and confirmed access changes against the real server on
// loopback, in token mode with the administrator token "the-token".
#include "server/runtime/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "config/log_settings.h"
#include "config/managed.h"
#include "config/test_env.h"
#include "logging/manager.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/db.h"
#include "server/model/user.h"
#include "server/runtime/runtime.h"
#include "server/webserver/oauth/fake_provider_test.h"
#include "server/webserver/oauth/oauth.h"

namespace vesko::server::runtime {
namespace {

namespace fs = std::filesystem;
namespace oauth = ::vesko::server::webserver::oauth;
using json = nlohmann::json;
using platform::httpd::testing::RawConn;
using platform::httpd::testing::RawResponse;

// A free loopback port, so that the base URL can name the listener.
std::string settingsFreeAddress() {
  // Port 0 lets the kernel choose a free port, and address() reads back the one it chose. The
  // listener has to be closed before the function returns, because the server under test binds the
  // same address itself.
  auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
  if (!l) return "127.0.0.1:0";
  std::string address = (*l)->address();
  (*l)->Close();
  return address;
}

// Fixture that writes a main file and a web-managed file to a temporary directory, runs the server
// on a thread of its own and talks to it through raw HTTP requests. SetUp only prepares and loads
// the files; each test calls start() itself, so it can first rewrite the files, reload cfg_ or
// install stagedWrite_.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = env_.root() / "data";
    address_ = settingsFreeAddress();
    // What the editor may change lives in the web-managed file; the main
    // file's settings are authoritative.
    const std::string yaml = "app:\n  directory: " + data_.string() + "\n  log_level: error\nserver:\n  address: \"" +
                             address_ + "\"\nindexer:\n  detect_languages: false\n";
    ASSERT_TRUE(WriteFileAtomic(env_.root() / "config.yml", yaml));
    // The data directory must exist before the web-managed file is written into it. The main file
    // lies one level higher, in the root of the test environment.
    fs::create_directories(data_);
    ASSERT_TRUE(WriteFileAtomic(data_ / "config.web.yml",
                                "app:\n    access_token: the-token\nserver:\n    base_url: http://" + address_ + "\n"));
    // cfg_ is a snapshot of both files as they are now. A test that rewrites either of them has to
    // call Load again before start(), or the server runs with the settings written here.
    auto st = config::Load((env_.root() / "config.yml").string(), {}, cfg_);
    ASSERT_TRUE(st) << st.error().text();
  }
  // The future is valid only if start() launched the server and the test has not already taken the
  // result with get(). The wait comes before ResetDB because the server thread may still use the
  // database until listenRuntime returns.
  void TearDown() override {
    if (result_.valid()) {
      ctx_.Cancel();
      result_.wait();
    }
    model::ResetDB();
  }

  // Brings the server up and returns once it has handed over its runtime. The database is
  // initialized first, since the server and the users that tests create afterwards rely on it.
  // With no argument the window is zero, which leaves the usual confirmation window in force; the
  // expiry test passes 400 ms instead.
  void start(std::chrono::nanoseconds window = {}) {
    ASSERT_TRUE(model::Init(DatabaseSettings(cfg_)));
    auto idx = indexer::Indexer::New(cfg_);
    ASSERT_TRUE(idx) << idx.error().text();
    // The promise is shared because the callback is stored in the options and copied along with
    // them, while a std::promise itself can only be moved.
    auto started = std::make_shared<std::promise<ServerRuntime*>>();
    ListenOptions opts;
    opts.started = [started](ServerRuntime& rt) { started->set_value(&rt); };
    opts.confirmationTimeout = window;
    opts.stagedWrite = stagedWrite_;
    auto fut = started->get_future();
    // The server blocks in listenRuntime, so it gets its own thread. The lambda captures this and
    // uses ctx_ and cfg_, which must outlive the thread; it is mutable so that the indexer it owns
    // can be moved out of the capture.
    result_ = std::async(std::launch::async, [this, opts, idx = std::move(*idx)]() mutable {
      return listenRuntime(ctx_.token(), cfg_, std::move(idx), {}, opts);
    });
    // If the server fails before it calls the callback, the promise stays unset, and this wait
    // reports the failure after 30 seconds instead of hanging.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    rt_ = fut.get();
  }

  // One request on a fresh connection with the Host of the base URL.
  RawResponse call(std::string_view method, std::string_view target, std::string_view token = "the-token",
                   std::string_view body = {}, std::string host = {}, const std::vector<std::string>& extra = {}) {
    // Dials the address the runtime listens on now, not address_. After a confirmed or running
    // address change the request thus reaches the new listener, while the Host header below still
    // names the old address unless the caller passes another.
    auto conn = RawConn::Dial(rt_->listenAddress());
    EXPECT_TRUE(conn);
    if (!conn) return {};
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: " + (host.empty() ? address_ : host) +
                      "\r\nOrigin: vesko://\r\nConnection: close\r\n";
    // An empty token leaves the header out altogether, so passing "" makes an unauthenticated
    // request rather than one with an empty token.
    if (!token.empty()) req += "X-Access-Token: " + std::string(token) + "\r\n";
    for (const auto& h : extra) req += h + "\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    EXPECT_TRUE(conn->Send(req));
    auto r = conn->Read();
    EXPECT_TRUE(r);
    // A failed exchange is recorded above without ending the test; the empty response returned
    // here then also fails the caller's check of the status.
    return r ? *r : RawResponse{};
  }
  // Reads the settings as the holder of `token`, where "" stands for a caller without credentials.
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value instead
  // of throwing.
  json settings(std::string_view token = "the-token") {
    RawResponse r = call("GET", "/api/settings", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string revision() { return settings().value("revision", ""); }
  // Builds the body shared by validate and apply. The acknowledgment member is left out when
  // empty, because validate rejects a draft that contains it and apply tells a missing
  // acknowledgment (428) from a wrong one (409).
  static std::string draft(const std::string& revision, const json& edits, const std::string& ack = {}) {
    json d = {{"revision", revision}, {"edits", edits}};
    if (!ack.empty()) d["acknowledgment"] = ack;
    return d.dump();
  }
  // One edit that sets a value. For a secret the value is an object with its own action, for
  // example {"action":"replace","value":"NEW"} or {"action":"clear"}.
  static json set(std::string path, json value) { return {{"path", path}, {"action", "set"}, {"value", value}}; }
  // A missing file reads as a marker text, so a before-and-after comparison also notices a file
  // that was created or removed.
  std::string managedText() {
    auto text = ReadFile(data_ / "config.web.yml");
    return text ? *text : std::string("<absent>");
  }
  // Reviews and applies `edits`; the apply answer.
  RawResponse reviewAndApply(const json& edits, std::string_view token = "the-token") {
    // One revision and the same edits go into both requests, because the acknowledgment is
    // accepted only for the draft that was reviewed. Reading the revision afresh lets a test call
    // this again after an earlier change or rollback.
    const std::string rev = settings(token).value("revision", "");
    RawResponse v = call("POST", "/api/settings/validate", token, draft(rev, edits));
    EXPECT_EQ(v.status, 200) << v.body;
    json review = json::parse(v.body, nullptr, false);
    return call("POST", "/api/settings/apply", token, draft(rev, edits, review["review"].value("acknowledgment", "")));
  }

  // Declared first and so destroyed last: the temporary files outlive the members that refer to
  // them.
  config::testing::IsolatedEnv env_;
  fs::path data_;
  // The address chosen in SetUp and the default Host of call(). It keeps its value when a test
  // moves the server elsewhere.
  std::string address_;
  config::Config cfg_;
  CancelSource ctx_;
  // The result of listenRuntime. It is declared after cfg_ and ctx_, so it is destroyed before
  // them, and the destructor of a future from std::async waits for its thread to end.
  std::future<Status> result_;
  ServerRuntime* rt_ = nullptr;
  // Hook that receives each staged write of the settings file. start() copies it into the options,
  // so it must be set before start() to have any effect.
  std::function<void(config::ManagedWrite&)> stagedWrite_;
};

TEST(SettingsDecodeTest, StrictObjectsKeepValuesAsWritten) {
  // Spaces are dropped, but 1.50 must stay 1.50 and "value" must stay in front of "path". A
  // decoder that went through a double and a sorted map would give 1.5 and the other order, and
  // the text would no longer be that of the edits as received.
  auto ok = decodeSettingsObject(R"( {"revision":"R", "edits":[{"value": 1.50, "path":"a"}]} )", {"revision", "edits"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->at("revision"), R"("R")");
  EXPECT_EQ(ok->at("edits"), R"([{"value":1.50,"path":"a"}])");
  auto elements = decodeSettingsArray(ok->at("edits"));
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, std::vector<std::string>{R"({"value":1.50,"path":"a"})"});
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule: a name outside the list, a repeated name, a second object after the
  // first, and two values that are not objects at all.
  const std::vector<Case> cases = {
      {R"({"revision":"R","other":1})", "unknown or duplicate field"},
      {R"({"revision":"R","revision":"S"})", "unknown or duplicate field"},
      {R"({"revision":"R"} {"revision":"S"})", "expected one object"},
      {R"(["revision"])", "expected an object"},
      {R"("text")", "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = decodeSettingsObject(c.text, {"revision", "edits"});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // These two fail in the parser, whose wording is not fixed here, so only the failure itself is
  // checked: stray text after a complete object, and input that ends in the middle of a member.
  EXPECT_FALSE(decodeSettingsObject(R"({"revision":"R"} x)", {"revision"}));
  EXPECT_FALSE(decodeSettingsObject(R"({"revision":)", {"revision"}));
}

TEST_F(SettingsTest, ReadValidateAndSavePlainChanges) {
  start();
  RawResponse read = call("GET", "/api/settings");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.headers.Get("Cache-Control"), "no-store");
  json s = json::parse(read.body);
  // The keys must be present even when there is nothing to report. A null "pending" means the
  // running generation matches its sources, and a null "pending_access" that no access change is
  // on trial.
  for (const char* key : {"revision", "fields", "values", "pending", "pending_access"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_TRUE(s["pending_access"].is_null());
  EXPECT_EQ(read.body.find("the-token"), std::string::npos) << "secrets appear only as references";
  const std::string rev = s["revision"];

  // Malformed drafts.
  const std::vector<std::string> bad = {
      draft(rev, json::array(), "ack"),                                   // acknowledgment is not a validate member
      R"({"revision":")" + rev + R"(","revision":"x","edits":[]})",       // repeated member
      draft(rev, json::array()) + draft(rev, json::array()),              // two objects
      R"({"revision":")" + rev + R"("})",                                 // no edits
      R"({"revision":")" + rev + R"(","edits":[{"path":"app.title"}]})",  // edit without action
  };
  // The bodies are built around the current revision, so the 400 comes from their shape and not
  // from a stale draft, which would be answered with 409 as shown below.
  for (const auto& body : bad) {
    RawResponse r = call("POST", "/api/settings/validate", "the-token", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("code", ""), "invalid_request") << body;
  }
  // This draft is well formed, with an empty but valid list of edits, and differs from an
  // acceptable one only in its revision. The expected body includes the newline that ends the
  // answer.
  RawResponse stale = call("POST", "/api/settings/validate", "the-token", draft("OTHER", json::array()));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"code":"stale_revision","error":"Read the current settings before validating the draft."})"
                        "\n");

  const json edits = json::array({set("app.title", "My Search")});
  RawResponse valid = call("POST", "/api/settings/validate", "the-token", draft(rev, edits));
  ASSERT_EQ(valid.status, 200) << valid.body;
  EXPECT_EQ(json::parse(valid.body)["requires_confirmation"], false);
  // The title has no confirmation policy, so the same draft that was validated can be applied
  // without an acknowledgment.
  RawResponse saved = call("POST", "/api/settings/apply", "the-token", draft(rev, edits));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"saved\":true}\n");
  EXPECT_NE(managedText().find("My Search"), std::string::npos) << managedText();
  // A save that changes something starts a new generation with a new revision, so drafts made
  // against `rev` are stale from here on.
  const std::string next = revision();
  EXPECT_NE(next, rev);
  // The saved generation matches its sources: nothing is pending.
  EXPECT_TRUE(settings()["pending"].is_null());

  // The same values again: saved, but no new generation.
  RawResponse again = call("POST", "/api/settings/apply", "the-token", draft(next, edits));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(revision(), next);
}

TEST_F(SettingsTest, SensitiveChangesNeedASingleUseAcknowledgment) {
  start();
  // Not const, because the successful save further down changes the revision and the later drafts
  // must carry the new one.
  std::string rev = revision();
  const json on = json::array({set("app.debug_sql", true)});
  RawResponse refused = call("POST", "/api/settings/apply", "the-token", draft(rev, on));
  EXPECT_EQ(refused.status, 428);
  EXPECT_EQ(json::parse(refused.body).value("code", ""), "acknowledgment_required");

  RawResponse reviewed = call("POST", "/api/settings/validate", "the-token", draft(rev, on));
  ASSERT_EQ(reviewed.status, 200) << reviewed.body;
  json review = json::parse(reviewed.body);
  EXPECT_EQ(review["requires_confirmation"], true);
  EXPECT_EQ(review["review"]["mode"], "acknowledge");
  ASSERT_FALSE(review["review"]["consequences"].empty());
  bool listed = false;
  for (const auto& c : review["review"]["changes"]) {
    // The review shows values as text, so the comparison is with the strings "false" and "true"
    // and not with JSON booleans.
    if (c["path"] == "app.debug_sql") listed = c["before"] == "false" && c["after"] == "true";
  }
  EXPECT_TRUE(listed) << reviewed.body;
  const std::string ack = review["review"]["acknowledgment"];
  ASSERT_EQ(ack.size(), 26u);

  // A changed draft does not match the review (and uses the grant up).
  const json other = json::array({set("app.debug_sql", true), set("app.title", "Changed")});
  // The draft adds a title to the reviewed edit. The review digest covers the edits as received,
  // so even an addition that needs no review itself makes the acknowledgment invalid.
  RawResponse mismatch = call("POST", "/api/settings/apply", "the-token", draft(rev, other, ack));
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(json::parse(mismatch.body).value("code", ""), "invalid_acknowledgment");

  // A second review is needed because the refused attempt used up the first acknowledgment. The
  // revision is still current, since nothing was saved.
  review = json::parse(call("POST", "/api/settings/validate", "the-token", draft(rev, on)).body);
  const std::string ack2 = review["review"]["acknowledgment"];
  RawResponse applied = call("POST", "/api/settings/apply", "the-token", draft(rev, on, ack2));
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Single use, and the revision changed with the save.
  rev = revision();
  // The draft carries the new revision on purpose: with the old one the answer could be about
  // staleness, and the test would not show that the acknowledgment itself works only once.
  RawResponse reused = call("POST", "/api/settings/apply", "the-token", draft(rev, on, ack2));
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(json::parse(reused.body).value("code", ""), "invalid_acknowledgment");

  // Switching it off needs no review.
  RawResponse off =
      call("POST", "/api/settings/validate", "the-token", draft(rev, json::array({set("app.debug_sql", false)})));
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(json::parse(off.body)["requires_confirmation"], false);

  // Secrets are shown as stored or not, never with their value.
  RawResponse secret =
      call("POST", "/api/settings/validate", "the-token",
           draft(rev, json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW-TOKEN"}})})));
  ASSERT_EQ(secret.status, 200) << secret.body;
  EXPECT_EQ(secret.body.find("NEW-TOKEN"), std::string::npos);
  // The parsed answer gets a name because a range-for over a part of a temporary would leave the
  // loop reading a destroyed object.
  const json secretReview = json::parse(secret.body);
  for (const auto& c : secretReview["review"]["changes"]) {
    if (c["path"] == "app.access_token") {
      EXPECT_EQ(c["after"], "Value stored (hidden)");
    }
  }
}

TEST_F(SettingsTest, FieldErrorsOfTheServerChecks) {
  // An OpenID Connect provider that hands out administrator roles, set up
  // in the main file; only its client may be edited.
  ASSERT_TRUE(WriteFileAtomic(env_.root() / "config.yml",
                              "app:\n  directory: " + data_.string() + "\n  log_level: error\nserver:\n  address: \"" +
                                  address_ +
                                  "\"\n  oauth:\n    oidc:\n      configuration_url: "
                                  "http://127.0.0.1:9/.well-known/openid-configuration\n"
                                  "      admin_groups: [admins]\nindexer:\n  detect_languages: false\n"));
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.web.yml",
                              "app:\n    access_token: the-token\nserver:\n    base_url: http://" + address_ +
                                  "\n    oauth:\n        oidc:\n            client_id: the-client\n"
                                  "            client_secret: the-secret\n"));
  // SetUp loaded the files as they were before this test rewrote them, so cfg_ has to be loaded
  // again before the server starts.
  auto loaded = config::Load((env_.root() / "config.yml").string(), {}, cfg_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  start();
  const std::string rev = revision();
  struct Case {
    json edits;
    std::string path, code, message;
  };
  // The first draft touches two providers at once, which a single verification login could not
  // cover, so the error is reported on their common parent path. The second edits a field of the
  // OIDC provider whose administrator groups are set in the main file, which makes the whole
  // provider read only.
  const std::vector<Case> cases = {
      {json::array({set("server.oauth.github.client_id", "a"), set("server.oauth.google.client_id", "b")}),
       "server.oauth", "invalid_settings", "Change one OAuth provider at a time so its login can be verified."},
      {json::array({set("server.oauth.oidc.client_id", "another-client")}), "server.oauth.oidc", "read_only",
       "OIDC providers that synchronize administrator roles remain file managed."},
  };
  for (const auto& c : cases) {
    RawResponse r = call("POST", "/api/settings/validate", "the-token", draft(rev, c.edits));
    ASSERT_EQ(r.status, 422) << r.body;
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer.value("code", ""), "invalid_settings") << r.body;
    // The answer may list further errors for the same draft, so the expected one is searched for
    // by path, code and message instead of being compared with the whole list.
    bool found = false;
    for (const auto& e : answer["errors"]) {
      found = found || (e["path"] == c.path && e["code"] == c.code && e["message"] == c.message);
    }
    EXPECT_TRUE(found) << r.body;
  }
  // The same draft is refused by a save, and nothing is written.
  const std::string before = managedText();
  // The revision is still current because validating saves nothing. The 422 therefore shows that
  // apply runs the same field checks and does not rely on an earlier validate.
  RawResponse saved = call("POST", "/api/settings/apply", "the-token", draft(rev, cases[1].edits));
  EXPECT_EQ(saved.status, 422) << saved.body;
  EXPECT_EQ(managedText(), before);
}

TEST_F(SettingsTest, AccessChangeIsConfirmedThroughTheNewToken) {
  start();
  const std::string before = managedText();
  const std::string rev = revision();
  const json edits = json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW"}})});
  RawResponse v = call("POST", "/api/settings/validate", "the-token", draft(rev, edits));
  ASSERT_EQ(v.status, 200) << v.body;
  json review = json::parse(v.body)["review"];
  EXPECT_EQ(review["mode"], "access");
  // The page to reconnect to is built from the candidate's base URL with /settings appended. This
  // change leaves the base URL alone, so the destination is the present address.
  EXPECT_EQ(review["destination_url"], "http://" + address_ + "/settings");
  RawResponse a = call("POST", "/api/settings/apply", "the-token", draft(rev, edits, review["acknowledgment"]));
  ASSERT_EQ(a.status, 202) << a.body;
  json trial = json::parse(a.body);
  // The new token serves as proof that the caller can still get in, so no separate confirmation
  // token is handed out. The case without any authentication after the change is tested further
  // down.
  EXPECT_EQ(trial["authentication"], "credentials");
  EXPECT_FALSE(trial.contains("confirmation_token"));
  ASSERT_TRUE(trial.contains("deadline"));
  const std::string trialRev = trial["revision"];

  // While on trial: the file is unchanged, reloads and saves are refused.
  EXPECT_EQ(managedText(), before);
  // The temporary configuration is already the one being served, so requests during the trial
  // authenticate with NEW.
  EXPECT_EQ(call("POST", "/api/reload", "NEW").status, 409);
  // The draft below uses the revision read during the trial. It is current, so the refusal can
  // only be due to the pending confirmation.
  json during = settings("NEW");
  EXPECT_EQ(during["pending_access"]["revision"], trialRev);
  RawResponse blocked =
      call("POST", "/api/settings/apply", "NEW", draft(during["revision"], json::array({set("app.title", "x")})));
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(json::parse(blocked.body).value("code", ""), "confirmation_pending");

  // Confirming takes two things: the revision of the trial, and a request authenticated under the
  // temporary configuration. Only now is the staged settings file put in place.
  RawResponse c = call("POST", "/api/settings/confirm", "NEW", json{{"revision", trialRev}}.dump());
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body, "{\"confirmed\":true,\"cancelled\":false}\n");
  EXPECT_EQ(call("GET", "/api/settings", "the-token").status, 403);
  EXPECT_NE(managedText(), before);
  EXPECT_NE(managedText().find("access_token"), std::string::npos);
  EXPECT_TRUE(settings("NEW")["pending_access"].is_null());
  // The generation now serving was started from a candidate that had not been written yet. After
  // the commit it must count as matching its sources, or the settings would go on showing a
  // pending change.
  EXPECT_TRUE(settings("NEW")["pending"].is_null());
}

// The cancel runs with the usual window: a short one could pass on a busy
// machine before the cancel arrives.
TEST_F(SettingsTest, CancelRestoresThePreviousConfiguration) {
  start();
  const std::string before = managedText();
  RawResponse a = reviewAndApply(json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW"}})}));
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string trialRev = json::parse(a.body)["revision"];
  // The cancel is sent with the new token, the one the temporary configuration accepts. The read
  // after it uses the old token and succeeds only if the previous configuration is back.
  RawResponse cancelled = call("POST", "/api/settings/cancel", "NEW", json{{"revision", trialRev}}.dump());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.body, "{\"confirmed\":false,\"cancelled\":true}\n");
  EXPECT_EQ(call("GET", "/api/settings").status, 200);
  EXPECT_EQ(managedText(), before);
}

TEST_F(SettingsTest, ExpiryRestoresThePreviousConfiguration) {
  start(std::chrono::milliseconds(400));
  const std::string before = managedText();
  // Left alone, the window passes and the previous configuration returns.
  RawResponse a = reviewAndApply(json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW"}})}));
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string expiring = json::parse(a.body)["revision"];
  // The old token is refused during the trial, so the first 200 for it marks the end of the
  // rollback. Polling every 25 ms avoids guessing how long the rollback takes after the 400 ms
  // window.
  ASSERT_TRUE(vesko::testing::Eventually([&] { return call("GET", "/api/settings").status == 200; },
                                         vesko::testing::kEventTimeout, std::chrono::milliseconds(25)));
  RawResponse late = call("POST", "/api/settings/confirm", "NEW", json{{"revision", expiring}}.dump());
  EXPECT_EQ(late.status, 403);  // NEW is no longer a token of the running configuration
  // With a valid token the request gets past authentication and reaches the check of the revision,
  // which no longer belongs to any trial.
  late = call("POST", "/api/settings/confirm", "the-token", json{{"revision", expiring}}.dump());
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, R"({"code":"confirmation_failed","error":"no matching pending configuration"})"
                       "\n");
  EXPECT_EQ(managedText(), before);
}

TEST_F(SettingsTest, NoAuthenticationAfterTheChangeNeedsTheConfirmationToken) {
  start();
  // Clearing the token leaves the server open to callers without credentials, so being let in
  // proves nothing. The caller who started the change gets a confirmation token in the apply
  // answer instead.
  RawResponse a = reviewAndApply(json::array({set("app.access_token", json{{"action", "clear"}})}));
  ASSERT_EQ(a.status, 202) << a.body;
  json trial = json::parse(a.body);
  ASSERT_TRUE(trial.contains("confirmation_token")) << a.body;
  const std::string trialRev = trial["revision"];
  json shown = settings("");
  EXPECT_EQ(shown["pending_access"]["revision"], trialRev);
  // Others can see that a change is pending, but not the token; otherwise anyone who reads the
  // settings could confirm the change in place of the one who started it.
  EXPECT_FALSE(shown["pending_access"].contains("confirmation_token"));
  RawResponse without = call("POST", "/api/settings/confirm", "", json{{"revision", trialRev}}.dump());
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(json::parse(without.body).value("error", ""), "the initiating operation's confirmation token is required");
  RawResponse with = call("POST", "/api/settings/confirm", "",
                          json{{"revision", trialRev}, {"confirmation_token", trial["confirmation_token"]}}.dump());
  EXPECT_EQ(with.status, 200) << with.body;
}

// The value of the last "marvik" cookie an answer sets, or empty.
std::string settingsCookie(const RawResponse& r) {
  // Keeps the name and value and drops the attributes: "marvik=abc; Path=/" becomes "marvik=abc".
  // If several such cookies are set the last one wins, as it would in a browser for the same name
  // and path.
  std::string out;
  for (std::string_view v : r.headers.Values("Set-Cookie")) {
    if (v.starts_with("marvik=")) out = std::string(v.substr(0, v.find(';')));
  }
  return out;
}

// The answer to a confirmation that arrives by the old path, host or listener. The final newline
// stands in an ordinary literal because a raw one would keep the backslash and the n as two
// characters.
constexpr std::string_view kSettingsDestinationRequired =
    R"({"code":"destination_required","error":"Reconnect through the temporary configuration's destination before )"
    R"(confirming access."})"
    "\n";

TEST_F(SettingsTest, BaseURLChangeIsConfirmedOnlyAtTheNewDestination) {
  start();
  // Host and port stay the same and only the path grows, so both destinations share one listener
  // and the base path alone tells them apart.
  const std::string newBase = "http://" + address_ + "/new";
  RawResponse a = reviewAndApply(json::array({set("server.base_url", newBase)}));
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string body = json{{"revision", json::parse(a.body)["revision"]}}.dump();
  // The confirmation sent to the old base path reaches the check and is
  // refused there; nothing else of the old base path is served.
  RawResponse oldPath = call("POST", "/api/settings/confirm", "the-token", body);
  EXPECT_EQ(oldPath.status, 403);
  EXPECT_EQ(oldPath.body, kSettingsDestinationRequired);
  // The full chain ran: without the token the caller is not let in.
  EXPECT_EQ(call("POST", "/api/settings/confirm", "", body).status, 403);
  EXPECT_EQ(call("GET", "/api/settings").status, 404);
  EXPECT_EQ(call("POST", "/api/settings/cancel", "the-token", body).status, 404);
  EXPECT_EQ(call("GET", "/api/settings/confirm", "the-token").status, 404);
  // A query string does not change which path is asked for, so this request gets the same refusal
  // as the plain one and not a 404.
  EXPECT_EQ(call("POST", "/api/settings/confirm?via=old", "the-token", body).status, 403);
  // A server on loopback answers no other host name at all.
  RawResponse otherHost = call("POST", "/new/api/settings/confirm", "the-token", body, "example.com");
  // The path and token are right here; the unknown host name alone is enough for the 421.
  EXPECT_EQ(otherHost.status, 421);
  EXPECT_EQ(otherHost.body, "misdirected request\n");
  RawResponse ok = call("POST", "/new/api/settings/confirm", "the-token", body);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Confirmed: the old base path is gone altogether.
  EXPECT_EQ(call("POST", "/api/settings/confirm", "the-token", body).status, 404);
  EXPECT_EQ(call("GET", "/new/api/settings").status, 200);
}

TEST_F(SettingsTest, AddressChangeIsConfirmedOnlyThroughTheNewListener) {
  // The listen address is web managed here, so the editor may move it.
  ASSERT_TRUE(WriteFileAtomic(env_.root() / "config.yml",
                              "app:\n  directory: " + data_.string() +
                                  "\n  log_level: error\nindexer:\n  detect_languages: false\n"));
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.web.yml", "app:\n    access_token: the-token\nserver:\n    address: \"" +
                                                            address_ + "\"\n    base_url: http://" + address_ +
                                                            "\n"));
  ASSERT_TRUE(config::Load((env_.root() / "config.yml").string(), {}, cfg_));
  start();
  // A second free port, different from the one the server holds at this moment, since that one is
  // still bound.
  const std::string moved = settingsFreeAddress();
  // A connection the old listener accepted, its request begun before the
  // change and finished after it, with the new host and path.
  auto early = RawConn::Dial(address_);
  ASSERT_TRUE(early);
  // Only the request line is sent, which keeps the request open on the old connection. The rest
  // has to wait anyway, because the body needs the trial's revision, known only after the apply.
  ASSERT_TRUE(early->Send("POST /api/settings/confirm HTTP/1.1\r\n"));

  RawResponse a =
      reviewAndApply(json::array({set("server.address", moved), set("server.base_url", "http://" + moved)}));
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(rt_->listenAddress(), moved);
  const std::string body = json{{"revision", json::parse(a.body)["revision"]}}.dump();
  // Host, path, token and revision all fit the new destination, so the one thing left to refuse is
  // the listener through which the connection came in. A check of the Host header alone would let
  // this request through.
  ASSERT_TRUE(early->Send("Host: " + moved +
                          "\r\nOrigin: vesko://\r\nX-Access-Token: the-token\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  auto refused = early->Read();
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, kSettingsDestinationRequired);

  // call() dials the runtime's present address, so this request arrives through the new listener,
  // and the Host is given explicitly because the default is still the old address.
  RawResponse ok = call("POST", "/api/settings/confirm", "the-token", body, moved);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(managedText().find(moved), std::string::npos) << managedText();
  EXPECT_EQ(call("GET", "/api/settings", "the-token", {}, moved).status, 200);
}

TEST_F(SettingsTest, HostChangeIsConfirmedOnlyAtTheNewHost) {
  start();
  const std::string port = address_.substr(address_.rfind(':') + 1);
  RawResponse a = reviewAndApply(json::array({set("server.base_url", "http://localhost:" + port)}));
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string body = json{{"revision", json::parse(a.body)["revision"]}}.dump();
  RawResponse old = call("POST", "/api/settings/confirm", "the-token", body);
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(old.body, kSettingsDestinationRequired);
  RawResponse ok = call("POST", "/api/settings/confirm", "the-token", body, "localhost:" + port);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(SettingsTest, FailedCommitsRestoreThePreviousConfiguration) {
  // Only the final replacement of the settings file fails. Staging still works, so the failure
  // comes at the latest point, when the new generation already exists and has to be undone.
  stagedWrite_ = [](config::ManagedWrite& w) {
    w.set_replace_file([](const std::string&, const std::string&) -> Status { return Fail("injected failure"); });
  };
  start();
  const std::string before = managedText();
  const std::string rev = revision();
  RawResponse saved =
      call("POST", "/api/settings/apply", "the-token", draft(rev, json::array({set("app.title", "Lost")})));
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.body, R"({"code":"persistence_failed","error":"cannot save managed configuration; previous )"
                        R"(configuration restored"})"
                        "\n");
  EXPECT_EQ(managedText(), before);
  // The restored configuration has the same content as before but runs as a new generation, so a
  // draft made against the old revision would be stale.
  EXPECT_NE(revision(), rev) << "a restored generation";

  RawResponse a = reviewAndApply(json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW"}})}));
  // An access change still reaches its trial with the failing hook in place, because the file is
  // not replaced until the confirmation. That is where the injected failure shows.
  ASSERT_EQ(a.status, 202) << a.body;
  RawResponse c =
      call("POST", "/api/settings/confirm", "NEW", json{{"revision", json::parse(a.body)["revision"]}}.dump());
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, R"({"code":"persistence_failed","error":"cannot commit managed configuration; previous )"
                    R"(configuration restored"})"
                    "\n");
  EXPECT_EQ(call("GET", "/api/settings").status, 200);
  EXPECT_EQ(managedText(), before);
}

TEST_F(SettingsTest, AFailedRollbackStopsTheServer) {
  start();
  RawResponse a = reviewAndApply(json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW"}})}));
  ASSERT_EQ(a.status, 202) << a.body;
  // The previous configuration's database can no longer be opened.
  const fs::path db = data_ / "db.sqlite3";
  ASSERT_TRUE(fs::exists(db));
  fs::remove(db);
  // Text that is not a SQLite database takes the place of the file, so the rollback fails when it
  // tries to open the previous configuration's database.
  ASSERT_TRUE(WriteFileAtomic(db, std::string(8192, 'x')));
  RawResponse c =
      call("POST", "/api/settings/cancel", "NEW", json{{"revision", json::parse(a.body)["revision"]}}.dump());
  EXPECT_EQ(c.status, 503);
  EXPECT_EQ(c.body, R"({"code":"recovery_failed","error":"cannot restore confirmed configuration; restart the server"})"
                    "\n");
  // The test does not cancel anything: with neither the new nor the previous configuration usable,
  // the server has to end by itself.
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // get() leaves the future invalid, which tells TearDown that there is no server left to cancel
  // and wait for.
  Status st = result_.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "webserver failed: cannot restore confirmed configuration; restart the server");
}

TEST_F(SettingsTest, LeavingOAuthOnlyNeedsAFreshPasswordLogin) {
  ASSERT_TRUE(WriteFileAtomic(env_.root() / "config.yml", "app:\n  directory: " + data_.string() +
                                                              "\n  user_handling: true\n  log_level: error\n"
                                                              "server:\n  address: \"" +
                                                              address_ + "\"\nindexer:\n  detect_languages: false\n"));
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.web.yml",
                              "server:\n    base_url: http://" + address_ +
                                  "\n    oauth_only: true\n    oauth:\n        github:\n"
                                  "            client_id: the-client\n            client_secret: the-secret\n"));
  auto loaded = config::Load((env_.root() / "config.yml").string(), {}, cfg_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  start();
  // Users can be created only after start(), which initializes the database.
  auto admin = model::CreateUser("admin", "a-password-1", true);
  ASSERT_TRUE(admin) << admin.error().text();
  const std::string token = admin->token;

  // Users are handled here and no shared token is configured, so the administrator's own token
  // authenticates the requests.
  RawResponse a = reviewAndApply(json::array({set("server.oauth_only", false)}), token);
  ASSERT_EQ(a.status, 202) << a.body;
  json trial = json::parse(a.body);
  EXPECT_EQ(trial["authentication"], "password");
  const std::string body = json{{"revision", trial["revision"]}}.dump();
  // The token is valid, and the very one that started the change, but it existed before the trial.
  // It does not show that a password login works once the OAuth-only mode is off.
  RawResponse stale = call("POST", "/api/settings/confirm", token, body);
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(json::parse(stale.body, nullptr, false).value("code", ""), "fresh_authentication_required") << stale.body;

  // The login runs under the temporary configuration, which accepts passwords again. That is
  // exactly what the confirmation is meant to prove.
  RawResponse login = call("POST", "/api/login", "", R"({"username":"admin","password":"a-password-1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie(login.headers.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("marvik=")) << cookie;
  // No access token is sent, so the session from the password login is the only proof this request
  // carries.
  RawResponse fresh = call("POST", "/api/settings/confirm", "", body, {}, {"Cookie: " + cookie});
  EXPECT_EQ(fresh.status, 200) << fresh.body;
}

TEST_F(SettingsTest, OAuthProviderChangeNeedsALoginThroughThatProvider) {
  ASSERT_TRUE(WriteFileAtomic(env_.root() / "config.yml", "app:\n  directory: " + data_.string() +
                                                              "\n  user_handling: true\n  log_level: error\n"
                                                              "server:\n  address: \"" +
                                                              address_ + "\"\nindexer:\n  detect_languages: false\n"));
  // GitHub's endpoints are played by a stand-in on loopback; the trial
  // moves the provider to the client the stand-in knows.
  oauth::testing::FakeIdentityProvider provider;
  oauth::SetServicesForTesting(provider.Services());
  // The endpoints are global to the process. Resetting them in a destructor also covers a test
  // that returns early from a failed ASSERT, which would otherwise leave later tests pointing at a
  // provider that is gone.
  struct ServicesReset {
    ~ServicesReset() { oauth::SetServicesForTesting(oauth::ServiceEndpoints{}); }
  } servicesReset;
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.web.yml",
                              "server:\n    base_url: http://" + address_ +
                                  "\n    oauth:\n        github:\n"
                                  "            client_id: the-client\n            client_secret: " +
                                  std::string(provider.kClientSecret) + "\n"));
  auto loaded = config::Load((env_.root() / "config.yml").string(), {}, cfg_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  start();
  auto admin = model::CreateUser("admin", "a-password-1", true);
  ASSERT_TRUE(admin) << admin.error().text();
  const std::string token = admin->token;
  // The administrator's GitHub identity.
  ASSERT_TRUE(model::CreateOAuthUser("octo", "github:31337"));
  // The login below arrives as the identity "github:31337", built from the id 31337 in the claims.
  // That account must be an administrator, or the login would succeed without giving the right to
  // confirm.
  ASSERT_TRUE(model::SyncOAuthAdmin("github:31337", true));
  provider.SetClaims({{"id", 31337}, {"login", "octo"}, {"email", "octo@example.test"}});
  // Logs in by password and returns a complete Cookie header line, ready to be passed as an extra
  // header.
  const auto login = [&]() -> std::string {
    RawResponse r = call("POST", "/api/login", "", R"({"username":"admin","password":"a-password-1"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie(r.headers.Get("Set-Cookie"));
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  };
  // Taken before the change is applied, so this session is older than the trial; `fresh` below
  // comes from the same login made after the trial began.
  const std::string older = login();
  const std::string before = managedText();

  RawResponse a =
      reviewAndApply(json::array({set("server.oauth.github.client_id", std::string(provider.kClientID))}), token);
  ASSERT_EQ(a.status, 202) << a.body;
  const json trial = json::parse(a.body);
  EXPECT_EQ(trial["authentication"], "oauth");
  EXPECT_EQ(trial["oauth_provider"], "github");
  const std::string body = json{{"revision", trial["revision"]}}.dump();
  // A session from before the trial, the token alone, and a fresh login by
  // password all fall short of a login through the changed provider.
  const std::string fresh = login();
  struct Case {
    std::string name, token, cookie;
  };
  // Each case lacks something different: the first session is too old, the token is no login at
  // all, and the last login is recent enough but did not go through the changed provider.
  const std::vector<Case> cases = {
      {"older session", "", older}, {"token", token, ""}, {"fresh password login", "", fresh}};
  for (const auto& c : cases) {
    RawResponse r = call("POST", "/api/settings/confirm", c.token, body, {},
                         c.cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cookie});
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, R"({"code":"fresh_authentication_required","error":"Sign in again using the temporary )"
                      R"(configuration before confirming access."})"
                      "\n")
        << c.name;
  }
  EXPECT_EQ(managedText(), before);

  // A login through the changed provider after the trial began confirms.
  RawResponse begun = call("GET", "/api/oauth?provider=github", "");
  ASSERT_EQ(begun.status, 302) << begun.body;
  // The session that began the login has to be presented again at the callback, so its cookie is
  // kept across the visit to the provider.
  std::string cookie = settingsCookie(begun);
  const std::string authorize(begun.headers.Get("Location"));
  const std::string providerRoot = provider.URL("/");
  ASSERT_TRUE(authorize.starts_with(providerRoot)) << authorize;
  auto approved = platform::httpd::testing::Do(
      providerRoot.substr(7, providerRoot.size() - 8), "GET", authorize.substr(providerRoot.size() - 1));
  ASSERT_TRUE(approved && approved->status == 302) << authorize;
  const std::string callback(approved->headers.Get("Location"));
  const std::string base = "http://" + address_;
  ASSERT_TRUE(callback.starts_with(base)) << callback;
  // Follows the provider's redirect back to the server with the base URL cut off, which leaves the
  // path and query for call().
  RawResponse back = call("GET", callback.substr(base.size()), "", {}, {}, {"Cookie: " + cookie});
  ASSERT_EQ(back.status, 302) << back.body << provider.LastTokenRefusal();
  // The callback may replace the session cookie. If it sets none, the one from the start of the
  // login stays in use.
  if (std::string next = settingsCookie(back); !next.empty()) cookie = next;
  RawResponse confirmed = call("POST", "/api/settings/confirm", "", body, {}, {"Cookie: " + cookie});
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_NE(managedText().find(std::string(provider.kClientID)), std::string::npos) << managedText();
}

// Stopping the runtime during a trial ends the confirmation window's timer
// at once and commits nothing.
TEST_F(SettingsTest, StoppingDuringATrialDiscardsIt) {
  // With a window of an hour, the server can stop within the 30 seconds allowed below only if the
  // shutdown ends the timer instead of waiting for it.
  start(std::chrono::hours(1));
  const std::string before = managedText();
  RawResponse a = reviewAndApply(json::array({set("app.access_token", json{{"action", "replace"}, {"value", "NEW"}})}));
  ASSERT_EQ(a.status, 202) << a.body;
  ctx_.Cancel();
  ASSERT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Status st = result_.get();
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(managedText(), before);
  // Staged writes live beside the settings file under names starting with ".config.web-". None may
  // remain, since closing the trial also discards its staged write.
  for (const auto& entry : fs::directory_iterator(data_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.web-")) << entry.path();
  }
}

TEST_F(SettingsTest, ReviewsAreLimitedPerGeneration) {
  // Without authentication each review belongs to its own browser session.
  ASSERT_TRUE(WriteFileAtomic(data_ / "config.web.yml", "server:\n    base_url: http://" + address_ + "\n"));
  ASSERT_TRUE(config::Load((env_.root() / "config.yml").string(), {}, cfg_));
  start();
  const std::string rev = revision();
  const std::string body = draft(rev, json::array({set("app.debug_sql", true)}));
  // No request sends a cookie, so each of the 128 reviews comes from a new session. The next one
  // is refused with 429, which shows that the limit counts reviews across sessions and not for
  // each one.
  for (int i = 0; i < 128; ++i) {
    RawResponse r = call("POST", "/api/settings/validate", "", body);
    ASSERT_EQ(r.status, 200) << i << r.body;
  }
  RawResponse limited = call("POST", "/api/settings/validate", "", body);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body, nullptr, false).value("code", ""), "review_limit") << limited.body;
}

// The real program: stopping it during a trial leaves config.web.yml as it
// was, and the next start runs the previous configuration.
TEST(SettingsProgram, TerminationDuringATrialCommitsNothing) {
  vesko::testing::TempDir dir;
  const std::string bin = std::string(VESKO_BINARY_DIR) + "/vesko";
  const fs::path data = dir / "data";
  const std::string address = settingsFreeAddress();
  const fs::path config_file = dir / "config.yml";
  ASSERT_TRUE(WriteFileAtomic(config_file,
                              "app:\n  directory: " + data.string() + "\nserver:\n  address: \"" + address + "\"\n"));
  ASSERT_TRUE(fs::create_directories(data) || fs::exists(data));
  ASSERT_TRUE(WriteFileAtomic(data / "config.web.yml",
                              "app:\n    access_token: the-token\n    title: Before\nserver:\n"
                              "    base_url: http://" +
                                  address + "\n"));
  // Starts the program and returns its process id; the caller has to stop it and collect it with
  // waitpid.
  const auto run = [&]() -> pid_t {
    // posix_spawn takes arrays of mutable character pointers that end in a null pointer. The
    // strings are all in place before their addresses are taken, because a growing vector would
    // move them and leave the pointers dangling.
    std::vector<std::string> args = {bin, "listen", "--config", config_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets just these variables and not the environment of the test process, so settings
    // made there cannot influence the program.
    std::vector<std::string> env_text = {"HOME=" + dir.path().string(), "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn reports a failure through its return value and not through errno, so the check
    // is against 0.
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  // Returns a Result instead of checking by itself, because a refused connection is expected while
  // the program is still starting.
  const auto request = [&](std::string_view method, std::string_view target, std::string_view token,
                           std::string_view body = {}) -> Result<RawResponse> {
    VESKO_ASSIGN_OR_RETURN(RawConn conn, RawConn::Dial(address));
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + address +
                      "\r\nOrigin: vesko://\r\nConnection: close\r\nX-Access-Token: " + std::string(token) + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + std::string(body);
    VESKO_RETURN_IF_ERROR(conn.Send(req));
    return conn.Read();
  };
  const auto waitUp = [&] {
    // Up to 300 attempts with a pause of 100 ms give the program about 30 seconds to come up.
    // Refused connections and other statuses simply lead to the next attempt.
    for (int i = 0; i < 300; ++i) {
      if (auto r = request("GET", "/health", ""); r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const std::string before = ReadFile(data / "config.web.yml").value();

  pid_t pid = run();
  ASSERT_TRUE(waitUp());
  auto s = request("GET", "/api/settings", "the-token");
  ASSERT_TRUE(s && s->status == 200);
  const std::string rev = json::parse(s->body)["revision"];
  const json edits = json::array({json{
      {"path", "app.access_token"}, {"action", "set"}, {"value", json{{"action", "replace"}, {"value", "NEW"}}}}});
  auto v = request("POST", "/api/settings/validate", "the-token", json{{"revision", rev}, {"edits", edits}}.dump());
  ASSERT_TRUE(v && v->status == 200) << (v ? v->body : v.error().text());
  const std::string ack = json::parse(v->body)["review"]["acknowledgment"];
  auto a = request("POST", "/api/settings/apply", "the-token",
                   json{{"revision", rev}, {"edits", edits}, {"acknowledgment", ack}}.dump());
  ASSERT_TRUE(a && a->status == 202) << (a ? a->body : a.error().text());
  // The new token being accepted proves that the trial is running, so the signal below arrives in
  // the middle of it.
  ASSERT_EQ(request("GET", "/api/settings", "NEW")->status, 200);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  // Waiting for the process to end comes before looking at the files, so that everything its
  // shutdown does to them is finished.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ReadFile(data / "config.web.yml").value(), before);
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.web-")) << entry.path();
  }

  pid = run();
  ASSERT_TRUE(waitUp());
  EXPECT_EQ(request("GET", "/api/settings", "the-token")->status, 200);
  // The second start reads its configuration from disk. If the trial had reached the file in any
  // way, NEW would be accepted here and the old token refused.
  EXPECT_EQ(request("GET", "/api/settings", "NEW")->status, 403);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace vesko::server::runtime
