// The history endpoints through the real request pipeline on 127.0.0.1, with
// a real index in a temporary directory, on SQLite and on PostgreSQL.
#include "server/webserver/history/history.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/httpd/testing/raw_client.h"
#include "server/indexer/indexer.h"
#include "server/model/history.h"
#include "server/model/test_support.h"
#include "server/model/user.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {
namespace {

using platform::httpd::testing::RawResponse;
using nlohmann::json;

// A generation of `table` served on an ephemeral port of 127.0.0.1.
class HistoryServer {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. The address is read
  // from the listener before serving starts, which means requests can be sent as soon as the
  // constructor returns.
  HistoryServer(const config::Config& cfg, indexer::Indexer* idx, const std::vector<Endpoint>& table) {
    gen_ = registerEndpoints(cfg, idx, {}, table);
    auto l = platform::httpd::Listener::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    address_ = (*l)->address();
    server_ = std::make_unique<platform::httpd::Server>(gen_.handler, platform::httpd::Options{});
    // The listener is moved into the task, and from there into Serve, which is why the lambda is
    // mutable. The task also holds `this`, so the object must stay where it was built.
    serving_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
  }
  ~HistoryServer() {
    // Closing first makes Serve return; waiting first would block for ever. After the wait the
    // thread no longer touches the server, and the members can be destroyed.
    server_->Close();
    serving_.wait();
  }
  // One request as a native client (no CSRF token needed).
  RawResponse Do(std::string_view method, std::string_view target, std::string_view body = {},
                 std::vector<std::string> headers = {}) {
    headers.push_back("Origin: vesko://");
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = platform::httpd::testing::Do(address_, method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    // A failed exchange is reported above and then yields an empty response, so the calling test
    // goes on to its own checks instead of reading a value that is not there.
    return r ? *r : RawResponse{};
  }
  // The status and content type are checked for each caller, so tests use this only where a 200 is
  // expected; refusals go through Do.
  json GetJSON(std::string_view target, std::vector<std::string> headers = {}) {
    RawResponse r = Do("GET", target, {}, std::move(headers));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << target;
    // Parses without exceptions: a malformed body gives a discarded value, which fails the
    // caller's checks rather than ending the program.
    return json::parse(r.body, nullptr, false);
  }

 private:
  // Declared first and so destroyed last: the server, whose handler came from this generation, is
  // gone before it.
  Generation gen_;
  std::string address_;
  std::unique_ptr<platform::httpd::Server> server_;
  std::future<Status> serving_;
};

// The search endpoints are included because one test checks that an opened result turns up in
// /search as well.
std::vector<Endpoint> historyTable() {
  std::vector<Endpoint> table = NewEndpointTable();
  InstallHistoryEndpoints(table);
  InstallSearchEndpoints(table);
  return table;
}

// Escapes everything except letters, digits, "-" and ".". Cursors need it: a raw "+" would be
// decoded as a space, and a raw "&" would end the value. ":" becomes "%3A".
std::string historyQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Through unsigned char, because a byte from 0x80 up could otherwise be negative and index
    // outside the digit table. 0xC3 gives "C3".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Truncates to whole seconds, which for times after 1970 agrees with the rounding down in the
// handlers.
std::int64_t historyUnix(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time.time_since_epoch()).count() : 0;
}

// Gives each test its own store, configuration and index. The server is built by the test itself,
// so a test can change `cfg_` or fill the index beforehand.
class HistoryEndpointsTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_ = config::CreateDefaultConfig();
    cfg_.app.directory = (dir_ / "data").string();
    cfg_.indexer.detect_languages = false;
    // Feeds take their channel link from this address, not from the port the test server really
    // listens on.
    cfg_.server.base_url = "http://127.0.0.1:4433";
    ASSERT_TRUE(cfg_.UpdateBaseURL(cfg_.server.base_url));
    auto st = cfg_.PrepareDataDirectory();
    ASSERT_TRUE(st) << st.error().text();
    auto ix = indexer::Indexer::New(cfg_);
    ASSERT_TRUE(ix) << ix.error().text();
    idx_ = std::move(*ix);
  }
  void TearDown() override {
    // The index may be missing if SetUp stopped early. It may also be closed already, since one
    // test closes it itself, so Close has to bear a second call.
    if (idx_) idx_->Close();
    StoreTest::TearDown();
  }

  // Adds one document with the same time as added and updated, so tests can place it exactly on a
  // timeline. An owner of 0 makes it shared. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
  // because a failed ASSERT in here leaves only this function.
  void Index(std::string url, std::string title, std::string text, std::int64_t updated, std::uint64_t owner = 0) {
    document::Document d;
    d.URL = std::move(url);
    d.Title = std::move(title);
    d.Text = std::move(text);
    d.UserID = owner;
    d.Added = updated;
    d.Updated = updated;
    d.Processed = true;
    auto st = idx_->AddDocument(d);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Records the opening at a fixed store time.
  void OpenedAt(std::uint64_t user, std::string query, std::string url, std::int64_t unix_seconds) {
    const TimePoint t{std::chrono::seconds(unix_seconds)};
    // UpdateHistory takes its time from the store's clock, so the clock is fixed for this one call
    // and handed back afterwards. Later openings through the server then get real times again.
    model::SetClockForTesting([t] { return t; });
    ASSERT_TRUE(model::UpdateHistory(user, query, url, "Title of " + url));
    model::SetClockForTesting(nullptr);
  }

  config::Config cfg_;
  std::unique_ptr<indexer::Indexer> idx_;
};

TEST_P(HistoryEndpointsTest, OpenedResultIsRecordedListedAndMergedIntoSearch) {
  const std::string url = "https://coffee.example/espresso";
  ASSERT_NO_FATAL_FAILURE(Index(url, "Espresso", "how to pull an espresso shot", 1715072700));
  HistoryServer s(cfg_, idx_.get(), historyTable());

  // The address is sent with a space on either side, to show that what is stored is trimmed.
  RawResponse posted = s.Do("POST", "/api/history", R"({"url":" )" + url + R"( ","title":"T","query":"espresso"})");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "");

  json page = s.GetJSON("/api/history?opened=true");
  ASSERT_EQ(page["documents"].size(), 1u) << page.dump();
  const json& doc = page["documents"][0];
  EXPECT_EQ(doc["query"], "espresso");
  EXPECT_EQ(doc["url"], url) << "the texts are trimmed";
  EXPECT_EQ(doc["title"], "T");
  // The document was indexed once, under owner 0, and the request runs as user 0.
  EXPECT_EQ(doc["add_count"], 1);
  // The opening is stamped with the current time, which is later than the document's fixed one.
  EXPECT_GT(doc["added"].get<std::int64_t>(), 1715072700);
  EXPECT_GT(page["last_id"].get<std::uint64_t>(), 0u);
  // With a single entry, the last id of the page is that entry's id.
  EXPECT_EQ(page["last_id"], doc["id"]);
  const std::string last = page["last_updated_at"];
  // RFC 3339 in UTC, with the fraction's trailing zeros dropped.
  EXPECT_EQ(last.size() > 20 ? last[10] : ' ', 'T') << last;
  EXPECT_TRUE(last.ends_with("Z")) << last;
  if (last.find('.') != std::string::npos) {
    EXPECT_NE(last[last.size() - 2], '0') << last;
    // The subtraction leaves the number of digits between the point and the "Z": in ".123Z" five
    // characters minus two give 3. Nanoseconds allow at most nine.
    EXPECT_LE(last.size() - last.find('.') - 2, 9u) << last;
  }
  // The cursor time and "added" describe the same instant, one with and one without its fraction.
  EXPECT_EQ(historyUnix(last), doc["added"].get<std::int64_t>());

  // The recorded query is searched for, and the opened address must come back in the "history"
  // part of the answer.
  json found = s.GetJSON("/search?q=espresso&format=json");
  ASSERT_TRUE(found["history"].is_array()) << found.dump();
  ASSERT_EQ(found["history"].size(), 1u) << found.dump();
  EXPECT_EQ(found["history"][0]["url"], url);

  // With opened set to anything but "true" the index is listed.
  for (std::string_view target : {"/api/history", "/api/history?opened=TRUE"}) {
    json indexed = s.GetJSON(target);
    ASSERT_TRUE(indexed.is_object()) << target << ": " << indexed.dump();
    ASSERT_EQ(indexed["documents"].size(), 1u);
    EXPECT_EQ(indexed["documents"][0]["url"], url);
    // The key a client sends back as "last" to get the following page; it must be there even when
    // everything fits on one page.
    EXPECT_FALSE(indexed["page_key"].get<std::string>().empty());
  }
}

TEST_P(HistoryEndpointsTest, OpenedHistoryPagesWithoutRepeatsOrGaps) {
  // Groups of ten openings share one store time, so the cursor must order
  // equal times by id.
  const std::int64_t base = 1700000000;
  // i / 10 spreads 250 openings over 25 seconds, ten to each. The addresses all differ, so no two
  // openings fall together into one entry.
  for (int i = 0; i < 250; ++i) {
    ASSERT_NO_FATAL_FAILURE(OpenedAt(0, "q" + std::to_string(i % 3), "https://p.example/" + std::to_string(i),
                                     base + i / 10));
  }
  HistoryServer s(cfg_, idx_.get(), historyTable());

  std::vector<std::uint64_t> seen;
  std::string target = "/api/history?opened=true";
  std::vector<std::size_t> sizes;
  std::int64_t previous_added = INT64_MAX;
  std::uint64_t previous_id = UINT64_MAX;
  // Four rounds are enough; the limit keeps a cursor that does not advance from looping for ever.
  for (int round = 0; round < 5; ++round) {
    json page = s.GetJSON(target);
    sizes.push_back(page["documents"].size());
    if (page["documents"].empty()) {
      // The page after the last one carries no cursor: id 0 and no time.
      EXPECT_EQ(page["last_id"], 0);
      EXPECT_FALSE(page.contains("last_updated_at")) << page.dump();
      break;
    }
    for (const json& d : page["documents"]) {
      const std::int64_t added = d["added"];
      const std::uint64_t id = d["id"];
      // Strictly falling by time, then by id, across page borders as well. A repeated entry would
      // break the order.
      EXPECT_TRUE(added < previous_added || (added == previous_added && id < previous_id)) << d.dump();
      previous_added = added;
      previous_id = id;
      seen.push_back(id);
    }
    // Both halves of the cursor come from the page just read. The time has to be escaped because
    // it contains colons.
    target = "/api/history?opened=true&last_id=" + std::to_string(page["last_id"].get<std::uint64_t>()) +
             "&last_updated_at=" + historyQueryEscape(page["last_updated_at"].get<std::string>());
  }
  // Two full pages, the remaining 50, then the empty page that ends the loop. The count of
  // distinct ids below shows that no entry was lost.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50, 0}));
  EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), 250u);

  // An unreadable id starts over; an unreadable time is refused.
  json first = s.GetJSON("/api/history?opened=true");
  // "abc" does not parse, the id stays 0, and the answer equals the first page.
  json again = s.GetJSON("/api/history?opened=true&last_id=abc");
  EXPECT_EQ(first, again);
  RawResponse bad = s.Do("GET", "/api/history?opened=true&last_updated_at=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid last_updated_at\n");
  EXPECT_EQ(bad.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // The range keeps [date_from, date_to) of the update times.
  json ranged = s.GetJSON("/api/history?opened=true&date_from=" + std::to_string(base + 5) +
                          "&date_to=" + std::to_string(base + 10));
  // The seconds base + 5 to base + 9 hold ten openings each, which makes 50; base + 10 is already
  // outside.
  ASSERT_EQ(ranged["documents"].size(), 50u);
  EXPECT_EQ(ranged["documents"][0]["added"], base + 9);
  EXPECT_EQ(ranged["documents"][49]["added"], base + 5);

  // The filter narrows before paging, on URL or title, ignoring case.
  json filtered = s.GetJSON("/api/history?opened=true&filter=%20P.EXAMPLE/24%20");
  // A set, because only membership matters here. "p.example/24" matches 24 itself and 240 to 249,
  // eleven in all, once the spaces are trimmed and the case ignored.
  std::set<std::string> urls;
  for (const json& d : filtered["documents"]) urls.insert(d["url"]);
  EXPECT_EQ(urls, (std::set<std::string>{"https://p.example/24", "https://p.example/240", "https://p.example/241",
                                         "https://p.example/242", "https://p.example/243", "https://p.example/244",
                                         "https://p.example/245", "https://p.example/246", "https://p.example/247",
                                         "https://p.example/248", "https://p.example/249"}));
}

TEST_P(HistoryEndpointsTest, PinDeleteAndMissingData) {
  HistoryServer s(cfg_, idx_.get(), historyTable());
  // Asks the server again on each call, so it shows the state after the latest request.
  auto listed = [&] { return s.GetJSON("/api/history?opened=true")["documents"]; };

  // The cases run in order on one store, so `entries_after` depends on the cases before it; moving
  // a row changes what the later ones must expect.
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::size_t entries_after;
  };
  const std::vector<Case> cases = {
      // Unpinning what was never recorded creates nothing.
      {R"({"url":"https://a.example/","title":"A","query":"tea","pin":false})", 200, "", 0},
      // Pinning creates the entry (a title is not needed).
      {R"({"url":"https://a.example/","title":"","query":"tea","pin":true})", 200, "", 1},
      // Texts of a delete are compared as sent.
      {R"({"url":"https://a.example/","query":" tea ","delete":true})", 200, "", 1},
      {R"({"url":"https://a.example/","title":"   ","query":"tea"})", 400, "missing data\n", 1},
      {R"({"url":" ","title":"A","query":"tea","pin":true})", 400, "missing data\n", 1},
      {R"({"url":"https://b.example/","title":"B","query":""})", 400, "missing data\n", 1},
      {R"({"url":5})", 400, "", 1},
      {R"({"url":"https://a.example/","query":"tea","delete":true})", 200, "", 0},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Do("POST", "/api/history", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // An empty answer is compared only for status 200. For a 400 it means that the wording is left
    // open, as for the number sent as "url".
    if (!c.answer.empty() || c.status == 200) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // Checked after refused requests too, to show that they changed nothing.
    EXPECT_EQ(listed().size(), c.entries_after) << c.body;
  }
  // The last case removed the entry, so this pin creates it anew.
  ASSERT_EQ(s.Do("POST", "/api/history", R"({"url":"https://a.example/","title":"A","query":"tea","pin":true})").status,
            200);
  // Read straight from the table, since the listing shows neither the pin nor the count.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM history_links WHERE pinned AND count = 1"), 1);
  RawResponse not_json = s.Do("POST", "/api/history", "{");
  // A body that is not JSON is refused while it is decoded, before the handler looks at any field.
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with("invalid JSON: ")) << not_json.body;
}

// Writes `body` to a file and runs xmllint on it.
void historyExpectWellFormed(const std::filesystem::path& dir, const std::string& body) {
  const std::filesystem::path file = dir / "feed.xml";
  {
    // The inner block closes the file before xmllint opens it; otherwise the last bytes could
    // still sit in the stream's buffer.
    std::ofstream out(file, std::ios::binary);
    out << body;
  }
  // Checks that the XML is well formed, not that it follows the rules of RSS. The program has to
  // be installed: a command that cannot be found gives a non-zero result, and the check fails.
  const std::string cmd = "xmllint --noout " + file.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << body;
}

TEST_P(HistoryEndpointsTest, FeedsOfBothHistories) {
  HistoryServer s(cfg_, idx_.get(), historyTable());
  // An empty index: null, and a feed without items.
  RawResponse empty = s.Do("GET", "/api/history");
  EXPECT_EQ(empty.status, 200);
  // The index is there but has no documents, so this null comes from the results' own JSON and not
  // from the branch for a missing index.
  EXPECT_EQ(empty.body, "null\n");
  RawResponse empty_feed = s.Do("GET", "/api/history?format=rss");
  EXPECT_EQ(empty_feed.status, 200);
  EXPECT_EQ(empty_feed.body.find("<item>"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(historyExpectWellFormed(dir_.path(), empty_feed.body));

  // 2024-05-07 09:05:00 UTC was a Tuesday.
  ASSERT_NO_FATAL_FAILURE(Index("https://tea.example/?a=1&b=<2>", "Tea & \"biscuits\" <3", "tea", 1715072700));
  // No title: the feed has to show the address in its place. It is 100 seconds older than the
  // other document.
  ASSERT_NO_FATAL_FAILURE(Index("https://untitled.example/", "", "nothing", 1715072600));
  // Pinned without a title, which gives the opened feed an untitled entry of its own.
  ASSERT_TRUE(model::SetHistoryPinned(0, "tea", "https://tea.example/opened", "", true));
  ASSERT_TRUE(model::UpdateHistory(0, "tea", "https://tea.example/second", "Second & last"));

  struct Case {
    std::string target;
    std::string channel;
    // Fragments that must occur somewhere in the feed; their order is not checked.
    std::vector<std::string> present;
  };
  const std::vector<Case> cases = {
      {"/api/history?format=rss", "Vesko - indexed pages",
       {"<item><title>Tea &amp; &#34;biscuits&#34; &lt;3</title><link>https://tea.example/?a=1&amp;b=&lt;2&gt;</link>"
        "<guid isPermaLink=\"true\">https://tea.example/?a=1&amp;b=&lt;2&gt;</guid>"
        "<pubDate>Tue, 07 May 2024 09:05:00 +0000</pubDate></item>",
        "<item><title>https://untitled.example/</title>"}},
      {"/api/history?opened=true&format=rss", "Vesko - visited pages",
       {"<item><title>https://tea.example/opened</title><link>https://tea.example/opened</link>",
        "<item><title>Second &amp; last</title>"}},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Do("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/rss+xml; charset=utf-8");
    // The title serves as the description too, and the link is the configured base address
    // followed by "/".
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>" +
                             c.channel + "</title><link>http://127.0.0.1:4433/</link><description>" + c.channel +
                             "</description>";
    EXPECT_TRUE(r.body.starts_with(head)) << r.body;
    EXPECT_TRUE(r.body.ends_with("</channel></rss>")) << r.body;
    for (const std::string& p : c.present) EXPECT_NE(r.body.find(p), std::string::npos) << p << "\n" << r.body;
    // The fragments cover chosen places; this makes sure that the rest of the feed parses as well.
    ASSERT_NO_FATAL_FAILURE(historyExpectWellFormed(dir_.path(), r.body));
  }
  EXPECT_EQ(formatRSSDate(1715072700), "Tue, 07 May 2024 09:05:00 +0000");
  // Second 0 was a Thursday, which checks the weekday table at a second point.
  EXPECT_EQ(formatRSSDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST_P(HistoryEndpointsTest, IndexedHistoryPagesAndFilters) {
  // One minute apart, so number 129 is the newest and must lead the first page.
  for (int i = 0; i < 130; ++i) {
    ASSERT_NO_FATAL_FAILURE(Index("https://doc.example/" + std::to_string(i), "Doc " + std::to_string(i), "text",
                                  1700000000 + i * 60));
  }
  // Owned by user 7 and as old as document 0, so it belongs at the end of the list. It brings the
  // total to 131.
  ASSERT_NO_FATAL_FAILURE(Index("https://mine.example/", "Mine", "text", 1700000000, 7));
  HistoryServer s(cfg_, idx_.get(), historyTable());
  json first = s.GetJSON("/api/history");
  ASSERT_EQ(first["documents"].size(), 100u);
  EXPECT_EQ(first["documents"][0]["url"], "https://doc.example/129");
  // The key may contain characters with a meaning in a query string, so it is escaped before it
  // goes back.
  json second = s.GetJSON("/api/history?last=" + historyQueryEscape(first["page_key"].get<std::string>()));
  // 31 documents: the rest of the shared ones and the owned one (owner 0
  // sees every document).
  EXPECT_EQ(second["documents"].size(), 31u);
  json bounded = s.GetJSON("/api/history?date_from=1700000060&date_to=1700000180");
  // Document 1 lies exactly on the lower bound and is kept, document 3 exactly on the upper bound
  // and is left out. That leaves 2 and 1, newest first.
  ASSERT_EQ(bounded["documents"].size(), 2u);
  EXPECT_EQ(bounded["documents"][0]["url"], "https://doc.example/2");
  json upper = s.GetJSON("/api/history?date_to=1700000060");
  // Only document 0 and the one owned by user 7 are older than the bound; document 1 lies on it.
  EXPECT_EQ(upper["documents"].size(), 2u) << "date_from of 0 is no bound";
  json filtered = s.GetJSON("/api/history?filter=MINE");
  // Upper case finds "mine.example" and "Mine", so the case is ignored here as well.
  ASSERT_EQ(filtered["documents"].size(), 1u);
}

TEST_P(HistoryEndpointsTest, DateRangeAndTimelineChecks) {
  HistoryServer s(cfg_, idx_.get(), historyTable());
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // One bound alone is fine for the listing but not for the timeline, where 0 counts as absent.
  // The range ending in 1702764801 is one second longer than 32 days. The filters hold bytes that
  // are never UTF-8, a sequence cut short, and an encoded surrogate.
  const std::vector<Case> cases = {
      {"/api/history?date_from=-1", 400, "invalid date_from\n"},
      {"/api/history?opened=true&date_to=-5", 400, "invalid date_to\n"},
      {"/api/history?date_from=x", 400, "invalid date_from\n"},
      {"/api/history?date_from=100&date_to=100", 400, "date_from must be earlier than date_to\n"},
      {"/api/history?date_to=100", 200, "null\n"},
      {"/api/history/timeline?date_from=-1&date_to=10", 400, "invalid date_from\n"},
      {"/api/history/timeline?date_from=100&date_to=100", 400, "date_from must be earlier than date_to\n"},
      {"/api/history/timeline?date_to=100", 400, "date_from and date_to must be provided together\n"},
      {"/api/history/timeline?opened=true&date_from=0&date_to=100", 400,
       "date_from and date_to must be provided together\n"},
      {"/api/history/timeline?date_from=100", 400, "date_from and date_to must be provided together\n"},
      {"/api/history/timeline?date_from=1700000000&date_to=1702764801", 400,
       "daily drilldown range cannot exceed 32 days\n"},
      {"/api/history/timeline?opened=true&date_from=1700000000&date_to=1702764801", 400,
       "daily drilldown range cannot exceed 32 days\n"},
      {"/api/history/timeline?timezone=Nowhere/City", 400, "invalid timezone\n"},
      {"/api/history?filter=%ff%fe", 400, "filter is not valid UTF-8\n"},
      {"/api/history?opened=true&filter=a%c3", 400, "filter is not valid UTF-8\n"},
      {"/api/history/timeline?filter=%ff%fe", 400, "filter is not valid UTF-8\n"},
      {"/api/history/timeline?date_from=1700000000&date_to=1700086400&filter=%ed%a0%80", 400,
       "filter is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    RawResponse r = s.Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Both histories must answer in the same shape, though one is counted in the handler and the
  // other by the index.
  for (std::string_view opened : {"", "&opened=true"}) {
    json days = s.GetJSON("/api/history/timeline?timezone=UTC&date_from=1700006400&date_to=1702771200" +
                          std::string(opened));
    ASSERT_TRUE(days.contains("days")) << days.dump();
    EXPECT_FALSE(days.contains("older"));
    // 1702771200 - 1700006400 is 2764800, exactly 32 times 86400, and both ends are midnights in
    // UTC.
    EXPECT_EQ(days["days"].size(), 32u) << "exactly 32 days are answered";
    // The first bucket ends where the range ends, so the days run from newest to oldest.
    EXPECT_EQ(days["days"][0]["to"], 1702771200);
    json calendar = s.GetJSON("/api/history/timeline?timezone=Europe/Budapest" + std::string(opened));
    // Without a range the answer is the calendar: seven single days, one bucket for what is older,
    // and the months.
    EXPECT_EQ(calendar["days"].size(), 7u);
    EXPECT_TRUE(calendar.contains("older"));
    EXPECT_TRUE(calendar["months"].is_array());
  }
}

// The local midnight of the Budapest day that holds `t`: one of the two
// offsets (+1 or +2 hours) puts it on a UTC day boundary.
bool historyBudapestMidnight(std::int64_t t) {
  // 1700002800 is midnight in Budapest in winter time: with 3600 added it is 1700006400, a
  // multiple of 86400. In summer time the second test matches.
  return (t + 3600) % 86400 == 0 || (t + 7200) % 86400 == 0;
}

TEST_P(HistoryEndpointsTest, BudapestCalendarBuckets) {
  HistoryServer s(cfg_, idx_.get(), historyTable());
  // The boundaries of this week in Budapest, from an empty timeline.
  json empty = s.GetJSON("/api/history/timeline?opened=true&timezone=Europe/Budapest");
  ASSERT_EQ(empty["days"].size(), 7u);
  // The boundaries are taken from the server's own answer, so the test needs no time-zone
  // arithmetic; the midnight check guards against a wrong zone.
  const std::int64_t today = empty["days"][0]["from"];
  const std::int64_t yesterday = empty["days"][1]["from"];
  ASSERT_TRUE(historyBudapestMidnight(today)) << today;
  ASSERT_TRUE(historyBudapestMidnight(yesterday)) << yesterday;
  const std::int64_t older_end = empty["older"]["to"];
  // The older bucket ends exactly where the oldest day begins, so no second is counted twice or
  // lost between them.
  EXPECT_EQ(older_end, empty["days"][6]["from"]);

  // Around local midnight, in the last week and long before it.
  const std::vector<std::int64_t> times = {today, today - 1, yesterday, yesterday - 1, older_end, older_end - 1,
                                           older_end - 60 * 86400};
  // Each instant goes into both histories, so the same counts can be expected from both.
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(OpenedAt(0, "q", "https://t.example/" + std::to_string(i), times[i]));
    ASSERT_NO_FATAL_FAILURE(Index("https://t.example/" + std::to_string(i), "T", "text", times[i]));
  }
  for (std::string_view opened : {"&opened=true", ""}) {
    json tl = s.GetJSON("/api/history/timeline?timezone=Europe/Budapest" + std::string(opened));
    ASSERT_EQ(tl["days"].size(), 7u);
    EXPECT_EQ(tl["days"][0]["count"], 1) << opened << tl.dump();  // today's midnight
    EXPECT_EQ(tl["days"][1]["count"], 2) << opened;               // 23:59:59 and yesterday's midnight
    EXPECT_EQ(tl["days"][2]["count"], 1) << opened;
    EXPECT_EQ(tl["days"][6]["count"], 1) << opened;  // the first second of the oldest day
    // The second just before the oldest day, and the entry 60 days earlier still.
    EXPECT_EQ(tl["older"]["count"], 2) << opened;
    EXPECT_TRUE(tl["older"]["key"] == "older");
    // Every month bucket starts at a local midnight and the two older
    // entries are counted in theirs.
    std::int64_t in_months = 0;
    for (const json& m : tl["months"]) {
      in_months += m["count"].get<std::int64_t>();
      if (m.contains("from")) {
        EXPECT_TRUE(historyBudapestMidnight(m["from"])) << m.dump();
      }
      // A bucket without "from" is open at its start and is taken to begin at 0.
      const std::int64_t from = m.value("from", std::int64_t{0}), to = m["to"];
      for (std::int64_t t : {older_end - 1, older_end - 60 * 86400}) {
        if (t >= from && t < to) {
          EXPECT_GE(m["count"].get<std::int64_t>(), 1) << m.dump();
        }
      }
    }
    // The months count only what is older than the seven days: two of the seven entries.
    EXPECT_EQ(in_months, 2) << tl.dump();
  }
  // The same instants in UTC fall on other days: today's Budapest midnight
  // is yesterday evening in UTC.
  json utc = s.GetJSON("/api/history/timeline?opened=true&timezone=UTC");
  // In UTC a day starts on a multiple of 86400, which no Budapest midnight does.
  EXPECT_EQ(utc["days"][0]["from"].get<std::int64_t>() % 86400, 0);
}

TEST_P(HistoryEndpointsTest, AnonymousCallersOfAPublicServer) {
  cfg_.app.user_handling = true;
  // Both settings matter: the handlers hide the histories only on a public server and only from
  // callers who are not authenticated.
  cfg_.app.public_ = true;
  auto user = model::CreateUser("ada", "correct horse battery", false);
  ASSERT_TRUE(user) << user.error().text();
  ASSERT_TRUE(model::UpdateHistory(user->common.id, "tea", "https://a.example/", "A"));
  const std::string token = "X-Access-Token: " + user->token;

  // The shipped table keeps the history behind the authentication step.
  {
    HistoryServer s(cfg_, idx_.get(), historyTable());
    // 403 shows that the request was stopped before the handler, which would have said 404.
    EXPECT_EQ(s.Do("GET", "/api/history?opened=true").status, 403);
    json mine = s.GetJSON("/api/history?opened=true", {token});
    ASSERT_EQ(mine["documents"].size(), 1u);
  }
  // Behind a table that opens them to everyone, the handlers themselves
  // still keep the histories from anonymous callers.
  std::vector<Endpoint> open = historyTable();
  for (Endpoint& e : open) {
    // Lifts the requirement to log in for the history paths only, so the handlers' own check is
    // what answers below.
    if (e.Path.starts_with("/api/history")) e.Public = true;
  }
  HistoryServer s(cfg_, idx_.get(), open);
  struct Case {
    std::string method, target, body;
    int status;
  };
  // Reads are answered as if nothing were there. A save gets 204, so the sender sees no error
  // although nothing is kept.
  for (const Case& c : std::vector<Case>{{"GET", "/api/history?opened=true", "", 404},
                                         {"GET", "/api/history", "", 404},
                                         {"GET", "/api/history/timeline", "", 404},
                                         {"POST", "/api/history",
                                          R"({"url":"https://b.example/","title":"B","query":"q"})", 204}}) {
    RawResponse r = s.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
  // Only Ada's entry from the start of the test is left.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM history_links"), 1) << "nothing recorded";
  // The opened table still recognises a token, so the rightful owner is not locked out.
  EXPECT_EQ(s.GetJSON("/api/history?opened=true", {token})["documents"].size(), 1u);
}

TEST_P(HistoryEndpointsTest, EachUserSeesTheirOwnHistories) {
  cfg_.app.user_handling = true;
  auto ada = model::CreateUser("ada", "correct horse battery", false);
  auto bob = model::CreateUser("bob", "correct horse battery", false);
  ASSERT_TRUE(ada && bob);
  const std::string ada_token = "X-Access-Token: " + ada->token, bob_token = "X-Access-Token: " + bob->token;
  // One document belongs to Ada and one to nobody in particular. Ada's is 100 seconds newer, which
  // fixes the order expected below.
  ASSERT_NO_FATAL_FAILURE(Index("https://ada.example/", "Ada's", "text", 1700000100, ada->common.id));
  ASSERT_NO_FATAL_FAILURE(Index("https://shared.example/", "Shared", "text", 1700000000));
  HistoryServer s(cfg_, idx_.get(), historyTable());
  ASSERT_EQ(s.Do("POST", "/api/history", R"({"url":"https://ada.example/","title":"Ada's","query":"mine"})",
                 {ada_token})
                .status,
            200);
  json ada_opened = s.GetJSON("/api/history?opened=true", {ada_token});
  ASSERT_EQ(ada_opened["documents"].size(), 1u);
  EXPECT_EQ(ada_opened["documents"][0]["add_count"], 1) << "the caller's own copy is counted";
  // Bob's list must be empty although an entry has just been recorded on the same server.
  EXPECT_TRUE(s.GetJSON("/api/history?opened=true", {bob_token})["documents"].empty());

  auto urls = [](const json& page) {
    std::vector<std::string> out;
    for (const json& d : page["documents"]) out.push_back(d["url"]);
    return out;
  };
  // Ada sees her own document and the shared one, newest first; Bob sees the shared one alone.
  EXPECT_EQ(urls(s.GetJSON("/api/history", {ada_token})),
            (std::vector<std::string>{"https://ada.example/", "https://shared.example/"}));
  EXPECT_EQ(urls(s.GetJSON("/api/history", {bob_token})), std::vector<std::string>{"https://shared.example/"});
  // The range is one whole day in UTC and holds both documents. A count of 2 would mean that Ada's
  // had leaked into Bob's timeline.
  json bob_days = s.GetJSON("/api/history/timeline?timezone=UTC&date_from=1699920000&date_to=1700006400", {bob_token});
  ASSERT_EQ(bob_days["days"].size(), 1u);
  EXPECT_EQ(bob_days["days"][0]["count"], 1);
}

TEST_P(HistoryEndpointsTest, AFailedIndexLookupIsNoEmptyHistory) {
  ASSERT_NO_FATAL_FAILURE(Index("https://a.example/", "A", "text", 1700000000));
  HistoryServer s(cfg_, idx_.get(), historyTable());
  // Closed behind the running server, so each lookup from here on fails.
  idx_->Close();
  // The page, the feed, the calendar and the daily counts each report the failure on their own. An
  // answer of null or an empty feed would look like a history without entries.
  for (std::string_view target : {"/api/history", "/api/history?format=rss", "/api/history/timeline",
                                  "/api/history/timeline?date_from=1700000000&date_to=1700086400"}) {
    RawResponse r = s.Do("GET", target);
    EXPECT_EQ(r.status, 500) << target << ": " << r.body;
    EXPECT_EQ(r.body, "Internal Server Error\n") << target;
  }
}

// Tests written with TEST_P run only once their suite is instantiated, which this does for the
// stores.
VESKO_STORE_TEST_SUITE(HistoryEndpointsTest);

// Plain functions, so no store, index or server is needed.
TEST(HistoryHelpers, DateRangeAndQueryValues) {
  EXPECT_EQ(historyQueryValue("a=1&b=x%20y&b=2", "b"), "x y");
  // "%zz" does not decode, so that pair is passed over and the second "a" counts as the first.
  EXPECT_EQ(historyQueryValue("a=%zz&a=2", "a"), "2");
  EXPECT_EQ(historyQueryValue("a=1", "c"), "");
  // The "+" reaches the parser as a space, and from_chars does not skip spaces.
  EXPECT_EQ(parseHistoryDateRange("date_from=+5").error().text(), "invalid date_from") << "a plus is a space";
  // "%2B" decodes to a real plus sign, which the parser accepts.
  auto r = parseHistoryDateRange("date_from=%2B5&date_to=6");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, 5);
  EXPECT_EQ(r->to, 6);
  // Twenty digits exceed the largest signed 64-bit number, 9223372036854775807.
  EXPECT_EQ(parseHistoryDateRange("date_to=99999999999999999999").error().text(), "invalid date_to");
  // Two zeros mean no bounds at all, so the rule that the start must be earlier does not apply.
  EXPECT_EQ(parseHistoryDateRange("date_from=0&date_to=0")->to, 0);
}

}  // namespace
}  // namespace vesko::server::webserver
