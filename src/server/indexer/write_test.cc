/*
 * Exercises the write path of an Indexer against real files in a temporary directory, then checks
 * both the returned document and what was stored. A fixture opens a fresh indexer for a test;
 * tests that need another configuration drop it and open a second one. Documents go in through
 * Add, AddContext, AddDocument, Save or addDocument, which also fill in the caller's Document, so
 * expectations read the key, count and language from there. Stored state is read back across the
 * language indexes by document key, so a page left behind in a second index shows up as an extra
 * copy.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "config/rules.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/match_query.h"
#include "server/indexer/data_store.h"
#include "lexota/models/embedded.h"
#include "server/indexer/indexer.h"
#include "server/indexer/test_env_test.h"

namespace vesko::server::indexer {
namespace {

namespace fs = std::filesystem;
using document::Document;
using korvi::search::FieldValue;

// One stored version of a document: the index that holds it and its stored fields.
struct Copy {
  std::string index;
  korvi::search::FieldValueMap fields;
  // A missing field and a field of another type both read as an empty string, so comparing with ""
  // also passes when the field was not stored.
  std::string Text(const std::string& name) const {
    auto it = fields.find(name);
    return it != fields.end() && it->second.IsString() ? it->second.AsString() : std::string();
  }
  // Accepts a stored double or integer. A missing or non-numeric field gives -1, which keeps it
  // apart from a stored 0.
  double Number(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return -1;
    return it->second.IsDouble() ? it->second.AsDouble() : it->second.IsInt() ? it->second.AsInt() : -1;
  }
};

// Finds the stored versions of a key in the searched indexes. The number of entries is what tests
// check: 1 means that a move between languages removed the old version, 2 that it stayed behind. A
// failed search is recorded as a test failure and yields an empty list.
std::vector<Copy> Copies(Indexer& ix, const std::string& key) {
  korvi::SearchRequest req;
  req.Query = korvi::search::query::NewDocIDQuery({key});
  req.Size = 10;
  // Requests the stored fields with the hits, because Text and Number read from them.
  req.Fields = {"*"};
  auto result = ix.searchIndexes(req);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  std::vector<Copy> out;
  if (!result) return out;
  for (const auto& hit : result->Hits) out.push_back(Copy{hit->Index, hit->Fields});
  return out;
}

// Runs a shell command and returns its standard output byte for byte. A command that cannot be
// started gives an empty string and the exit status is not looked at, so callers compare the
// output itself.
std::string WriteShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Owns the temporary directory, the configuration and the indexer under test. Members are
// destroyed in reverse order of declaration, so the indexer goes first and the directory it writes
// to goes last; keep tmp_ at the top and ix_ at the bottom.
class WriteTest : public ::testing::Test {
 protected:
  // Builds the new indexer before the assignment destroys the one held in ix_. A test that reopens
  // therefore resets ix_ first, so that two indexers are not alive together.
  void Open(config::Config cfg) {
    cfg_ = std::move(cfg);
    auto ix = Indexer::New(cfg_);
    ASSERT_TRUE(ix.has_value()) << ix.error().text();
    ix_ = std::move(*ix);
  }
  void SetUp() override { Open(testenv::Config(tmp_.path())); }

  // Path of a stored page below the data directory of the default configuration. It does not fit a
  // test that has opened an indexer on another directory, and it dereferences the result, so the
  // key must be well formed.
  std::string HTMLPath(const std::string& key) { return *dataFilePath((tmp_ / "data").string(), "html", key); }

  vesko::testing::TempDir tmp_;
  config::Config cfg_;
  std::unique_ptr<Indexer> ix_;
};

// A second Add of the same URL takes its text from the new document, but the added time, label and
// language override from the stored one. The override "de" therefore wins over the "fr" submitted
// later, and the page stays in index_de.db.
TEST_F(WriteTest, ReAddKeepsFirstAddedLabelAndOverride) {
  Document first = testenv::WebDoc("https://example.com/page", "Page", "first text", "de");
  first.Label = "Read Later";
  first.Added = 1000;
  first.Updated = 1000;
  ASSERT_TRUE(ix_->Add(first).has_value());
  EXPECT_EQ(first.AddCount, 1u);
  // The ID is taken after Add and finds the second write too, since both documents have the same
  // URL.
  const std::string key = first.ID();

  Document again = testenv::WebDoc("https://example.com/page", "Page", "second text", "fr");
  ASSERT_TRUE(ix_->Add(again).has_value());
  EXPECT_EQ(again.Added, 1000);
  EXPECT_EQ(again.AddCount, 2u);
  EXPECT_EQ(again.Label, "Read Later");
  EXPECT_EQ(again.LanguageOverride, "de");
  EXPECT_EQ(again.Language, "de");

  auto copies = Copies(*ix_, key);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].index, "index_de.db");
  EXPECT_EQ(copies[0].Number("add_count"), 2);
  EXPECT_EQ(copies[0].Number("added"), 1000);
  EXPECT_EQ(copies[0].Text("label"), "Read Later");
  EXPECT_EQ(copies[0].Text("text"), "second text");
}

// Writing a known key in another language has to delete the old copy as well as add the new one,
// since the languages live in separate indexes.
TEST_F(WriteTest, ReAddedInAnotherLanguageLeavesOneCopy) {
  Document de;
  de.URL = "https://example.com/moved";
  de.Text = "text";
  de.Language = "de";
  de.Processed = true;
  ASSERT_TRUE(ix_->AddDocument(de).has_value());
  Document en = de;
  en.Language = "en";
  // The copy carries the count that the first write put into de. Clearing it shows that the 2
  // expected below is worked out from the stored document.
  en.AddCount = 0;
  ASSERT_TRUE(ix_->AddDocument(en).has_value());
  auto copies = Copies(*ix_, de.ID());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Number("add_count"), 2);
  // The German index must end up empty; its document moved to the English one.
  EXPECT_EQ(ix_->indexByName("index_de.db")->DocCount().value(), 0u);
}

// A page its sender processed without resolving its language (a crawl of
// the command line) gets it from this indexer's detector; one that comes
// with a language keeps it.
TEST_F(WriteTest, AProcessedPageWithoutALanguageIsDetectedHere) {
  config::Config cfg = testenv::Config(tmp_.path());
  cfg.indexer.detect_languages = true;
  lexota::RegisterEmbeddedModels();
  // The next indexer opens the same directory, so the current one is closed and destroyed before
  // Open builds its successor.
  ix_->Close();
  ix_.reset();
  Open(cfg);
  const std::string text =
      "The weather was lovely this morning, so we walked along the river and talked about books.";
  struct Case {
    const char* language;
    const char* override_;
    const char* want;
  };
  // The text is English throughout, so only the first case is decided by detection. "unknown"
  // counts as a language that came with the page and is kept, "fr" is kept although the text is
  // not French, and an override fills an empty language.
  const Case cases[] = {{"", "", "en"}, {"unknown", "", "unknown"}, {"fr", "", "fr"}, {"", "de", "de"}};
  int n = 0;
  for (const Case& c : cases) {
    Document d;
    // A separate URL for each case (walk0 to walk3) makes each one a first write; otherwise values
    // kept from an earlier case could decide the result.
    d.URL = "https://example.com/walk" + std::to_string(n++);
    d.Text = text;
    d.Language = c.language;
    d.LanguageOverride = c.override_;
    d.Processed = true;
    ASSERT_TRUE(ix_->AddDocument(d).has_value());
    auto stored = ix_->GetByDocID(d.ID());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Language, c.want) << c.language << "/" << c.override_;
  }
}

// The override is checked before anything is written: the error quotes the refused value and the
// index stays empty.
TEST_F(WriteTest, InvalidOverrideIsRefused) {
  Document d = testenv::WebDoc("https://example.com/x", "x", "x", "not a language!");
  auto st = ix_->Add(d);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "invalid document language \"not a language!\"");
  EXPECT_EQ(ix_->Total(), 0u);
}

// Goes through three writes of one URL: excluded by a rule, forced past the rule by the flag, and
// written again without the flag, which must then come from the stored copy.
TEST_F(WriteTest, SkipRulesAndThePersistingIgnoreFlag) {
  // In the raw string the JSON escape \\. becomes \. in the pattern, which matches a literal dot.
  auto rules = config::ParseRulesJSON(R"({"skip":["skipped\\.example"]})");
  ASSERT_TRUE(rules.has_value() && rules->has_value());
  ASSERT_TRUE((*rules)->Compile().has_value());
  // Points into rules, which therefore has to outlive the AddContext calls that receive it.
  const config::Rules* r = &**rules;

  testenv::LogCapture log;
  Document skipped = testenv::WebDoc("https://skipped.example/a", "a", "a");
  // No rule matches the extra document's own URL. It stays out because its parent is skipped.
  skipped.ExtraDocuments.push_back(testenv::WebDoc("https://other.example/extra", "e", "e"));
  // Being skipped is a success for the caller; the empty index and the log line are what show it.
  ASSERT_TRUE(ix_->AddContext(CancelToken(), skipped, {WithRules(r)}).has_value());
  EXPECT_EQ(ix_->Total(), 0u) << "neither the page nor its extra document";
  EXPECT_NE(log.Text().find("skip indexing document excluded by rules"), std::string::npos);

  Document forced = testenv::WebDoc("https://skipped.example/a", "a", "a");
  forced.SetIgnoreSkipRules(true);
  ASSERT_TRUE(ix_->AddContext(CancelToken(), forced, {WithRules(r)}).has_value());
  EXPECT_EQ(ix_->Total(), 1u);

  // A later write that does not mention the flag keeps it.
  Document later = testenv::WebDoc("https://skipped.example/a", "a", "changed");
  ASSERT_TRUE(ix_->Add(later).has_value());
  ASSERT_TRUE(later.Metadata.has_value());
  EXPECT_TRUE(later.IgnoreSkipRules());
  auto copies = Copies(*ix_, later.ID());
  ASSERT_EQ(copies.size(), 1u);
  // Metadata is stored flattened, so the flag is a boolean field of its own under a dotted name.
  auto flag = copies[0].fields.find("metadata.ignore_skip_rules");
  ASSERT_NE(flag, copies[0].fields.end());
  EXPECT_TRUE(flag->second.IsBool() && flag->second.AsBool());
}

// The limit counts distinct words, not the length of the page, and a page over it is still
// written, with a warning that names its URL.
TEST_F(WriteTest, APageWithMoreDistinctWordsThanTheIndexKeepsIsNamedInAWarning) {
  struct Case {
    std::string url;
    std::size_t distinct;  // words w0, w1, ...
    std::size_t repeats;   // times the list is written
    // The first case has 210,000 distinct words and goes over the limit. The second has 1,000 x
    // 600 = 600,000 words but only 1,000 distinct ones. The third has exactly 200,000, which still
    // fits.
    bool warned;
  } const cases[] = {
      {"https://words.example/many", 210'000, 1, true},
      {"https://words.example/repeated", 1'000, 600, false},
      {"https://words.example/at-limit", 200'000, 1, false},
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t r = 0; r < c.repeats; ++r) {
      for (std::size_t i = 0; i < c.distinct; ++i) text += "w" + std::to_string(i) + " ";
    }
    // A new capture for each case keeps the warning of an earlier page out of this one's log.
    testenv::LogCapture log;
    Document d = testenv::WebDoc(c.url, "Words", text);
    ASSERT_TRUE(ix_->Add(d).has_value()) << c.url;
    const std::string lines = log.Text();
    const std::size_t at = lines.find("page has more distinct words than the index keeps");
    EXPECT_EQ(at != std::string::npos, c.warned) << c.url << ": " << lines.substr(0, 2000);
    if (at == std::string::npos) continue;
    // Cuts out the log line around the match. With newlines at 10 and 50 it takes 40 characters
    // from position 11, including the closing newline. Without an earlier newline, npos + 1 wraps
    // to 0 and the line starts at the beginning of the log.
    const std::string line = lines.substr(lines.rfind('\n', at) + 1, lines.find('\n', at) - lines.rfind('\n', at));
    EXPECT_NE(line.find(c.url), std::string::npos) << line;
    EXPECT_NE(line.find("\"limit\":200000"), std::string::npos) << line;
    EXPECT_NE(line.find("\"level\":\"warn\""), std::string::npos) << line;
  }
}

// Add accepts a file URL only with submitted content, inside a configured directory, with a
// permitted file type and for the directory's owner. AddDocument, called directly, reads the
// content from the file itself and is limited to the same directories.
TEST_F(WriteTest, FileURLChecks) {
  const fs::path docs = tmp_ / "docs";
  const fs::path mine = tmp_ / "mine";
  const fs::path bobs = tmp_ / "bobs";
  for (const auto& d : {docs, mine, bobs}) fs::create_directories(d);
  // The indexer's own data lies beside the configured directories, so one case below can try to
  // reach it through "..".
  auto cfg = testenv::Config(tmp_ / "data2");
  const auto dir = [](const fs::path& path, std::vector<std::string> filetypes, std::string user) {
    config::Directory d;
    d.path = path.string();
    d.filetypes = std::move(filetypes);
    d.user = std::move(user);
    return d;
  };
  cfg.indexer.directories = {dir(docs, {"txt"}, ""), dir(mine, {}, "alice"), dir(bobs, {}, "bob")};
  ix_.reset();
  Open(cfg);
  // Replaces the user lookup with a fixed one: alice is user 7 and other names fail. That gives
  // both an owner that can be compared and one that cannot be resolved.
  ix_->SetUserLookup([](std::string_view name) -> Result<std::uint64_t> {
    if (name == "alice") return 7;
    return Fail("user not found");
  });
  struct Case {
    std::string url;
    std::string text;
    std::uint64_t user;
    std::string error;  // empty: accepted
  };
  const std::string url_docs = "file://" + (docs / "a.txt").string();
  // Mostly one reason per case: no content, outside the directories, wrong file type, a path that
  // starts with docs but leaves it through "..", a hidden name behind an upper-case scheme, an
  // unknown owner, and user 0 where the owner is 7. The last two are accepted; "mine" has an empty
  // type list, which admits m.txt.
  const std::vector<Case> cases = {
      {url_docs, "", 0, "file URL is not allowed: submitted content is required"},
      {"file://" + (tmp_ / "elsewhere/a.txt").string(), "t", 0, "file URL is not allowed"},
      {"file://" + (docs / "a.pdf").string(), "t", 0, "file URL is not allowed"},
      {"file://" + (docs / "../data2/x.txt").string(), "t", 0, "file URL is not allowed"},
      {"FILE://" + (docs / ".hidden.txt").string(), "t", 0, "file URL is not allowed"},
      {"file://" + (bobs / "b.txt").string(), "t", 0, "file URL is not allowed: user \"bob\" not found"},
      {"file://" + (mine / "m.txt").string(), "t", 0, "file URL is not allowed: directory owner mismatch"},
      {"file://" + (mine / "m.txt").string(), "t", 7, ""},
      {url_docs, "local text", 0, ""},
  };
  for (const auto& c : cases) {
    Document d;
    d.URL = c.url;
    d.Text = c.text;
    d.UserID = c.user;
    auto st = ix_->Add(d);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.url;
    EXPECT_EQ(st.error().text(), c.error) << c.url;
    // The texts differ by reason, but callers can test for this one error kind.
    EXPECT_TRUE(st.error().Is(ErrFileURLNotAllowed)) << c.url;
  }
  // The two accepted cases. Their files do not exist on disk, so the submitted text was enough.
  EXPECT_EQ(ix_->TotalFiles(), 2u);

  // Callers that skip the check still have files read only inside the
  // configured directories.
  Document outside;
  outside.URL = "file:///etc/hostname";
  auto refused = ix_->AddDocument(outside);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(document::ErrCannotReadFile)) << refused.error().text();
  const fs::path inside = docs / "read.txt";
  ASSERT_TRUE(WriteFileAtomic(inside, "text read from the file").has_value());
  // Without text, AddDocument loads the file and puts its content into the caller's document.
  Document read;
  read.URL = "file://" + inside.string();
  ASSERT_TRUE(ix_->AddDocument(read).has_value());
  EXPECT_EQ(read.Text, "text read from the file");
  EXPECT_EQ(ix_->TotalFiles(), 3u);

  // An extra document outside the directories is skipped; its parent is
  // written.
  testenv::LogCapture log;
  Document parent = testenv::WebDoc("https://example.com/parent", "p", "p");
  Document extra;
  extra.URL = "file:///etc/passwd";
  extra.Text = "x";
  parent.ExtraDocuments.push_back(extra);
  ASSERT_TRUE(ix_->Add(parent).has_value());
  EXPECT_EQ(Copies(*ix_, "https://example.com/parent").size(), 1u);
  EXPECT_TRUE(Copies(*ix_, "file:///etc/passwd").empty());
  EXPECT_NE(log.Text().find("failed to index extra document"), std::string::npos);
}

// Save writes changed fields without counting as another visit: after two Adds the count is 2 and
// remains 2, while the new label is stored.
TEST_F(WriteTest, SaveKeepsTheAddCount) {
  Document d = testenv::WebDoc("https://example.com/s", "s", "s");
  ASSERT_TRUE(ix_->Add(d).has_value());
  ASSERT_TRUE(ix_->Add(d).has_value());
  EXPECT_EQ(d.AddCount, 2u);
  d.Label = "new label";
  ASSERT_TRUE(ix_->Save(d).has_value());
  auto copies = Copies(*ix_, d.ID());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Number("add_count"), 2);
  EXPECT_EQ(copies[0].Text("label"), "new label");
}

// Pages are stored under a key derived from their content, so equal HTML shares one file. The file
// may go only when the last document referring to it has changed.
TEST_F(WriteTest, SharedHTMLIsRemovedWithItsLastDocument) {
  const std::string html = "<html><body><p>shared page</p></body></html>";
  Document a = testenv::WebDoc("https://a.example/", "a", "a");
  a.HTML = html;
  Document b = testenv::WebDoc("https://b.example/", "b", "b");
  b.HTML = html;
  ASSERT_TRUE(ix_->Add(a).has_value());
  ASSERT_TRUE(ix_->Add(b).has_value());
  ASSERT_EQ(a.HTMLKey, dataKey(html));
  EXPECT_EQ(b.HTMLKey, a.HTMLKey);
  // After the write the document carries the key in place of the HTML.
  EXPECT_TRUE(a.HTML.empty());
  const std::string path = HTMLPath(a.HTMLKey);
  // The key is split into directories: a key starting "aabbccdd" is stored as html/aa/bb/cc/dd...
  // with the suffix .gz.
  EXPECT_EQ(fs::path(path).lexically_relative(tmp_ / "data").string(),
            "html/" + a.HTMLKey.substr(0, 2) + "/" + a.HTMLKey.substr(2, 2) + "/" + a.HTMLKey.substr(4, 2) + "/" +
                a.HTMLKey.substr(6) + ".gz");
  // Reads the file with the gzip tool as well as with readData, so the format on disk is checked
  // independently of the indexer's own reader.
  EXPECT_EQ(WriteShell("gzip -dc '" + path + "'"), html);
  EXPECT_EQ(ix_->readData("html", a.HTMLKey).value(), html);
  EXPECT_EQ(Copies(*ix_, a.ID())[0].Text("html_key"), a.HTMLKey);
  EXPECT_EQ(Copies(*ix_, a.ID())[0].Text("html"), "");

  Document a2 = testenv::WebDoc("https://a.example/", "a", "a");
  a2.HTML = "<p>a changed</p>";
  ASSERT_TRUE(ix_->Add(a2).has_value());
  EXPECT_TRUE(fs::exists(path)) << "b still uses the shared page";
  // b held the last reference to the shared page, so this write must remove the file.
  Document b2 = testenv::WebDoc("https://b.example/", "b", "b");
  b2.HTML = "<p>b changed</p>";
  ASSERT_TRUE(ix_->Add(b2).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(HTMLPath(a2.HTMLKey)));

  // A document that arrives with only a key keeps pointing at the content.
  Document keyed = testenv::WebDoc("https://c.example/", "c", "c");
  keyed.HTMLKey = a2.HTMLKey;
  ASSERT_TRUE(ix_->Add(keyed).has_value());
  EXPECT_EQ(Copies(*ix_, keyed.ID())[0].Text("html_key"), a2.HTMLKey);
}

// A key decides the path of a stored file, so one that is not well formed is refused for pages and
// favicons alike, and the document is not written.
TEST_F(WriteTest, MalformedSubmittedKeysAreRefused) {
  for (const char* field : {"html", "favicon"}) {
    Document d = testenv::WebDoc("https://k.example/", "k", "k");
    (std::string(field) == "html" ? d.HTMLKey : d.FaviconKey) = "../../../etc/passwd";
    auto st = ix_->Add(d);
    ASSERT_FALSE(st.has_value()) << field;
    EXPECT_EQ(st.error().text(), "invalid data key") << field;
  }
  EXPECT_EQ(ix_->Total(), 0u);
}

// A stored file has no reference in the index until its document is written. The callback stands
// in for the write step and runs a clean-up in exactly that gap, then does the normal write.
TEST_F(WriteTest, CleanupBetweenStoringAndIndexingKeepsTheNewFile) {
  Document d = testenv::WebDoc("https://race.example/", "r", "r");
  d.HTML = "<p>fresh content</p>";
  // Starts at a value other than 0, so the 0 expected below also proves that the clean-up ran and
  // succeeded.
  std::uint64_t removed = 99;
  auto st = ix_->addDocument(
      CancelToken(), d, true, nullptr, nullptr, [&](Document& doc, documentWritePlan& plan) -> Status {
        // Nothing in the index refers to the file yet.
        auto r = ix_->cleanupData("html");
        if (r) removed = *r;
        return ix_->applyDocumentWrite(doc, plan);
      });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(ix_->readData("html", d.HTMLKey).value(), "<p>fresh content</p>");
  // Once nothing refers to it, the clean-up takes it.
  Document replaced = testenv::WebDoc("https://race.example/", "r", "r");
  replaced.HTML = "<p>other</p>";
  ASSERT_TRUE(ix_->Add(replaced).has_value());
  EXPECT_FALSE(fs::exists(HTMLPath(d.HTMLKey)));
}

// With previews disabled the HTML is dropped, without a key or even an html directory, while the
// favicon is stored as usual.
TEST_F(WriteTest, DisabledPreviewsStoreFaviconsOnly) {
  auto cfg = testenv::Config(tmp_ / "np");
  cfg.app.disable_previews = true;
  ix_.reset();
  Open(cfg);
  Document d = testenv::WebDoc("https://np.example/", "np", "np");
  d.HTML = "<p>page</p>";
  d.Favicon = "data:image/png;base64,AAAA";
  ASSERT_TRUE(ix_->Add(d).has_value());
  EXPECT_EQ(d.HTMLKey, "");
  EXPECT_EQ(d.FaviconKey, dataKey("data:image/png;base64,AAAA"));
  auto copies = Copies(*ix_, d.ID());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Text("html_key"), "");
  EXPECT_EQ(copies[0].Text("favicon_key"), d.FaviconKey);
  EXPECT_FALSE(fs::exists(tmp_ / "np" / "data" / "html"));
  EXPECT_EQ(ix_->readData("favicon", d.FaviconKey).value(), "data:image/png;base64,AAAA");
}

// The first Add and 16 concurrent ones must give a count of 17. A lost update would make it lower,
// and a move that overlapped another could leave a copy in both languages.
TEST_F(WriteTest, ConcurrentReAddsOfOneKeyAreSerialised) {
  Document d = testenv::WebDoc("https://busy.example/", "b", "b");
  ASSERT_TRUE(ix_->Add(d).has_value());
  std::vector<std::thread> threads;
  // The threads count failures here, and the main thread checks the total after joining them.
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Every other writer moves the document between languages.
      Document again;
      again.URL = "https://busy.example/";
      again.Text = "b";
      again.Language = i % 2 ? "de" : "en";
      again.Processed = true;
      if (!ix_->AddDocument(again)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto copies = Copies(*ix_, d.ID());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Number("add_count"), 17);
  EXPECT_EQ(ix_->Total(), 1u);
}

// The token is cancelled before the call, so the write must stop with ErrCanceled and leave the
// index empty.
TEST_F(WriteTest, CancelledContextWritesNothing) {
  CancelSource source;
  source.Cancel();
  Document d = testenv::WebDoc("https://c.example/", "c", "c");
  auto st = ix_->AddContext(source.token(), d, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(ix_->Total(), 0u);
}

// A captured page goes through the extractor chain: its article becomes the
// stored title and text, which a search for one of its words finds.
TEST_F(WriteTest, CapturedPageIsExtractedAndFound) {
  const fs::path page = "/usr/share/doc/valgrind/html/manual-core.html";
  // The page belongs to an installed package, so the test is skipped on machines without it.
  if (!fs::exists(page)) GTEST_SKIP() << page << " is not installed";
  Document d;
  d.URL = "https://docs.example/valgrind/manual-core.html";
  // Only the HTML is given, so the title and text checked below must come from extraction.
  d.HTML = ReadFile(page).value();
  ASSERT_TRUE(ix_->Add(d).has_value());

  auto copies = Copies(*ix_, d.ID());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].Text("title").empty());
  const std::string text = copies[0].Text("text");
  EXPECT_NE(text.find("Memcheck"), std::string::npos);
  // A remaining tag would mean that markup was stored as text.
  EXPECT_EQ(text.find("<p>"), std::string::npos);

  korvi::SearchRequest req;
  // In the text field, as the product's searches name it: no query reads a
  // field gathering all the others.
  auto match = korvi::search::query::NewMatchQuery("suppression");
  match->FieldVal = "text";
  req.Query = match;
  req.Size = 10;
  auto found = ix_->searchIndexes(req);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_EQ(found->Hits.size(), 1u);
  EXPECT_EQ(found->Hits[0]->ID, d.ID());
}

}  // namespace
}  // namespace vesko::server::indexer
