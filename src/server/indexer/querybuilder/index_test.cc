// The compiled queries searched over a real on-disk index.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/all/catalogue.h"
#include "korvi/batch.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index_impl.h"
#include "korvi/testing/forwarding_reader.h"
#include "korvi/mapping/mapping.h"
#include "korvi/mapping/value.h"
#include "korvi/request/search_request.h"
#include "korvi/search/pool.h"
#include "korvi/search/query/match_query.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

using korvi::mapping::Value;

// 2024-02-01T12:00:00Z.
constexpr std::int64_t kNowSeconds = 1706788800;
// Queries built from text use this instant, and several `updated` values in FieldDocs are set
// around it.
const Clock::time_point kIndexNow = Clock::time_point(std::chrono::seconds(kNowSeconds));
constexpr std::int64_t kJan31 = 1706659200;  // 2024-01-31T00:00:00Z

void RegisterEngine() {
  // The static local runs the lambda on the first call only, so each Open can call this without
  // registering the engine's parts again.
  static const bool done = [] {
    EXPECT_TRUE(korvi::analysis::lang::RegisterLanguageAnalyzers().has_value());
    (void)korvi::analysis::datetime::RegisterDateTimeParsers();
    (void)korvi::mapping::RegisterMappingComponents();
    ::brenix::dru::RegisterSegmentPlugins();
    (void)::brenix::RegisterBrenixIndexType();
    return true;
  }();
  (void)done;
}

// The fields the query language reaches: addresses, domains and languages
// as one unchanged term each, titles and text analysed, numbers; other
// fields (metadata) are added as they come.
std::shared_ptr<korvi::mapping::IndexMappingImpl> Mapping(const std::string& analyzer = "standard") {
  // Only `title` and `text` follow the `analyzer` parameter, so a test can change how words are
  // split or dropped while addresses, domains and languages stay whole.
  auto m = std::make_shared<korvi::mapping::IndexMappingImpl>();
  korvi::mapping::DocumentMapping doc;
  auto text = [](std::string analyzer) {
    auto f = korvi::mapping::NewTextFieldMapping();
    f.Analyzer = std::move(analyzer);
    f.Store = true;
    f.Index = true;
    f.DocValues = true;
    return f;
  };
  auto number = [] {
    auto f = korvi::mapping::NewNumericFieldMapping();
    f.Store = true;
    f.Index = true;
    f.DocValues = true;
    return f;
  };
  // As single terms these keep their case and punctuation, so a regexp filter is matched against
  // the address or domain as it was stored.
  for (const char* f : {"url", "domain", "language"}) doc.AddFieldMappingsAt(f, {text("keyword")});
  for (const char* f : {"title", "text"}) doc.AddFieldMappingsAt(f, {text(analyzer)});
  doc.AddFieldMappingsAt("label", {text("standard")});
  for (const char* f : {"type", "add_count", "updated", "added", "user_id"}) doc.AddFieldMappingsAt(f, {number()});
  // Lets `metadata.author.name` be indexed although no mapping names it.
  doc.Dynamic = true;
  m->DefaultMapping = std::move(doc);
  return m;
}

// The test data fills this by position, so a moved or inserted member changes the meaning of the
// initializer lists below.
struct Doc {
  std::string id, url, domain, title, text, language;
  double type = 0, add_count = 0;
  std::int64_t updated = 0;
  double user_id = 0;
  std::string author;
};

Value DocValue(const Doc& d) {
  std::vector<std::pair<std::string, Value>> fields = {
      {"url", Value::Text(d.url)},           {"domain", Value::Text(d.domain)},
      {"title", Value::Text(d.title)},       {"text", Value::Text(d.text)},
      {"language", Value::Text(d.language)}, {"type", Value::Float(d.type)},
      {"add_count", Value::Float(d.add_count)}, {"updated", Value::Float(static_cast<double>(d.updated))},
      {"user_id", Value::Float(d.user_id)},
  };
  // A document without an author gets no metadata at all, which lets `has:metadata.author` tell
  // the two apart. The name is stored one level deeper, at `metadata.author.name`, so the filter
  // has to find fields below the path it is given.
  if (!d.author.empty()) {
    fields.emplace_back("metadata", Value::Map({{"author", Value::Map({{"name", Value::Text(d.author)}})}}));
  }
  return Value::Map(std::move(fields));
}

// Holds one on-disk index at a time, which a test creates with Open before anything else. Search
// gives an unordered set of ids, Ranked and First keep the engine's order, and Collect drives the
// searcher by hand.
class IndexTest : public ::testing::Test {
 protected:
  // The index with `analyzer` on titles and text.
  void Open(const std::vector<Doc>& docs, const std::string& analyzer = "standard") {
    RegisterEngine();
    // A second Open in the same test closes the old index first. The directory name contains the
    // analyzer, so opening with another analyzer starts in a directory of its own.
    if (index_) {
      ASSERT_TRUE(index_->Close().has_value());
      index_.reset();
    }
    auto created = korvi::NewIndexUsing((std::filesystem::path(tmp_.path()) / ("idx-" + analyzer)).string(),
                                        Mapping(analyzer), "brenix",
                                        "lindel", nullptr);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    index_ = *std::move(created);
    auto batch = index_->NewBatch();
    for (const Doc& d : docs) ASSERT_TRUE(batch->Index(d.id, DocValue(d)).has_value());
    ASSERT_TRUE(index_->Batch(*batch).has_value());
  }
  void TearDown() override {
    if (index_) {
      EXPECT_TRUE(index_->Close().has_value());
    }
  }

  // Asks for up to 1000 hits, more than the largest index here holds (301 documents), so no match
  // is cut off.
  std::set<std::string> Search(const q::QueryPtr& query) {
    auto req = korvi::NewSearchRequestOptions(query, 1000, 0, false);
    auto res = index_->Search(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    std::set<std::string> ids;
    if (res) {
      for (const auto& hit : res->Hits) ids.insert(hit->ID);
    }
    return ids;
  }
  // The hits' ids, best first.
  std::vector<std::string> Ranked(const std::string& text) {
    std::vector<std::string> ids;
    auto built = BuildValidatedAt(text, kIndexNow);
    EXPECT_TRUE(built.has_value()) << text << ": " << built.error().Text();
    // EXPECT_TRUE doesn't leave the function, so this return keeps a failed result from being
    // dereferenced.
    if (!built) return ids;
    auto req = korvi::NewSearchRequestOptions(*built, 1000, 0, false);
    auto res = index_->Search(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    if (res) {
      for (const auto& hit : res->Hits) ids.push_back(hit->ID);
    }
    return ids;
  }
  // The best hit's id; empty without hits.
  std::string First(const std::string& text) {
    auto ids = Ranked(text);
    return ids.empty() ? std::string() : ids.front();
  }
  std::set<std::string> Search(const std::string& text) {
    auto built = BuildValidatedAt(text, kIndexNow);
    EXPECT_TRUE(built.has_value()) << text << ": " << built.error().Text();
    if (!built) return {};
    return Search(*built);
  }

  // The documents the query's own searcher finds over a reader of the index,
  // without the search road of the engine.
  std::set<std::string> Collect(const std::string& text) {
    auto built = BuildValidatedAt(text, kIndexNow);
    EXPECT_TRUE(built.has_value()) << text << ": " << built.error().Text();
    if (!built) return {};
    std::set<std::string> ids;
    auto backend = index_->Advanced();
    EXPECT_TRUE(backend.has_value());
    auto reader = (*backend)->Reader();
    EXPECT_TRUE(reader.has_value());
    auto searcher = (*built)->Searcher(nullptr, **reader, index_->Mapping().get(), {});
    EXPECT_TRUE(searcher.has_value()) << text << ": " << searcher.error().text();
    if (searcher) {
      korvi::search::DocumentMatchPool pool((*searcher)->DocumentMatchPoolSize(), 0);
      korvi::search::SearchContext sctx;
      sctx.DocumentMatchPool = &pool;
      sctx.IndexReader = reader->get();
      for (;;) {
        auto hit = (*searcher)->Next(sctx);
        EXPECT_TRUE(hit.has_value()) << text << ": " << hit.error().text();
        // A null match marks the end of the results; an error also ends the loop, after being
        // recorded.
        if (!hit || *hit == nullptr) break;
        auto id = (*reader)->ExternalID((*hit)->IndexInternalID);
        EXPECT_TRUE(id.has_value());
        if (id) ids.insert(*id);
        // The match goes back to the pool only after its id has been read, since the pool may hand
        // it out again.
        pool.Put(*hit);
      }
      EXPECT_TRUE((*searcher)->Close().has_value());
    }
    // The searcher was closed first because it reads through this reader.
    EXPECT_TRUE((*reader)->Close().has_value());
    return ids;
  }

  // Declared before `index_` and therefore destroyed after it, as members go in reverse order; the
  // directory outlives the index inside.
  vesko::testing::TempDir tmp_;
  std::unique_ptr<korvi::IndexImpl> index_;
};

// The values sit on the edges of the filters. d1 is exactly 24 hours old and d2 one second
// younger, which separates `<24h` from `<=24h`; d3 is at midnight of 2024-01-31 and d4 one second
// before it. The title of d2 is only spaces, and d5 contains filters with unreadable values as
// plain text.
std::vector<Doc> FieldDocs() {
  return {
      {"d1", "https://sub.example.org/a", "sub.example.org", "Guitar tabs", "chords", "en-US", 0, 2,
       kNowSeconds - 86400, 1, ""},
      {"d2", "https://EXAMPLE.ORG/", "EXAMPLE.ORG", "   ", "songs", "EN-gb", 1, 4, kNowSeconds - 86399, 2, "Ann"},
      {"d3", "https://badexample.org/x", "badexample.org", "Bad", "noise", "eng", 2, 5, kJan31, 1, ""},
      {"d4", "ftp://files.example.net/", "files.example.net", "Files", "archive", "pt-BR", 1, 1, kJan31 - 1, 3, ""},
      {"d5", "https://docs.example.com/manual", "docs.example.com", "Manual", "manual type:pdf visits:abc updated:<7y",
       "de", 0, 0, 1'600'000'000, 4, ""},
  };
}

TEST_F(IndexTest, FieldFilters) {
  Open(FieldDocs());
  using Set = std::set<std::string>;
  // `type:pdf`, `visits:abc` and `updated:<7y` find d5 because a value the filter can't read is
  // searched as text. `type:file` includes the remote file d3. `url:*EXAMPLE.org*` ignores case
  // while `url_re:example` does not and so misses d2. `user_id:-1` finds the documents of everyone
  // but user 1.
  const std::vector<std::pair<std::string, Set>> cases = {
      {"site:example.org.", {"d1", "d2"}},
      {"site:example.org", {"d1", "d2"}},
      {"site:.", {}},
      {"language:en", {"d1", "d2"}},
      {"language:pt-*", {"d4"}},
      {"language:xx-invalid!", {}},
      {"type:file", {"d2", "d3", "d4"}},
      {"type:web", {"d1", "d5"}},
      {"type:remote_file", {"d3"}},
      {"visits:2..4", {"d1", "d2"}},
      {"visits:5..", {"d3"}},
      {"visits:1", {"d4"}},
      {"updated:<24h", {"d2"}},
      {"updated:<=24h", {"d1", "d2"}},
      {"updated:>=2024-01-31", {"d1", "d2", "d3"}},
      {"updated:>2024-01-31", {"d1", "d2"}},
      {"updated:<2024-01-31", {"d4", "d5"}},
      {"user_id:1", {"d1", "d3"}},
      {"user_id:-1", {"d2", "d4", "d5"}},
      {"has:title", {"d1", "d3", "d4", "d5"}},
      {"has:metadata.author", {"d2"}},
      {"has:metadata.auth", {}},
      {"has:site", {}},
      {"has:url_re", {}},
      {"has:has", {}},
      {"has:bogus", {}},
      {"type:pdf", {"d5"}},
      {"visits:abc", {"d5"}},
      {"updated:<7y", {"d5"}},
      {"domain:EXAMPLE.ORG", {"d2"}},
      {"domain:*.example.org", {"d1"}},
      {"url:*EXAMPLE.org*", {"d1", "d2", "d3"}},
      {"url_re:example", {"d1", "d3", "d4", "d5"}},
      {"url_re:(?i)example\\.ORG", {"d1", "d2", "d3"}},
      {"url_re:^ftp://", {"d4"}},
      {"url_re:\"(?i)^https://example\"", {"d2"}},
      {"url_re:nothing-here", {}},
      {"guitar", {"d1"}},
      {"title:guitar | title:files", {"d1", "d4"}},
      {"-site:example.org", {"d3", "d4", "d5"}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Collect(text), want) << text;
  }
  // The engine's search road gives the same for queries without numeric
  // ranges.
  EXPECT_EQ(Search("site:example.org. -url_re:sub"), (std::set<std::string>{"d2"}));
}

// Pages of a manual with the titles people type, and pages whose addresses
// hold the letters of the small words ("h-and-ler", "...the...").
std::vector<Doc> ManualDocs() {
  // Six of the seven addresses start with this and so contain `python`, whatever their titles say.
  const std::string base = "https://docs.python.org/3/";
  return {
      {"errors", base + "tutorial/errors.html", "docs.python.org", "Errors and Exceptions",
       "Until now error messages have not been more than mentioned. There are syntax errors and exceptions.", "en", 0, 0, 0, 0, ""},
      {"appetite", base + "tutorial/appetite.html", "docs.python.org", "Whetting Your Appetite",
       "If you do much work on computers, eventually you find that there is some task you would like to automate.",
       "en", 0, 0, 0, 0, ""},
      {"interpreter", base + "tutorial/interpreter.html", "docs.python.org", "Using the Python Interpreter",
       "The Python interpreter is usually installed as a program on those machines where it is available.", "en", 0, 0, 0, 0, ""},
      {"tutorial", base + "tutorial/index.html", "docs.python.org", "The Python Tutorial",
       "Python is an easy to learn, powerful programming language: the tutorial introduces it informally.", "en", 0, 0, 0, 0, ""},
      {"handler", base + "library/xml.sax.handler.html", "docs.python.org", "xml.sax.handler",
       "Base classes for SAX handlers: the handler reports errors, exceptions and warnings.", "en", 0, 0, 0, 0, ""},
      {"faulthandler", base + "library/faulthandler.html", "docs.python.org", "faulthandler",
       "Dump the Python traceback on errors: exceptions and errors of the interpreter are fatal.", "en", 0, 0, 0, 0, ""},
      {"theandroid", "https://the-handbook.example/", "the-handbook.example", "Handbook", "A handbook.", "en", 0, 0, 0, 0, ""},
  };
}

TEST_F(IndexTest, WordsTheAnalysisDropsRestrictNothing) {
  // The `en` analyzer drops `the` and `and` from titles and texts, so a search can meet these
  // words in addresses only.
  Open(ManualDocs(), "en");
  using List = std::vector<std::string>;
  // The page itself is found, first, and the addresses that merely hold
  // the small word come after it.
  EXPECT_EQ(First("Errors and Exceptions"), "errors");
  EXPECT_EQ(First("errors and exceptions"), "errors");
  EXPECT_EQ(Ranked("Whetting Your Appetite"), (List{"appetite"}));
  EXPECT_EQ(First("Using the Python Interpreter"), "interpreter");
  // Lone punctuation between words is no word to require.
  EXPECT_EQ(First("python — tutorial"), "tutorial");
  EXPECT_EQ(First("python · tutorial"), "tutorial");
  // The dash is not required and `python` is in the shared base address, so the six manual pages
  // are found and the handbook is not.
  EXPECT_EQ(Ranked("python —").size(), 6u);
  // A quoted phrase keeps its gap: the dropped word still stands between.
  EXPECT_EQ(Search("\"errors and exceptions\""), (std::set<std::string>{"errors"}));
  // Word order matters: `errors` has the words the other way round, and `handler` has no
  // `exceptions` followed by a dropped word and `errors`.
  EXPECT_EQ(Search("\"exceptions and errors\""), (std::set<std::string>{"faulthandler"}));
  // Only such words: they are required as before, found only in addresses.
  EXPECT_EQ(Search("the and"), (std::set<std::string>{"theandroid"}));
  // `the` is the lone positive clause and therefore required. It occurs only in the address of the
  // handbook, which the negation takes away.
  EXPECT_EQ(Search("the -handbook"), (std::set<std::string>{}));
  EXPECT_EQ(Search("—"), (std::set<std::string>{}));
  // A word with a wildcard or a field is no bare word.
  EXPECT_EQ(Search("errors an*"), (std::set<std::string>{"handler", "faulthandler"}));
  // `title:and` has to match, but the analysis leaves no `and` in a title, so the whole
  // conjunction finds nothing.
  EXPECT_EQ(Search("errors title:and"), (std::set<std::string>{}));
}

TEST_F(IndexTest, EachIndexDecidesWhichWordsItDrops) {
  const std::vector<Doc> docs = {
      {"k1", "https://x.test/1", "x.test", "Die Katze", "schnurrt", "de", 0, 0, 0, 0, ""},
      {"k2", "https://x.test/2", "x.test", "Katze im Haus", "schnurrt", "de", 0, 0, 0, 0, ""},
  };
  // "die" is a stop word in German and a word in English.
  Open(docs, "de");
  // With `die` dropped only `katze` restricts the search, and both titles contain it.
  EXPECT_EQ(Search("die katze"), (std::set<std::string>{"k1", "k2"}));
  Open(docs, "en");
  // Here `die` counts as a word, and k2 has it nowhere.
  EXPECT_EQ(Search("die katze"), (std::set<std::string>{"k1"}));
}

// A word the analysis splits (a hyphen; a run of CJK characters into
// bigrams) is one word: found only where all its pieces are, first where
// they stand together, in titles and text alike; a word of one token is
// searched as the field's match query of it.
TEST_F(IndexTest, WordsTheAnalysisSplitsAreWholeWords) {
  using List = std::vector<std::string>;
  using Set = std::set<std::string>;
  // `whole` has f and string side by side, `apart` has both but never together, and `piece` has
  // only string. The repeated `string` in the latter two would let a ranking by mere word counts
  // put them first.
  Open({
      {"whole", "https://docs.test/lexical", "docs.test", "Lexical analysis: the f-string",
       "A formatted string literal or f-string is prefixed with f.", "en", 0, 0, 0, 0, ""},
      {"apart", "https://docs.test/decoder", "docs.test", "String decoder for f",
       "The string decoder reads f, the file descriptor, string after string after string.", "en", 0, 0, 0, 0,
       ""},
      {"piece", "https://docs.test/query", "docs.test", "Query string",
       "The query string: string, string and string again.", "en", 0, 0, 0, 0, ""},
  }, "en");
  EXPECT_EQ(Ranked("f-string"), (List{"whole", "apart"}));
  EXPECT_EQ(Ranked("title:f-string"), (List{"whole", "apart"}));
  EXPECT_EQ(Ranked("text:f-string"), (List{"whole", "apart"}));
  EXPECT_EQ(Search("\"f-string\""), (Set{"whole"}));
  // The split word keeps its meaning inside a conjunction, and the negation removes `apart`.
  EXPECT_EQ(Search("f-string -decoder"), (Set{"whole"}));

  // One token: the same hits with the same scores as the match query.
  auto scored = [this](const q::QueryPtr& query) {
    // Keeps rank order and score, so comparing two results compares ids, order and exact doubles
    // at once.
    std::vector<std::pair<std::string, double>> out;
    auto req = korvi::NewSearchRequestOptions(query, 100, 0, false);
    auto res = index_->Search(req);
    EXPECT_TRUE(res.has_value()) << res.error().text();
    if (res) {
      for (const auto& hit : res->Hits) out.emplace_back(hit->ID, hit->Score);
    }
    return out;
  };
  for (const char* field : {"title", "text"}) {
    auto match = q::NewMatchQuery("string");
    match->FieldVal = field;
    match->SetBoost(12);
    const auto want = scored(match);
    // Guards the comparison below, since two empty lists would also be equal.
    EXPECT_EQ(want.size(), 3u) << field;
    // Field and boost are those of the match query, so a change in how one-token words are scored
    // shows up here as a difference.
    EXPECT_EQ(scored(std::make_shared<wholeWordQuery>("string", field, 12)), want) << field;
  }

  // 東京都 is the bigrams 東京 and 京都.
  Open({
      {"whole", "https://ja.test/1", "ja.test", "", "東京都の地図です。", "ja", 0, 0, 0, 0, ""},
      {"apart", "https://ja.test/2", "ja.test", "", "東京から京都へ、京都から東京へ。東京と京都。", "ja", 0, 0, 0, 0, ""},
      {"half", "https://ja.test/3", "ja.test", "", "東京の地図、東京の駅、東京の店。", "ja", 0, 0, 0, 0, ""},
  }, "cjk");
  // `half` has only 東京 and is left out, however often that occurs. `apart` has both bigrams, but
  // never as 東京都, so it comes second.
  EXPECT_EQ(Ranked("東京都"), (List{"whole", "apart"}));
  EXPECT_EQ(Ranked("text:東京都"), (List{"whole", "apart"}));
  EXPECT_EQ(Search("\"東京都\""), (Set{"whole"}));
  // Two characters make one bigram, which all three texts contain.
  EXPECT_EQ(Search("東京"), (Set{"whole", "apart", "half"}));
}

// Counts the terms read from the dictionaries it opens.
class CountingDict final : public korvi::FieldDict {
 public:
  // Owns the wrapped dictionary but only borrows the counter, which must outlive it.
  CountingDict(std::unique_ptr<korvi::FieldDict> inner, int* count) : inner_(std::move(inner)), count_(count) {}
  std::uint64_t BytesRead() const override { return inner_->BytesRead(); }
  std::int64_t Cardinality() const override { return inner_->Cardinality(); }
  vesko::Status Close() override { return inner_->Close(); }
  vesko::Result<const korvi::DictEntry*> Next() override {
    auto e = inner_->Next();
    // The closing null and errors are not counted, so the total is the number of terms handed out.
    if (e && *e != nullptr) ++*count_;
    return e;
  }

 private:
  std::unique_ptr<korvi::FieldDict> inner_;
  int* count_;
};

// Wraps three ways to open a dictionary and adds up the terms read through them, so a test can
// tell a walk under a prefix from a walk over the whole field.
class CountingReader final : public korvi::testing::ForwardingIndexReader {
 public:
  using ForwardingIndexReader::ForwardingIndexReader;
  int terms = 0;

  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override {
    return Wrap(inner_.FieldDict(field));
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override {
    return Wrap(inner_.FieldDictPrefix(field, prefix));
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override {
    return Wrap(inner_.FieldDictRange(field, start, end));
  }

 private:
  vesko::Result<std::unique_ptr<korvi::FieldDict>> Wrap(vesko::Result<std::unique_ptr<korvi::FieldDict>> d) {
    if (!d) return d;
    // Each dictionary gets the address of `terms`, so this reader must stay in place while one is
    // being read.
    return std::unique_ptr<korvi::FieldDict>(std::make_unique<CountingDict>(*std::move(d), &terms));
  }
};

// Tests pass this row to buildURLRegexpQuery directly, skipping tokenizing and validation.
const searchschema::FieldDefinition& URLRow() { return *searchschema::FieldByName("url_re"); }

TEST_F(IndexTest, URLRegexpWalksOnlyUnderItsPrefix) {
  Open(FieldDocs());
  auto backend = index_->Advanced();
  ASSERT_TRUE(backend.has_value());
  auto reader = (*backend)->Reader();
  ASSERT_TRUE(reader.has_value()) << reader.error().text();

  struct Case {
    std::string expr;
    int walked;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"^https://docs\\.", 1, {"https://docs.example.com/manual"}},
      {"(?i)^ftp", 5, {"ftp://files.example.net/"}},
      {"^ftp|docs", 5, {"ftp://files.example.net/", "https://docs.example.com/manual"}},
      {"example\\.org", 5, {"https://badexample.org/x", "https://sub.example.org/a"}},
      {"^gopher://", 0, {}},
  };
  for (const Case& c : cases) {
    auto query = std::dynamic_pointer_cast<urlRegexpQuery>(buildURLRegexpQuery(c.expr, URLRow()));
    ASSERT_NE(query, nullptr) << c.expr;
    // A new reader for each case starts the count at zero.
    CountingReader counting(**reader);
    auto found = query->matchingTerms(nullptr, counting);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_TRUE(found->complete);
    EXPECT_EQ(found->terms, c.terms) << c.expr;
    EXPECT_EQ(counting.terms, c.walked) << c.expr;
  }

  // The token is cancelled before the walk starts, and the walk must report that as an error
  // instead of returning the terms found so far.
  vesko::CancelSource source;
  source.Cancel();
  korvi::SearchContext cancelled;
  cancelled.cancel = source.token();
  auto query = std::dynamic_pointer_cast<urlRegexpQuery>(buildURLRegexpQuery("example", URLRow()));
  auto found = query->matchingTerms(&cancelled, **reader);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Is(vesko::ErrCanceled)) << found.error().text();
  ASSERT_TRUE((*reader)->Close().has_value());
}

TEST_F(IndexTest, ListedTermsScoreTheSame) {
  Open(FieldDocs());
  auto req = korvi::NewSearchRequestOptions(buildURLRegexpQuery("example", URLRow()), 10, 0, false);
  auto res = index_->Search(req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  // Case counts, so d2 with `EXAMPLE.ORG` is not among the hits.
  ASSERT_EQ(res->Hits.size(), 4u);
  // The filter says yes or no; which address matched must not influence the rank.
  for (const auto& hit : res->Hits) EXPECT_DOUBLE_EQ(hit->Score, res->Hits.front()->Score);
  EXPECT_GT(res->Hits.front()->Score, 0);
}

// Covers more matching addresses than the query will list. matchingTerms then gives up, and the
// search has to reach the same result another way.
TEST_F(IndexTest, ManyMatchingAddressesUseThePerDocumentFilter) {
  std::vector<Doc> docs;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    docs.push_back({"m" + n, "https://many.example/p" + n, "many.example", "Page " + n, "", "en", 0, 1, 0, 1, ""});
  }
  // Shares only the scheme with the other addresses and lies outside the expression.
  docs.push_back({"other", "https://other.example/", "other.example", "Other", "", "en", 0, 1, 0, 1, ""});
  Open(docs);

  auto backend = index_->Advanced();
  ASSERT_TRUE(backend.has_value());
  auto reader = (*backend)->Reader();
  ASSERT_TRUE(reader.has_value());
  auto query = std::dynamic_pointer_cast<urlRegexpQuery>(buildURLRegexpQuery("^https://many\\.", URLRow()));
  auto found = query->matchingTerms(nullptr, **reader);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->complete);
  EXPECT_TRUE(found->terms.empty());
  ASSERT_TRUE((*reader)->Close().has_value());

  // The same expression as query text must find all 300 pages and nothing else, even though no
  // list of terms exists.
  auto ids = Search("url_re:^https://many\\.");
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_FALSE(ids.contains("other"));

  vesko::CancelSource source;
  source.Cancel();
  korvi::SearchContext cancelled;
  cancelled.cancel = source.token();
  // Cancellation has to reach the per-document filter as well, not just the walk over terms.
  auto req = korvi::NewSearchRequestOptions(query, 10, 0, false);
  auto res = index_->SearchInContext(cancelled, req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(vesko::ErrCanceled)) << res.error().text();
}

// A long word is matched within addresses and domains by a scan of their
// terms, as its pattern would match them: letters in either case on
// addresses (also the characters whose case mate is an ASCII letter), the
// word as written on domains; and a run of one character searches the
// text and titles too.
TEST_F(IndexTest, LongWordsMatchWithinAddressesAsTheirPatterns) {
  const std::string run(600, 'b');
  // The first three documents hold the run of b in one field each, so the ids show which field
  // matched. U+212A is the Kelvin sign, whose lower case is k, and U+017F is the long s, whose
  // upper case is S.
  Open({
      {"text", "https://a.test/", "a.test", "A", "x " + run + " y", "en", 0, 1, 0, 1, ""},
      {"title", "https://b.test/", "b.test", run, "", "en", 0, 1, 0, 1, ""},
      {"address", "https://c.test/" + std::string(600, 'B'), "c.test", "C", "", "en", 0, 1, 0, 1, ""},
      {"kelvin", "https://\u212Aettle.test/", "\u212Aettle.test", "K", "", "en", 0, 1, 0, 1, ""},
      {"longs", "https://d.test/\u017Fea", "d.test", "S", "", "en", 0, 1, 0, 1, ""},
      {"domain", "https://e.test/", "sea-" + std::string(300, 'q') + ".test", "E", "", "en", 0, 1, 0, 1, ""},
  });
  EXPECT_EQ(Search(run), (std::set<std::string>{"text", "title", "address"}));
  EXPECT_EQ(Search("kettle"), (std::set<std::string>{"kelvin"}));
  EXPECT_EQ(Search("SEA"), (std::set<std::string>{"longs", "domain"}));
  // Either spelling finds the same two pages: one through the long s in its address, the other
  // through its domain.
  EXPECT_EQ(Search("sea"), (std::set<std::string>{"longs", "domain"}));
  // Only the domain contains this run; the address of that page is plain `e.test`.
  EXPECT_EQ(Search(std::string(300, 'q')), (std::set<std::string>{"domain"}));
  // A word longer than any stored run is an ordinary search without hits, not an error.
  EXPECT_EQ(Search(std::string(2048, 'q')), (std::set<std::string>{}));
}

}  // namespace
}  // namespace vesko::server::indexer::querybuilder
