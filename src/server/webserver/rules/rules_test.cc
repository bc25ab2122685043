// The rules, preview and alias endpoints through the real request pipeline
// on 127.0.0.1, on SQLite and on PostgreSQL.
#include "server/webserver/rules/rules.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/model/user_rules.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::RawConn;
using platform::httpd::testing::RawResponse;
using nlohmann::json;

// Percent-encodes each byte outside letters, digits, "-", "_" and ".", so a space becomes %20 and
// "+" becomes %2B. Patterns are full of "+", "&" and "=", which a form decoder would otherwise
// read as a space or as separators: "x\n  y" travels as "x%0A%20%20y".
std::string rulesFormEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // The unsigned cast keeps u >> 4 within 0..15 for bytes of 0x80 and above; a negative char
    // would index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Keeps the pairs in the order given. An empty list gives an empty body, which the rules endpoint
// takes as a form without any group.
std::string rulesForm(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += rulesFormEncode(k) + "=" + rulesFormEncode(v);
  }
  return out;
}

// A generation of the rules and search handlers on 127.0.0.1.
class RulesServer {
 public:
  // The table has to be filled before registerEndpoints reads it. Port 0 lets the system pick a
  // free port, so the address must be read back from the listener, and that has to happen before
  // the listener is moved into the serving thread.
  RulesServer(const config::Config& cfg, indexer::Indexer* idx) {
    std::vector<Endpoint> table = NewEndpointTable();
    InstallRulesEndpoints(table);
    InstallSearchEndpoints(table);
    gen_ = registerEndpoints(cfg, idx, {}, table);
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    // The lambda is mutable because it moves the captured listener into Serve. It also captures
    // `this`, so a RulesServer has to stay where it was built until serving_ has finished.
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  // Close comes first because it ends Serve; waiting first would block for good. Once wait
  // returns, the thread no longer uses server_ or gen_, and the members can be destroyed.
  ~RulesServer() {
    server_->Close();
    serving_.wait();
  }
  RawResponse Do(std::string_view method, std::string_view target, std::string_view content_type = {},
                 std::string_view body = {}, std::string_view token = {}) {
    std::vector<std::string> headers = {"Origin: vesko://"};
    if (!content_type.empty()) headers.push_back("Content-Type: " + std::string(content_type));
    if (!token.empty()) headers.push_back("X-Access-Token: " + std::string(token));
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A transport error is recorded as a test failure above, and the caller then gets a default
    // response instead of dereferencing an error, so the test goes on to its next check.
    return r ? *r : RawResponse{};
  }
  RawResponse PostForm(std::string_view target, const std::vector<std::pair<std::string, std::string>>& values,
                       std::string_view token = {}) {
    return Do("POST", target, "application/x-www-form-urlencoded", rulesForm(values), token);
  }
  // Parses with exceptions turned off: a body that is not JSON becomes a discarded value, and the
  // caller's comparison fails instead of the test being torn down by a throw.
  json Rules(std::string_view token = {}) {
    RawResponse r = Do("GET", "/api/rules", {}, {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  RawResponse Preview(std::string_view body) { return Do("POST", "/api/rules/preview", "application/json", body); }
  const std::string& address() const { return address_; }

 private:
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

// A minimal client side of a search WebSocket: the handshake, masked text
// frames out, plain frames in.
class RulesSearchSocket {
 public:
  // Returns none unless the server switches protocols with a 101. On success the connection stands
  // exactly at the first frame, ready for Send and Receive.
  static std::optional<RulesSearchSocket> Open(const std::string& address) {
    auto conn = RawConn::Dial(address);
    if (!conn) return std::nullopt;
    RulesSearchSocket s(std::move(*conn));
    if (!s.conn_.Send("GET /search HTTP/1.1\r\nHost: " + address +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: vesko://\r\n\r\n")) {
      return std::nullopt;
    }
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      // Reading single bytes up to the blank line makes sure that nothing behind the header is
      // consumed; a frame sent right after the handshake stays in the connection for Receive.
      auto b = s.conn_.ReadBytes(1);
      if (!b || b->empty()) return std::nullopt;
      head += *b;
    }
    if (!head.starts_with("HTTP/1.1 101")) return std::nullopt;
    return s;
  }
  // Builds one final text frame. Lengths below 126 sit in the second byte beside the mask bit;
  // longer ones put 126 there and add two bytes, high byte first. A text of 13 bytes gives 0x8D,
  // one of 300 bytes gives 0xFE 0x01 0x2C. The text may hold at most 65535 bytes, as the 8-byte
  // length form is not written.
  bool Send(std::string_view text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    // The protocol requires a client to mask its payload with a key sent in the frame. Any key
    // will do here, since the server applies the same XOR to undo it; a fixed one keeps the frames
    // repeatable.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return conn_.Send(frame).has_value();
  }
  // Takes one frame and returns its payload, or none when the connection ends early. The first
  // byte, with the opcode and the final bit, is not examined, so a caller must expect a whole
  // message in a single frame.
  std::optional<std::string> Receive() {
    auto head = conn_.ReadBytes(2);
    if (!head || head->size() != 2) return std::nullopt;
    // Drops the mask bit and leaves the 7-bit length. 126 and 127 are not lengths but announce 2
    // or 8 further bytes, which are joined high byte first: 0x01 0x2C becomes 300.
    std::uint64_t len = static_cast<unsigned char>((*head)[1]) & 0x7f;
    if (len >= 126) {
      auto ext = conn_.ReadBytes(len == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    auto payload = conn_.ReadBytes(len);
    if (!payload || payload->size() != len) return std::nullopt;
    return *payload;
  }

 private:
  explicit RulesSearchSocket(RawConn conn) : conn_(std::move(conn)) {}
  RawConn conn_;
};

// Runs each test on a store set up by StoreTest, with a data directory inside the test's own
// directory. The tests adjust cfg_ (user handling, global rules) before they hand it to a
// RulesServer.
class RulesEndpointsTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dir_ / "data").string();
    cfg_.indexer.detect_languages = false;
    cfg_.server.base_url = "http://127.0.0.1:4433";
    ASSERT_TRUE(cfg_.UpdateBaseURL(cfg_.server.base_url));
    auto st = cfg_.PrepareDataDirectory();
    ASSERT_TRUE(st) << st.error().text();
  }
  // An unreadable file yields a marker text instead of an error, so a failed check on the contents
  // shows in its message why it failed.
  std::string RulesFile() {
    auto text = ReadFile(cfg_.RulesPath());
    return text ? *text : std::string("<unreadable>");
  }

  config::Config cfg_;
};

// The full answer of GET /api/rules. All four groups and the aliases are present even when empty,
// because the handler writes a list for unset groups too. Comparing whole objects therefore also
// catches a change to a group that the request did not name.
json rulesLists(std::vector<std::string> allow, std::vector<std::string> skip, std::vector<std::string> priority,
                std::vector<std::string> versioning, json aliases = json::object()) {
  return json{{"allow", allow}, {"skip", skip}, {"priority", priority}, {"versioning", versioning},
              {"aliases", aliases}};
}

TEST_P(RulesEndpointsTest, GroupsAreCheckedThenReplacedAndSaved) {
  RulesServer s(cfg_, nullptr);
  EXPECT_EQ(s.Rules(), rulesLists({}, {}, {}, {}));

  // The skip text splits at any white space into x, y and x again, and the repeated word is
  // dropped, which leaves ["x", "y"]. Priority is not in the form and stays empty.
  RawResponse ok = s.PostForm("/api/rules", {{"allow", "^https://"}, {"skip", "x\n  y\tx"}, {"versioning", "wiki"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(s.Rules(), rulesLists({"^https://"}, {"x", "y"}, {}, {"wiki"}));
  struct stat st {};
  ASSERT_EQ(stat(cfg_.RulesPath().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: the saved rules may be read
  // and written by their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(RulesFile().find("\"wiki\""), std::string::npos) << RulesFile();

  struct Case {
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string body_prefix;
    json after;
  };
  // The cases run in order against one server, so each `after` builds on the cases before it. In
  // the second, skip is valid and compiles first, yet it must not be applied, because the handler
  // replaces groups only once all of them have passed. In the last, "a)|(b" would become valid if
  // it were wrapped in parentheses or joined with others, which is why patterns are compiled one
  // by one.
  const std::vector<Case> cases = {
      {{{"skip", "a(b"}}, 400, "skip: invalid pattern \"a(b\": ", rulesLists({"^https://"}, {"x", "y"}, {}, {"wiki"})},
      {{{"skip", "fine"}, {"priority", "ok [z"}}, 400, "priority: invalid pattern \"[z\": ",
       rulesLists({"^https://"}, {"x", "y"}, {}, {"wiki"})},
      // Only the groups present change; a present empty one is cleared.
      {{{"allow", ""}, {"priority", "(?i)docs"}}, 200, "", rulesLists({}, {"x", "y"}, {"(?i)docs"}, {"wiki"})},
      // Each pattern must stand alone: one cannot close another's group.
      {{{"skip", "a)|(b"}}, 400, "skip: invalid pattern ", rulesLists({}, {"x", "y"}, {"(?i)docs"}, {"wiki"})},
  };
  for (const Case& c : cases) {
    const std::string before = RulesFile();
    RawResponse r = s.PostForm("/api/rules", c.form);
    EXPECT_EQ(r.status, c.status) << c.form[0].second << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
    EXPECT_EQ(s.Rules(), c.after) << c.form[0].second;
    // A refused request must leave the file alone as well as the rules in memory.
    if (c.status != 200) {
      EXPECT_EQ(RulesFile(), before);
    }
  }
  // The query string does not count as a group.
  EXPECT_EQ(s.PostForm("/api/rules?skip=zzz", {}).status, 200);
  // The handler looks for groups in the posted form alone, so the request succeeds without any
  // group and skip keeps its two patterns.
  EXPECT_EQ(s.Rules()["skip"], json({"x", "y"}));
  // The path is registered for GET and POST only, so the router answers this itself and serveRules
  // is not reached.
  EXPECT_EQ(s.Do("PUT", "/api/rules").status, 405);
}

TEST_P(RulesEndpointsTest, AFailedSaveLeavesTheRulesInForce) {
  RulesServer s(cfg_, nullptr);
  ASSERT_EQ(s.PostForm("/api/rules", {{"skip", "keep"}}).status, 200);
  // The alias must exist before saving is blocked: deleting an unknown alias is answered 404
  // before any save is tried, and the delete case below would not reach the failing write.
  ASSERT_EQ(s.PostForm("/api/add_alias", {{"alias-keyword", "k"}, {"alias-value", "kept"}}).status, 200);
  const json before = s.Rules();

  // rules.json cannot be replaced while a directory stands in its place.
  std::filesystem::remove(cfg_.RulesPath());
  std::filesystem::create_directory(cfg_.RulesPath());
  // All three editing endpoints end in rulesCommit. It saves a staged copy of the configuration
  // and replaces the live rules only after that succeeds, so each failure must answer 500 and
  // leave the earlier rules readable.
  for (auto [target, form] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"/api/rules", {{"skip", "changed"}}},
           {"/api/add_alias", {{"alias-keyword", "n"}, {"alias-value", "new"}}},
           {"/api/delete_alias", {{"alias", "k"}}}}) {
    RawResponse r = s.PostForm(target, form);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_EQ(s.Rules(), before) << target;
  }
  // With the obstacle gone, the same edit goes through, which shows that the failed attempts left
  // nothing behind that blocks later saves.
  std::filesystem::remove(cfg_.RulesPath());
  EXPECT_EQ(s.PostForm("/api/rules", {{"skip", "changed"}}).status, 200);
  EXPECT_EQ(s.Rules()["skip"], json({"changed"}));
}

TEST_P(RulesEndpointsTest, UserModeKeepsEachUsersRulesInTheirAccount) {
  cfg_.app.user_handling = true;
  auto ada = model::CreateUser("ada", "correct horse battery", false);
  auto bob = model::CreateUser("bob", "correct horse battery", false);
  auto eve = model::CreateUser("eve", "correct horse battery", false);
  ASSERT_TRUE(ada && bob && eve);
  // Kept to prove that neither a user's edit nor a refused one writes to the global rules file.
  const std::string global = RulesFile();
  RulesServer s(cfg_, nullptr);

  EXPECT_EQ(s.Do("GET", "/api/rules").status, 403);
  ASSERT_EQ(s.PostForm("/api/rules", {{"skip", "ada-only"}}, ada->token).status, 200);
  ASSERT_EQ(s.PostForm("/api/add_alias", {{"alias-keyword", "ep"}, {"alias-value", "espresso"}}, ada->token).status,
            200);
  EXPECT_EQ(s.Rules(ada->token), rulesLists({}, {"ada-only"}, {}, {}, {{"ep", "espresso"}}));
  EXPECT_EQ(s.Rules(bob->token), rulesLists({}, {}, {}, {}));
  EXPECT_EQ(RulesFile(), global);
  auto stored = model::GetUserRules(ada->common.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Skip->ReStrs, std::vector<std::string>{"ada-only"});

  // Stored rules that no longer parse may not be edited (nor the global
  // rules in their place).
  Exec("UPDATE users SET rules_json = ? WHERE id = ?", {std::string("{\"skip\":[\"a(b\"]}"), eve->common.id});
  // rulesForChange gives up when the stored rules cannot be read and answers 500. Starting from
  // the global or from empty rules instead would overwrite what the account holds.
  RawResponse refused = s.PostForm("/api/rules", {{"skip", "eve"}}, eve->token);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(s.PostForm("/api/add_alias", {{"alias-keyword", "e"}, {"alias-value", "eve"}}, eve->token).status, 500);
  EXPECT_EQ(RulesFile(), global);
  // Only editing is refused; reading still answers 200, here with empty lists.
  EXPECT_EQ(s.Rules(eve->token), rulesLists({}, {}, {}, {}));

  // A failing account write leaves the caller's rules as they were.
  if (pg()) {
    // PostgreSQL triggers call a function, so one is created first, while SQLite takes the
    // statement inside the trigger. Both fire only for updates of rules_json, so other writes to
    // the users table still work.
    Exec("CREATE FUNCTION rules_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected'; END $$ "
         "LANGUAGE plpgsql");
    Exec("CREATE TRIGGER rules_refuse BEFORE UPDATE OF rules_json ON users FOR EACH ROW EXECUTE FUNCTION "
         "rules_refuse()");
  } else {
    Exec("CREATE TRIGGER rules_refuse BEFORE UPDATE OF rules_json ON users BEGIN SELECT RAISE(ABORT, 'injected'); "
         "END");
  }
  EXPECT_EQ(s.PostForm("/api/rules", {{"skip", "other"}}, ada->token).status, 500);
  // The alias "ep" exists, so the request gets past the 404 check and fails at the account write.
  EXPECT_EQ(s.PostForm("/api/delete_alias", {{"alias", "ep"}}, ada->token).status, 500);
  EXPECT_EQ(s.Rules(ada->token), rulesLists({}, {"ada-only"}, {}, {}, {{"ep", "espresso"}}));
}

// A user's account keeps only the lists the user changed; the global lists
// stay in force for the rest, including later changes of them.
TEST_P(RulesEndpointsTest, UserModeLayersTheUsersListsOverTheGlobalOnes) {
  cfg_.app.user_handling = true;
  // Global rules have to be in cfg_ before the server starts. Allow and Priority are left without
  // patterns so that the answers show which lists come from where.
  config::Rules global;
  global.Versioning = config::Rule({"wiki"});
  global.Skip = config::Rule({"ads"});
  global.aliases = config::Aliases{{"w", "wiki"}};
  global.Complete();
  ASSERT_TRUE(global.Compile());
  cfg_.rules = global;
  auto ada = model::CreateUser("ada", "correct horse battery", false);
  ASSERT_TRUE(ada);
  RulesServer s(cfg_, nullptr);
  EXPECT_EQ(s.Rules(ada->token), rulesLists({}, {"ads"}, {}, {"wiki"}, {{"w", "wiki"}}));
  ASSERT_EQ(s.PostForm("/api/rules", {{"skip", "ada-only"}}, ada->token).status, 200);
  EXPECT_EQ(s.Rules(ada->token), rulesLists({}, {"ada-only"}, {}, {"wiki"}, {{"w", "wiki"}}));
  auto stored = model::GetUserRulesJSON(ada->common.id);
  ASSERT_TRUE(stored);
  const json saved = json::parse(*stored);
  // In user mode rulesForChange returns the caller's own lists before it reaches rules.Complete(),
  // so only the changed list is stored. If versioning or the aliases were saved as well, later
  // changes to the global ones would no longer reach this user.
  EXPECT_EQ(saved, json({{"skip", {"ada-only"}}})) << *stored;
  // An alias change starts from the table the user sees.
  ASSERT_EQ(s.PostForm("/api/add_alias", {{"alias-keyword", "ep"}, {"alias-value", "espresso"}}, ada->token).status,
            200);
  // The first alias change copies the table in force into the account, so "w" survives beside the
  // new "ep". Without that copy the user's table would hold "ep" alone and hide the global alias.
  EXPECT_EQ(s.Rules(ada->token), rulesLists({}, {"ada-only"}, {}, {"wiki"}, {{"ep", "espresso"}, {"w", "wiki"}}));
}

TEST_P(RulesEndpointsTest, AliasesReachSearchesAndOpenSockets) {
  auto ix = indexer::Indexer::New(cfg_);
  ASSERT_TRUE(ix) << ix.error().text();
  std::unique_ptr<indexer::Indexer> idx = std::move(*ix);
  // The document contains "espresso" but not the word "ep", so a search for "ep" can find it only
  // through the alias.
  document::Document d;
  d.URL = "https://coffee.example/espresso";
  d.Title = "Espresso";
  d.Text = "pulling an espresso shot";
  d.Processed = true;
  ASSERT_TRUE(idx->AddDocument(d));
  {
    // The inner scope ends the socket and the server before the indexer is closed, since the
    // server works with a plain pointer to it.
    RulesServer s(cfg_, idx.get());
    // Opened before the alias exists and kept open throughout. The second search on it shows that
    // a running connection picks up changed rules without reconnecting.
    auto socket = RulesSearchSocket::Open(s.address());
    ASSERT_TRUE(socket);
    auto urlsOf = [](const json& results) {
      std::vector<std::string> urls;
      for (const json& doc : results["documents"]) urls.push_back(doc["url"]);
      return urls;
    };
    ASSERT_TRUE(socket->Send(R"({"text":"ep"})"));
    auto before = socket->Receive();
    ASSERT_TRUE(before);
    EXPECT_TRUE(urlsOf(json::parse(*before)).empty()) << *before;

    // An empty value changes nothing.
    EXPECT_EQ(s.PostForm("/api/add_alias", {{"alias-keyword", "ep"}, {"alias-value", ""}}).status, 200);
    EXPECT_EQ(s.Rules()["aliases"], json::object());
    RawResponse added = s.PostForm("/api/add_alias", {{"alias-keyword", "ep"}, {"alias-value", "espresso"}});
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(added.body, "");
    EXPECT_EQ(s.Rules()["aliases"], json({{"ep", "espresso"}}));

    RawResponse found = s.Do("GET", "/search?q=ep&format=json");
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(urlsOf(json::parse(found.body)), std::vector<std::string>{"https://coffee.example/espresso"});
    ASSERT_TRUE(socket->Send(R"({"text":"ep"})"));
    auto after = socket->Receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(urlsOf(json::parse(*after)), std::vector<std::string>{"https://coffee.example/espresso"});

    RawResponse unknown = s.PostForm("/api/delete_alias", {{"alias", "nope"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "alias not found\n");
    EXPECT_EQ(s.PostForm("/api/delete_alias", {{"alias", "ep"}}).status, 200);
    EXPECT_EQ(s.Rules()["aliases"], json::object());
    // Removing the last alias writes an empty table to the file; the key is not left out.
    EXPECT_NE(RulesFile().find("\"aliases\": {}"), std::string::npos) << RulesFile();
  }
  idx->Close();
}

// Supplies the stores that the tests above are run with; parameterised tests do not run without
// such an instantiation.
VESKO_STORE_TEST_SUITE(RulesEndpointsTest);

// Previews need no accounts and no database, so this is a plain fixture with just a temporary data
// directory, which lasts as long as the fixture.
class RulesPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (tmp_.path() / "data").string();
    auto st = cfg_.PrepareDataDirectory();
    ASSERT_TRUE(st) << st.error().text();
  }
  vesko::testing::TempDir tmp_;
  config::Config cfg_;
};

// The pattern expected for the host kettle.test: optional user info, the escaped host, an optional
// final dot and an optional port. The last group demands a path, query, fragment or the end, which
// is what keeps "kettle.testing" from matching.
constexpr std::string_view kKettle = R"((?i)^https?://(?:[^/?#@]*@)?kettle\.test\.?(?::[0-9]+)?(?:[/?#]|$))";

TEST_F(RulesPreviewTest, PatternsAreBuiltValidatedAndTried) {
  RulesServer s(cfg_, nullptr);
  struct Case {
    json request;
    int status;
    std::string pattern;          // 200: the exact pattern
    std::optional<bool> matches;  // 200: the test result, none for no key
    std::string error;            // 400: the body's first line (prefix)
  };
  // The three spellings of one host. The "ü" is the UTF-8 bytes C3 BC, hence %C3%BC in the last.
  // Input in upper case, in Unicode or in ASCII form must all lead to this same group.
  const std::string idn_host =
      R"((?:xn--bcher-kva\.example|bücher\.example|b%C3%BCcher\.example))";
  const std::string idn = "(?i)^https?://(?:[^/?#@]*@)?" + idn_host + R"(\.?(?::[0-9]+)?(?:[/?#]|$))";
  // The first message answers input that is no http or https URL or that carries user info. The
  // second answers a host that was read but breaks the rules for names, such as a label of 64
  // characters or one starting with "-".
  const std::string domain_msg = "enter a domain such as example.com or an HTTP page URL";
  const std::string valid_msg = "enter a valid domain such as example.com";
  const std::string url_msg = "enter a complete URL, including its scheme and host";
  const std::vector<Case> cases = {
      {{{"domain", "Kettle.Test."}}, 200, std::string(kKettle), std::nullopt, ""},
      {{{"domain", " https://kettle.test:8443/a/b?c "}, {"url", "http://user@KETTLE.test.:81/x"}}, 200,
       std::string(kKettle), true, ""},
      {{{"domain", "kettle.test"}, {"url", "https://kettle.testing/"}}, 200, std::string(kKettle), false, ""},
      {{{"domain", "kettle.test"}, {"include_subdomains", true}, {"url", "https://a.b.kettle.test/x"}}, 200,
       R"((?i)^https?://(?:[^/?#@]*@)?(?:[^./:?#@]+\.)*kettle\.test\.?(?::[0-9]+)?(?:[/?#]|$))", true, ""},
      {{{"domain", "ftp://kettle.test"}}, 400, "", std::nullopt, domain_msg},
      {{{"domain", "https://me@kettle.test"}}, 400, "", std::nullopt, domain_msg},
      {{{"domain", std::string(64, 'a') + ".test"}}, 400, "", std::nullopt, valid_msg},
      {{{"domain", std::string(63, 'a') + ".test"}}, 200,
       "(?i)^https?://(?:[^/?#@]*@)?" + std::string(63, 'a') + R"(\.test\.?(?::[0-9]+)?(?:[/?#]|$))", std::nullopt,
       ""},
      {{{"domain", "-bad.test"}}, 400, "", std::nullopt, valid_msg},
      {{{"domain", "192.168.0.1"}, {"url", "http://192.168.0.1:8080/"}}, 200,
       R"((?i)^https?://(?:[^/?#@]*@)?192\.168\.0\.1(?::[0-9]+)?(?:[/?#]|$))", true, ""},
      {{{"domain", "[::1]"}}, 200, R"((?i)^https?://(?:[^/?#@]*@)?\[::1\](?::[0-9]+)?(?:[/?#]|$))", std::nullopt,
       ""},
      {{{"domain", "BÜCHER.example"}, {"url", "https://xn--bcher-kva.example/a"}}, 200, idn, true, ""},
      {{{"domain", "bücher.example"}, {"url", "https://bücher.example/a"}}, 200, idn, true, ""},
      {{{"domain", "xn--bcher-kva.example"}, {"url", "https://b%C3%BCcher.example/a"}}, 200, idn, true, ""},
      {{{"exact_url", "https://kettle.test/p?b=1"}, {"url", "https://kettle.test/p?b=1&c=2"}}, 200,
       R"(^https://kettle\.test/p\?b=1$)", false, ""},
      {{{"exact_url", "https://kettle.test/p?b=1"}, {"url", "https://kettle.test/p?b=1"}}, 200,
       R"(^https://kettle\.test/p\?b=1$)", true, ""},
      {{{"exact_url", "https://kettle.test/a b"}}, 400, "", std::nullopt, "encode spaces in the URL as %20"},
      {{{"exact_url", "file:///x"}}, 200, "^file:///x$", std::nullopt, ""},
      {{{"exact_url", "file:x"}}, 400, "", std::nullopt, url_msg},
      {{{"exact_url", "kettle.test/p"}}, 400, "", std::nullopt, url_msg},
      {{{"pattern", "x"}, {"domain", "kettle.test"}}, 400, "", std::nullopt,
       "Provide exactly one of domain, exact_url, or pattern"},
      {json::object(), 400, "", std::nullopt, "Provide exactly one of domain, exact_url, or pattern"},
      {{{"pattern", "  "}, {"exact_url", " "}}, 400, "", std::nullopt,
       "Provide exactly one of domain, exact_url, or pattern"},
      {{{"pattern", "two words"}}, 400, "", std::nullopt, "Enter one pattern without spaces. Use \\s to match whitespace."},
      {{{"pattern", "a(b"}}, 400, "", std::nullopt, "Invalid pattern: "},
      {{{"pattern", "kettle"}, {"url", "kettle.test/x"}}, 400, "", std::nullopt,
       "Enter a complete test URL, including its scheme"},
      {{{"pattern", R"(^https://kettle\.test/\s?)"}, {"url", " https://kettle.test/x "}}, 200,
       R"(^https://kettle\.test/\s?)", true, ""},
      {{{"pattern", 5}}, 400, "", std::nullopt, "Invalid rule preview request"},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Preview(c.request.dump());
    ASSERT_EQ(r.status, c.status) << c.request.dump() << ": " << r.body;
    if (c.status != 200) {
      // Only the start is compared, because the wording of the regexp compiler follows "Invalid
      // pattern: " and the body ends in a line break.
      EXPECT_TRUE(r.body.starts_with(c.error)) << c.request.dump() << ": " << r.body;
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    json answer = json::parse(r.body);
    EXPECT_EQ(answer["pattern"], c.pattern) << c.request.dump();
    // The key "matches" must be missing, not false, when no test URL was sent.
    EXPECT_EQ(answer.contains("matches"), c.matches.has_value()) << c.request.dump();
    if (c.matches) {
      EXPECT_EQ(answer["matches"], *c.matches) << c.request.dump();
    }
  }
  EXPECT_EQ(s.Preview("not json").body, "Invalid rule preview request\n");
  // A chunked body is refused once the handler reads past 1 MiB.
  {
    auto conn = RawConn::Dial(s.address());
    ASSERT_TRUE(conn);
    // The value alone is 100 bytes over 1 MiB and the JSON around it adds 14. As a single chunk
    // its size line reads 100072 in hexadecimal.
    const std::string body = R"({"pattern":")" + std::string((1 << 20) + 100, 'a') + R"("})";
    char size[32];
    std::snprintf(size, sizeof(size), "%zx", body.size());
    ASSERT_TRUE(conn->Send("POST /api/rules/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: vesko://\r\n"
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"));
    auto big = conn->Read();
    ASSERT_TRUE(big) << big.error().text();
    // No Content-Length announces the size, so the limit shows up as a read error inside
    // rulesReadBody. The handler must tell it apart from other read errors, which get 400.
    EXPECT_EQ(big->status, 413);
    EXPECT_NE(big->body.find("request body exceeds the 1 MiB limit"), std::string::npos) << big->body;
  }
  // Nothing was saved.
  auto text = ReadFile(cfg_.RulesPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{}\n");
}

TEST(RulesHelpers, EscapingAndValidation) {
  // The "-" stays as it is, because it has a meaning only inside brackets and those are escaped
  // themselves.
  EXPECT_EQ(escapeRulePattern(R"(a.b+c*d?e(f)g|h[i]j{k}l^m$n\o-p)"), R"(a\.b\+c\*d\?e\(f\)g\|h\[i\]j\{k\}l\^m\$n\\o-p)");
  EXPECT_TRUE(validatePatterns({"a", "(?i)b", R"(\s+)"}));
  auto bad = validatePatterns({"ok", "x[", "y("});
  ASSERT_FALSE(bad);
  // Checking stops at the first bad pattern: "x[" is reported and "y(" is not reached.
  EXPECT_TRUE(bad.error().text().starts_with("invalid pattern \"x[\": ")) << bad.error().text();
}

}  // namespace
}  // namespace vesko::server::webserver
