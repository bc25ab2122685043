// The pure parts of the search package: duration text, request
// parameters, query strings and suggestion addresses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/webserver/query_values.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {
namespace {

using namespace std::chrono_literals;

// The duration is rounded once, straight to hundredths of a second: 1005ms is 100.5 hundredths,
// which gives 101 and "1.01". Rounding to milliseconds first would turn 4999999ns into 5ms and
// then 0.01. Trailing zeros go, and a negative value that rounds to zero loses its sign.
TEST(FormatSearchDuration, RoundsToTenMillisecondsShortestDecimal) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0 seconds"},
      {4ms, "0 seconds"},
      {4999999ns, "0 seconds"},
      {5ms, "0.01 seconds"},  // halfway goes away from zero
      {15ms, "0.02 seconds"},
      {123400us, "0.12 seconds"},
      {125ms, "0.13 seconds"},
      {2s, "2 seconds"},
      {1005ms, "1.01 seconds"},
      {70s, "70 seconds"},
      {-5ms, "-0.01 seconds"},
      {-4ms, "0 seconds"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSearchDuration(c.d), c.want) << c.d.count();
}

// Builds the request by hand, so the parser is tested without a server; the query string is passed
// still encoded.
Result<indexer::Query> searchParseTarget(std::string raw_query) {
  platform::httpd::Request r;
  r.method = "GET";
  r.path = "/search";
  r.raw_query = std::move(raw_query);
  return parseSearchQueryParams(r);
}

TEST(ParseSearchQueryParams, Table) {
  {
    // q wins over the query's text; the query's limit stays.
    auto q = searchParseTarget("q=espresso&query=%7B%22text%22%3A%22other%22%2C%22limit%22%3A5%7D");
    // The query parameter decodes to {"text":"other","limit":5}; single parameters are laid over
    // it.
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(q->Text, "espresso");
    EXPECT_EQ(q->Limit, 5);
  }
  {
    auto q = searchParseTarget("date_from=1970-01-02&date_to=1970-01-02");
    ASSERT_TRUE(q);
    // Both bounds name the same day in UTC and the end is inclusive: the second day starts at
    // 86400 and its last second is 2 * 86400 - 1 = 172799.
    EXPECT_EQ(q->DateFrom, 86400);
    EXPECT_EQ(q->DateTo, 172799);
  }
  {
    // Only a real date counts; the query's value stays otherwise.
    for (const char* bad : {"1970/01/02", "1970-1-02", "1970-02-30", "1970-13-01", "+970-01-01", ""}) {
      // The query sets 7 and 9 first, so a bad date that was taken as zero would show.
      // "+970-01-01" has the right length and dashes, so each digit has to be checked.
      auto q = searchParseTarget("query=%7B%22date_from%22%3A7%2C%22date_to%22%3A9%7D&date_from=" + std::string(bad) +
                                 "&date_to=" + std::string(bad));
      ASSERT_TRUE(q) << bad;
      EXPECT_EQ(q->DateFrom, 7) << bad;
      EXPECT_EQ(q->DateTo, 9) << bad;
    }
    auto leap = searchParseTarget("date_from=2024-02-29");
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->DateFrom, 1709164800);
  }
  // The two flags read differently: "1" sets both, "true" sets only semantic. They can only switch
  // on: the last row's "0" and empty value leave what the query had already set.
  struct Flag {
    const char* query;
    bool html;
    bool semantic;
  } flags[] = {
      {"include_html=1&semantic=1", true, true},    {"include_html=true&semantic=true", false, true},
      {"include_html=yes&semantic=yes", false, false}, {"semantic=0", false, false},
      {"query=%7B%22include_html%22%3Atrue%2C%22semantic_enabled%22%3Atrue%7D&include_html=0&semantic=", true, true},
  };
  for (const Flag& f : flags) {
    auto q = searchParseTarget(f.query);
    ASSERT_TRUE(q) << f.query;
    EXPECT_EQ(q->IncludeHTML, f.html) << f.query;
    EXPECT_EQ(q->SemanticEnabled, f.semantic) << f.query;
  }
  {
    auto q = searchParseTarget("page_key=%5B%22a%22%5D&sort=date&semantic_threshold=0.25&q=a+b&q=second");
    ASSERT_TRUE(q);
    // The page key is passed on as text, not parsed, although it looks like JSON.
    EXPECT_EQ(q->PageKey, "[\"a\"]");
    EXPECT_EQ(q->Sort, "date");
    EXPECT_DOUBLE_EQ(q->SemanticThreshold, 0.25);
    // A plus sign means a space, and the first of two q parameters counts.
    EXPECT_EQ(q->Text, "a b");
    auto bad = searchParseTarget("semantic_threshold=abc&query=%7B%22semantic_threshold%22%3A0.5%7D");
    ASSERT_TRUE(bad);
    // A threshold that is not a number is ignored and the query's 0.5 stays.
    EXPECT_DOUBLE_EQ(bad->SemanticThreshold, 0.5);
  }
  {
    auto q = searchParseTarget("q=x&query=%7B%22limit%22%3A5000000%7D");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Limit, kMaxSearchLimit);
  }
  // Broken JSON fails, and so does valid JSON that is not an object, here [1].
  EXPECT_FALSE(searchParseTarget("query=%7Bnot+json"));
  EXPECT_FALSE(searchParseTarget("query=%5B1%5D"));
}

TEST(SearchQueryValues, BadPairsAreSkippedNotFatal) {
  // A malformed escape drops only its own pair, so the first usable "a" is the second one. The
  // pair with a semicolon is dropped as well. First() gives an empty string both for "b", which
  // has no value, and for a name that is absent.
  QueryValues v("a=%zz&a=2&b&c=%41%42+c&d=x;y&e=%4");
  EXPECT_EQ(v.First("a"), "2");
  EXPECT_EQ(v.First("b"), "");
  EXPECT_EQ(v.First("c"), "AB c");
  EXPECT_EQ(v.First("d"), "");
  EXPECT_EQ(v.First("e"), "");
  std::string out;
  AppendQueryEscaped(out, "5:file:///a b/é&x=~");
  // The space becomes a plus, é becomes its two UTF-8 bytes, and the tilde stays as it is.
  EXPECT_EQ(out, "5%3Afile%3A%2F%2F%2Fa+b%2F%C3%A9%26x%3D~");
}

config::Config searchTestConfig(const std::string& base) {
  config::Config cfg = config::CreateDefaultConfig();
  cfg.server.base_url = base;
  EXPECT_TRUE(cfg.UpdateBaseURL(base));
  return cfg;
}

TEST(SuggestionURL, ByKindOfDocument) {
  // The base ends in a slash, yet the expected addresses below have just one before the path.
  const config::Config cfg = searchTestConfig("http://127.0.0.1:4433/");
  document::Document web;
  web.URL = "https://ex.test/a?b=c";
  web.Title = "A";
  EXPECT_EQ(suggestionURL(cfg, web), "https://ex.test/a?b=c");

  document::Document local;
  local.Type = document::DocType::Local;
  local.URL = "file:///home/u/notes.txt";
  local.DocumentID = "5:file:///home/u/notes.txt";
  EXPECT_EQ(suggestionURL(cfg, local), "http://127.0.0.1:4433/api/file?id=5%3Afile%3A%2F%2F%2Fhome%2Fu%2Fnotes.txt");
  // Without a document id the file cannot be asked for by id, so the preview is used with the
  // address as id and the trimmed title.
  local.DocumentID.clear();
  local.Title = "  My notes ";
  EXPECT_EQ(suggestionURL(cfg, local),
            "http://127.0.0.1:4433/preview?id=file%3A%2F%2F%2Fhome%2Fu%2Fnotes.txt&title=My+notes");

  document::Document remote;
  remote.Type = document::DocType::Remote;
  remote.URL = "remote-file://host/srv/a.pdf";
  remote.DocumentID = "remote-file://host/srv/a.pdf";
  remote.Title = " \t";
  // A remote file goes to the preview even with a document id, and a blank title adds no title
  // parameter.
  EXPECT_EQ(suggestionURL(cfg, remote), "http://127.0.0.1:4433/preview?id=remote-file%3A%2F%2Fhost%2Fsrv%2Fa.pdf");

  model::URLCount link;
  // A history link has no document type, so the kind is read from the scheme, whatever its letter
  // case.
  link.url = "FILE:///srv/x.txt";
  link.doc_id = "FILE:///srv/x.txt";
  EXPECT_EQ(historySuggestionURL(cfg, link), "http://127.0.0.1:4433/api/file?id=FILE%3A%2F%2F%2Fsrv%2Fx.txt");
  link.url = "Remote-File://h/y";
  link.title = "Y";
  EXPECT_EQ(historySuggestionURL(cfg, link), "http://127.0.0.1:4433/preview?id=Remote-File%3A%2F%2Fh%2Fy&title=Y");
  link.url = "https://ex.test/z";
  EXPECT_EQ(historySuggestionURL(cfg, link), "https://ex.test/z");
  link.url = "::not a url";
  // An address that cannot be parsed is passed through unchanged.
  EXPECT_EQ(historySuggestionURL(cfg, link), "::not a url");
}

TEST(RulesInForce, CallerRulesOnlyUnderUserHandling) {
  config::Config cfg = searchTestConfig("http://127.0.0.1:4433");
  WebContext ctx;
  ctx.Config = &cfg;
  EXPECT_EQ(rulesInForce(ctx), nullptr);
  cfg.rules.emplace();
  // Pointers are compared, so the rules must be the configuration's own object and not a copy. The
  // context holds a pointer to cfg, which is why later changes to it are seen.
  EXPECT_EQ(rulesInForce(ctx), &*cfg.rules);
  ctx.userRules.emplace();
  EXPECT_EQ(rulesInForce(ctx), &*cfg.rules);  // user handling is off
  cfg.app.user_handling = true;
  EXPECT_EQ(rulesInForce(ctx), &*ctx.userRules);
  ctx.userRules.reset();
  // A user without rules of their own falls back to the configured ones.
  EXPECT_EQ(rulesInForce(ctx), &*cfg.rules);
}

TEST(HistoryAllowed, AnonymousCallersOfAPublicServerHaveNone) {
  config::Config cfg = searchTestConfig("http://127.0.0.1:4433");
  struct Case {
    bool is_public;
    bool authenticated;
    bool want;
  } cases[] = {{false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    cfg.app.public_ = c.is_public;
    WebContext ctx;
    ctx.Config = &cfg;
    ctx.Authenticated = c.authenticated;
    EXPECT_EQ(historyAllowed(ctx), c.want) << c.is_public << c.authenticated;
  }
}

// Costly queries hold at most a quarter of the turns: ordinary searches
// take the rest at once, a costly one waits for a costly turn.
TEST(SearchGate, CostlyQueriesTakeAQuarterOfTheTurns) {
  // Four turns in all, so a quarter is exactly one costly turn.
  SetSearchLimit(4);
  const std::string costly(300, 'x');  // more than 256 characters of patterns
  const CancelToken none;
  auto first = AdmitSearch(none, costly);
  ASSERT_TRUE(first.has_value());
  // A turn is held for as long as its pointer lives, and dropping the pointer gives it back. With
  // the costly one these three fill all four turns.
  std::vector<std::shared_ptr<void>> ordinary;
  for (int i = 0; i < 3; ++i) {
    auto turn = AdmitSearch(none, "tea");
    ASSERT_TRUE(turn.has_value()) << i;
    ordinary.push_back(*std::move(turn));
  }
  // Frees one ordinary turn, so the refusal below is due to the costly share and not to a full
  // gate.
  ordinary.pop_back();
  // A turn is free, but not a costly one: refused after its wait, while an
  // ordinary search takes the free turn at once.
  auto second = AdmitSearch(none, costly);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrTooManySearches));
  auto third = AdmitSearch(none, "tea");
  EXPECT_TRUE(third.has_value());
  // Once the costly turn ends the next costly search has it.
  *first = nullptr;
  if (third) *third = nullptr;
  // The turn is a temporary here and is given back at the end of the statement.
  EXPECT_TRUE(AdmitSearch(none, costly).has_value());
  // The limit belongs to the process, so the small one must not stay in force for later tests.
  SetSearchLimit(16);
}

}  // namespace
}  // namespace vesko::server::webserver
