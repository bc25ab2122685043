/*
 * Tests the conversion rules with tables of inputs and results, and the import buffer against a
 * fake server that records the batches it receives. FakeFetcher stands in for page downloads and
 * SequenceDetector for language detection, and both keep track of their calls, so the tests can
 * tell which path a record took. Buffer tests add records, call Flush and then compare the counts
 * and the documents that arrived.
 */
#include "cmd/import/service/buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/import/fake_test.h"
#include "platform/http/testing/server.h"
#include "server/document/document.h"
#include "server/document/language.h"
#include "server/extractor/registry.h"

namespace vesko::cmd {
namespace {

namespace document = ::vesko::server::document;

// The title and the heading carry the same words, while the paragraphs begin with "Medlars ripen".
// The tests below expect the extracted text to begin with the paragraph, not the heading.
const std::string kArticle =
    "<html><head><title>Page Title</title></head><body><article><h1>Page Title</h1>"
    "<p>Medlars ripen by bletting after the first frost, when the fruit softens and sweetens.</p>"
    "<p>Quinces keep for weeks in a cool room and scent the whole house.</p></article></body></html>";

// Pages by URL; any other URL fails as a download would.
class FakeFetcher final : public ServiceContentFetcher {
 public:
  std::map<std::string, std::string> pages;
  // Every URL asked for, in order and with repeats.
  std::vector<std::string> fetched;
  Result<document::Document> Fetch(const CancelToken&, const std::string& url) override {
    // Recorded before the lookup, so failed downloads are listed as well.
    fetched.push_back(url);
    auto it = pages.find(url);
    if (it == pages.end()) return Fail("download content: no response");
    document::Document d;
    d.URL = url;
    d.HTML = it->second;
    return d;
  }
};

// `Added` is set again after processing, so the date filter sees the value the test asked for
// whatever processing does to it.
document::Document Processed(std::string url, std::string text, std::int64_t added = 1000) {
  document::Document d;
  d.URL = std::move(url);
  d.Text = std::move(text);
  d.Added = added;
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(d.ProcessWithSensitivePattern(nullptr, nullptr, nullptr));
  d.Added = added;
  return d;
}

TEST(ServiceImportRules, CombineImportText) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  // The first case shows that trimming comes before the search for repeats: "  note  " and "note"
  // count as one part.
  const Case cases[] = {
      {{"  note  ", "", "note", "page text"}, "note\n\npage text"},
      {{}, ""},
      {{" ", "\n"}, ""},
      {{"a", "b", "a", " b "}, "a\n\nb"},
      {{"", "only page"}, "only page"},
  };
  for (const Case& c : cases) EXPECT_EQ(CombineImportText(c.parts), c.want);
}

TEST(ServiceImportRules, SetServiceFavicon) {
  struct Case {
    std::string doc_url;
    std::string value;
    std::string favicon;
    std::string favicon_url;
  };
  // In the last case the document's URL does not parse, so the relative address is kept
  // unresolved.
  const Case cases[] = {
      {"https://host/a/b", "/favicon.png", "", "https://host/favicon.png"},
      {"https://host/a/b", "icon.png", "", "https://host/a/icon.png"},
      {"https://host/a/b", " data:image/png;base64,AAAA ", "data:image/png;base64,AAAA", ""},
      {"https://host/a/b", "https://cdn.test/i.ico", "", "https://cdn.test/i.ico"},
      {"https://host/a/b", "   ", "", ""},
      {"not a url", "/favicon.png", "", "/favicon.png"},
  };
  for (const Case& c : cases) {
    document::Document d;
    d.URL = c.doc_url;
    SetServiceFavicon(d, c.value);
    EXPECT_EQ(d.Favicon, c.favicon) << c.value;
    EXPECT_EQ(d.FaviconURL(), c.favicon_url) << c.value;
  }
}

TEST(ServiceImportRules, ServiceArticleDocument) {
  struct Case {
    std::string title;
    std::string html;
    std::string want;
  };
  // The third case is already a whole page with its tag in upper case, so the title "T" is not
  // used and only the outer white space goes.
  const Case cases[] = {
      {"Tom & Jerry", "<p>x</p>",
       "<!doctype html><html><head><title>Tom &amp; Jerry</title></head><body><p>x</p></body></html>"},
      {"<'\">", " <p>y</p>\n",
       "<!doctype html><html><head><title>&lt;&#39;&#34;&gt;</title></head><body><p>y</p></body></html>"},
      {"T", "  <HTML><body>z</body></HTML> ", "<HTML><body>z</body></HTML>"},
      {"T", " \n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceArticleDocument(c.title, c.html), c.want) << c.html;
}

TEST(ServiceImportRules, ParseServiceTime) {
  constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The first four texts name one instant, 08:00 UTC: 10:00 at +02:00 and 03:00 at -05:00 are both
  // eight hours after kMay1. "2024-05-01T10:00:00" has 19 characters, so it fits neither the
  // 24-character form nor the plain date.
  const Case cases[] = {
      {"2024-05-01T10:00:00.123+02:00", kMay1 + 8 * 3600},
      {"2024-05-01T10:00:00+0200", kMay1 + 8 * 3600},
      {"2024-05-01T08:00:00Z", kMay1 + 8 * 3600},
      {" 2024-05-01T03:00:00-05:00 ", kMay1 + 8 * 3600},
      {"2024-05-01", kMay1},
      {"05/01/2024", 0},
      {"2024-13-01", 0},
      {"2024-05-01T10:00:00", 0},
      {"2024-05-01 10:00:00Z", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseServiceTime(c.text), c.want) << c.text;
}

// The records sit exactly on the date bounds, 1000 and 2000, and two more lie one second outside
// at 999 and 2001.
TEST(ServiceImportBuffer, SubmitsInBatchesAndLabels) {
  importfake::FakeServer server;
  const client::Client target = client::Client::New(server.URL());
  ServiceImportOptions o;
  o.BatchSize = 3;
  o.StartDate = 1000;
  o.EndDate = 2000;
  auto buf = ServiceImportBuffer::New("linkding", target, nullptr, nullptr, o);
  ASSERT_TRUE(buf);
  for (int i = 0; i < 7; ++i) {
    document::Document d = Processed("https://a.test/" + std::to_string(i), "record", i == 0 ? 1000 : 2000);
    if (i == 1) d.Label = "own";
    (*buf)->Add(CancelToken(), std::move(d), nullptr);
  }
  (*buf)->Add(CancelToken(), Processed("https://a.test/early", "x", 999), nullptr);
  (*buf)->Add(CancelToken(), Processed("https://a.test/late", "x", 2001), nullptr);
  (*buf)->Flush();
  // Seven accepted records with a batch size of 3 make two full batches from Add and a last one
  // from Flush.
  EXPECT_EQ(server.BatchSizes(), (std::vector<std::size_t>{3, 3, 1}));
  // The counts stand in the order imported, skipped, errors.
  EXPECT_EQ((*buf)->stats(), (ImportCounts{7, 2, 0}));
  const auto docs = server.Batched();
  ASSERT_EQ(docs.size(), 7u);
  EXPECT_EQ(docs[0]["label"], "linkding");
  EXPECT_EQ(docs[1]["label"], "own");

  // --label "" gives every document an empty label.
  o.Label = DocumentLabelOverride{"", true};
  // New takes the options by value, so changing `o` affects this buffer and not the earlier one.
  // Both send to the same server, which is why the check below looks at the last document.
  auto labelled = ServiceImportBuffer::New("linkding", target, nullptr, nullptr, o);
  ASSERT_TRUE(labelled);
  document::Document own = Processed("https://a.test/own", "x", 1500);
  own.Label = "own";
  (*labelled)->Add(CancelToken(), std::move(own), nullptr);
  (*labelled)->Flush();
  EXPECT_EQ(server.Batched().back()["label"], "");

  // The nearest sizes outside the range on either side.
  for (std::int64_t size : {0, 101}) {
    o.BatchSize = size;
    auto bad = ServiceImportBuffer::New("linkding", target, nullptr, nullptr, o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "batch size must be between 1 and 100");
  }
}

// The first half has no server at the destination, so each existence check fails; the second half
// has a server that already holds one of two URLs.
TEST(ServiceImportBuffer, SkipExistingWithoutDestinationCountsErrors) {
  const client::Client target =
      client::Client::New("http://127.0.0.1:" + std::to_string(platform::http::testing::ClosedPort()));
  ServiceImportOptions o;
  o.SkipExisting = true;
  auto buf = ServiceImportBuffer::New("linkding", target, nullptr, nullptr, o);
  ASSERT_TRUE(buf);
  for (int i = 0; i < 3; ++i) (*buf)->Add(CancelToken(), Processed("https://a.test/" + std::to_string(i), "x"), nullptr);
  (*buf)->Flush();
  // A failed check drops the record before it becomes pending, so Flush has nothing to send and
  // nothing counts as imported.
  EXPECT_EQ((*buf)->stats(), (ImportCounts{0, 0, 3}));

  importfake::FakeServer server;
  server.Hold("https://a.test/held");
  const client::Client live = client::Client::New(server.URL());
  auto skipping = ServiceImportBuffer::New("linkding", live, nullptr, nullptr, o);
  ASSERT_TRUE(skipping);
  (*skipping)->Add(CancelToken(), Processed("https://a.test/held", "x"), nullptr);
  (*skipping)->Add(CancelToken(), Processed("https://a.test/new", "x"), nullptr);
  (*skipping)->Flush();
  EXPECT_EQ((*skipping)->stats(), (ImportCounts{1, 1, 0}));
}

// Each case runs one combination of stored HTML, download and StoredOnly, and the results are read
// back by position.
TEST(ServiceImportBuffer, CompletesRecordsWithTheirPages) {
  importfake::FakeServer server;
  const client::Client target = client::Client::New(server.URL());
  FakeFetcher fetcher;
  fetcher.pages["https://a.test/page"] = kArticle;
  ServiceImportOptions o;
  // Larger than the number of cases, so everything arrives in one batch and docs[i] belongs to
  // cases[i].
  o.BatchSize = 10;
  auto buf = ServiceImportBuffer::New("linkding", target, nullptr, &fetcher, o);
  ASSERT_TRUE(buf);
  struct Case {
    std::string url;
    ServiceContentRequest req;
  };
  const Case cases[] = {
      // Downloaded; the record's note comes first, the service's title wins.
      {"https://a.test/page", {"https://a.test/page", "", " my note ", "Own Title", false}},
      // Stored HTML without text: downloaded instead.
      {"https://a.test/page", {"https://a.test/page", "<html><body></body></html>", "", "", false}},
      // Stored HTML used as it is, never downloaded.
      {"https://a.test/stored", {"https://a.test/stored", kArticle, "", "", true}},
      // Stored-only with nothing stored: nothing to load, no error.
      {"https://a.test/blank", {"https://a.test/blank", " ", "", "", true}},
      // Stored-only with a page that yields no text: its own details, one error.
      {"https://a.test/empty", {"https://a.test/empty", "<html><body></body></html>", "", "", true}},
      // Unreachable page: its own details, one error.
      {"https://a.test/gone", {"https://a.test/gone", "", "note", "", false}},
  };
  for (const Case& c : cases) (*buf)->Add(CancelToken(), Processed(c.url, "own text"), &c.req);
  (*buf)->Flush();
  // All six records are imported. The two errors come from the pages without text and without an
  // answer, whose records are still sent.
  EXPECT_EQ((*buf)->stats(), (ImportCounts{6, 0, 2}));
  // The same page is fetched twice, as nothing is cached between records. The StoredOnly records
  // do not appear, even where their HTML gave no text.
  EXPECT_EQ(fetcher.fetched, (std::vector<std::string>{"https://a.test/page", "https://a.test/page",
                                                        "https://a.test/gone"}));
  const auto docs = server.Batched();
  ASSERT_EQ(docs.size(), 6u);
  EXPECT_EQ(docs[0]["title"], "Own Title");
  EXPECT_TRUE(docs[0]["text"].get<std::string>().starts_with("my note\n\nMedlars ripen")) << docs[0]["text"];
  EXPECT_EQ(docs[1]["title"], "Page Title");
  EXPECT_TRUE(docs[2]["text"].get<std::string>().starts_with("Medlars ripen")) << docs[2]["text"];
  EXPECT_FALSE(docs[2]["html"].get<std::string>().empty());
  // Neither an absent nor a failed page may leave traces: the record's text stays and no HTML is
  // set.
  for (int i : {3, 4, 5}) {
    EXPECT_EQ(docs[i]["text"], "own text") << i;
    EXPECT_EQ(docs[i]["html"], "") << i;
  }
}

// Answers "it" to its first question and "de" to every later one.
class SequenceDetector final : public document::LanguageDetector {
 public:
  // The answer shows how many detections have run, and so whether the page's language was kept or
  // looked up again.
  std::string DetectLanguage(std::string_view) const override { return calls_++ == 0 ? "it" : "de"; }

 private:
  // Mutable because DetectLanguage is const in the interface.
  mutable int calls_ = 0;
};

TEST(ServiceImportBuffer, KeepsThePageLanguageOnlyForAFreshUnchangedPage) {
  // A page processed here gets no detector, so it does not use up the first answer of the one
  // under test.
  const auto page_of = [](bool processed) {
    document::Document page;
    page.URL = "https://a.test/p";
    page.HTML = kArticle;
    if (processed) {
      EXPECT_TRUE(page.ProcessWithSensitivePatternContext(CancelToken(), nullptr, server::extractor::ExtractContext,
                                                          nullptr));
      // A value the detector never gives, so a language wrongly taken over from the page would
      // show.
      page.Language = "fr";
    }
    return page;
  };
  struct Case {
    bool processed;
    std::string prefix;
    std::string want;
  };
  // In the first case processing the page asks once and "it" is kept. In the second the first
  // question comes only when the record's language is resolved, so "it" replaces "fr". In the
  // third the page takes "it" and the text with its prefix gets the second answer, "de".
  const Case cases[] = {
      {false, "", "it"},      // the page's own detection
      {true, "", "it"},       // detected anew: the page's language came from elsewhere
      {false, "note", "de"},  // detected anew: the text is not the page's
  };
  for (const Case& c : cases) {
    // Made anew for each case, because the expected answers count from the first question.
    SequenceDetector detector;
    document::Document page = page_of(c.processed);
    // The record has no text or title of its own, and no source title is passed below, so the
    // title must come from the page.
    document::Document doc = Processed("https://a.test/p", "");
    ASSERT_TRUE(ApplyServiceContent(CancelToken(), doc, &page, c.prefix, "", &detector));
    EXPECT_EQ(doc.Title, "Page Title");
    EXPECT_EQ(doc.Language, c.want) << c.processed << " " << c.prefix;
  }
  document::Document doc = Processed("https://a.test/p", "");
  EXPECT_EQ(ApplyServiceContent(CancelToken(), doc, nullptr, "", "", nullptr).error().text(),
            "downloaded page is missing");
}

}  // namespace
}  // namespace vesko::cmd
