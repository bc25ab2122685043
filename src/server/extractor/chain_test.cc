/*
 * Drives a registry of extractors through extraction, previews, file extraction and listing, and
 * checks which steps ran and what came out. Most tests build the registry from fakes whose
 * on_extract or on_preview lambda returns a chosen outcome: done, fall back, abort, or a
 * default-constructed result. The order of the list given to mustNewRegistry is the order of the
 * chain, except that enrichers go first. Call counters on the fakes, exact error texts and
 * captured log lines then show how far the chain got. Other tests use the default registry to
 * cover the real extractors together.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "files/extract/extract.h"
#include "logging/log.h"
#include "server/extractor/registry.h"
#include "server/extractor/testing_test.h"

namespace vesko::server::extractor {
namespace {

using testing::DescribedExtractor;
using testing::Fake;

// The default URL is the one the log checks of the first test spell out, so changing it breaks
// them. Tests for local files pass an empty HTML string.
document::Document ChainPage(std::string url = "https://example.com/a", std::string html = "<p>x</p>") {
  document::Document d;
  d.URL = std::move(url);
  d.HTML = std::move(html);
  return d;
}

// X1 stands first in the list and ends the chain when it succeeds, so E1 and E2 can each have run
// once only if enrichers go ahead of extractors whatever their place in the list.
TEST(ExtractChainTest, EnrichersAllRunThenFirstExtractorWins) {
  auto e1 = Fake("E1", {.Enrich = true});
  auto e2 = Fake("E2", {.Enrich = true});
  auto x1 = Fake("X1");
  auto x2 = Fake("X2");
  e1->on_extract = [](document::Document& d) {
    d.AddMetadata("e1", "yes");
    return sdk::Extracted();
  };
  // The metadata is written before the fallback is returned. The later check for "e2" therefore
  // shows that a failing enricher neither stops the chain nor loses what it already changed.
  e2->on_extract = [](document::Document& d) {
    d.AddMetadata("e2", "yes");
    return sdk::ExtractFallback(Error("enricher failed"));
  };
  x1->on_extract = [](document::Document& d) {
    d.Text = "from x1";
    return sdk::Extracted();
  };
  auto r = mustNewRegistry({x1, e1, e2, x2});
  document::Document d = ChainPage();
  testing::LogCapture log("debug");
  ASSERT_TRUE(r->ExtractContext(CancelToken(), d));
  const std::string lines = log.Read();
  // Each fragment is searched for on its own, so neither the order of the lines nor the pairing of
  // a level with a message is checked here. Within a fragment the order of the fields is fixed:
  // message, URL, Extractor, error.
  for (std::string_view want :
       {R"("level":"debug",)", R"("message":"Enriching document","URL":"https://example.com/a","Extractor":"E1")",
        R"("message":"Enriching document","URL":"https://example.com/a","Extractor":"E2")",
        R"("level":"warn",)",
        R"("message":"Failed to enrich document","URL":"https://example.com/a","Extractor":"E2","error":"enricher failed")",
        R"("message":"Extracting data","URL":"https://example.com/a","Extractor":"X1")"}) {
    EXPECT_NE(lines.find(want), std::string::npos) << want << "\n" << lines;
  }
  EXPECT_EQ(d.Text, "from x1");
  EXPECT_TRUE(d.Metadata->contains("e1"));
  EXPECT_TRUE(d.Metadata->contains("e2"));
  EXPECT_EQ(e1->extract_calls, 1);
  EXPECT_EQ(e2->extract_calls, 1);
  EXPECT_EQ(x1->extract_calls, 1);
  EXPECT_EQ(x2->extract_calls, 0);
  // X2 is not even asked whether it matches, because the chain ends with X1's success.
  EXPECT_EQ(x2->match_calls, 0);
}

TEST(ExtractChainTest, ContinueDisabledAndUnmatched) {
  auto off = Fake("Off");
  ASSERT_TRUE(off->SetConfig(std::make_shared<config::Extractor>()));  // enable false
  auto nomatch = Fake("NoMatch");
  // A refused match must keep the extractor from being called at all, which the zero in
  // extract_calls confirms below.
  nomatch->match = [](const document::Document&) { return false; };
  auto pass = Fake("Pass");
  // A fallback with an error is not fatal: the chain moves on to Take, and the call as a whole
  // succeeds.
  pass->on_extract = [](document::Document&) { return sdk::ExtractFallback(Error("cannot parse")); };
  auto take = Fake("Take");
  take->on_extract = [](document::Document& d) {
    d.Title = "taken";
    return sdk::Extracted();
  };
  auto r = mustNewRegistry({off, nomatch, pass, take});
  document::Document d = ChainPage();
  ASSERT_TRUE(r->ExtractContext(CancelToken(), d));
  EXPECT_EQ(d.Title, "taken");
  EXPECT_EQ(off->match_calls, 0);  // Match is never asked of a disabled extractor
  EXPECT_EQ(nomatch->extract_calls, 0);
  EXPECT_EQ(pass->extract_calls, 1);
}

// A step's failure is a warning only when no later step produced the
// document (or preview); otherwise it is a detail for debugging.
TEST(ExtractChainTest, StepFailureWarnsOnlyWhenNoLaterStepSucceeded) {
  // Returns the level of every log line with the given message. Because it is a list compared with
  // a one-element list, a failure logged twice or not at all fails the test just as a wrong level
  // does.
  const auto failure_level = [](const std::string& lines, std::string_view message) {
    std::istringstream in(lines);
    std::vector<std::string> levels;
    for (std::string line; std::getline(in, line);) {
      // With exceptions switched off, a line that is not JSON parses to a discarded value, which
      // is not an object and is skipped.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("message", "") == message) {
        EXPECT_EQ(j.value("Extractor", ""), "Pass") << line;
        EXPECT_EQ(j.value("error", ""), "no article found") << line;
        levels.push_back(j.value("level", ""));
      }
    }
    return levels;
  };
  // With rescued true, Take follows Pass, both calls succeed and the failure is expected at
  // "debug". With rescued false, Pass is alone, both calls fail and the same failure is expected
  // at "warn".
  for (bool rescued : {true, false}) {
    SCOPED_TRACE(rescued ? "a later step succeeds" : "no step succeeds");
    auto pass = Fake("Pass", {.Extract = true, .Preview = true});
    pass->on_extract = [](document::Document&) { return sdk::ExtractFallback(Error("no article found")); };
    pass->on_preview = [](const document::Document&) { return sdk::PreviewFallback(Error("no article found")); };
    std::vector<ExtractorPtr> chain{pass};
    if (rescued) chain.push_back(Fake("Take", {.Extract = true, .Preview = true}));
    auto r = mustNewRegistry(chain);
    const files::extract::Extractor files;
    // One capture covers the extraction and the preview. Their messages differ, so each lookup
    // below finds its own line.
    testing::LogCapture log("debug");
    document::Document d = ChainPage();
    EXPECT_EQ(r->ExtractContext(CancelToken(), d).has_value(), rescued);
    EXPECT_EQ(r->PreviewContext(CancelToken(), d, "", files).has_value(), rescued);
    const std::string lines = log.Read();
    const std::vector<std::string> want{rescued ? "debug" : "warn"};
    EXPECT_EQ(failure_level(lines, "Failed to extract content"), want) << lines;
    EXPECT_EQ(failure_level(lines, "Failed to preview content"), want) << lines;
  }
}

// An abort ends the chain whether it comes from an enricher or an extractor. The error must answer
// to both the general abort error and the extractor's own cause, so callers can test for either.
TEST(ExtractChainTest, AbortKeepsBothCauses) {
  const Error own = Error::Sentinel("rate limited");
  for (bool enricher : {true, false}) {
    auto a = Fake("Stopper", enricher ? sdk::Capabilities{.Enrich = true} : sdk::Capabilities{.Extract = true});
    a->on_extract = [&](document::Document&) { return sdk::AbortExtraction(Error::Wrap("fetch", own)); };
    auto after = Fake("After");
    auto r = mustNewRegistry({a, after});
    document::Document d = ChainPage();
    auto st = r->ExtractContext(CancelToken(), d);
    ASSERT_FALSE(st);
    // The text reads from the outside in: the registry's "extractor Stopper", then "extractor
    // aborted", then the wrapper "fetch", then the sentinel "rate limited".
    EXPECT_EQ(st.error().text(), "extractor Stopper: extractor aborted: fetch: rate limited");
    EXPECT_TRUE(st.error().Is(ErrExtractorAborted));
    EXPECT_TRUE(st.error().Is(own));
    EXPECT_EQ(after->extract_calls, 0);
  }
  auto bare = Fake("Bare");
  // An abort given no cause still carries one that can be tested for, ErrAbortedWithoutError, next
  // to the general abort error.
  bare->on_extract = [](document::Document&) { return sdk::AbortExtraction(); };
  document::Document d = ChainPage();
  auto st = mustNewRegistry({bare})->ExtractContext(CancelToken(), d);
  EXPECT_TRUE(st.error().Is(sdk::ErrAbortedWithoutError));
  EXPECT_TRUE(st.error().Is(ErrExtractorAborted));
}

TEST(ExtractChainTest, InvalidDecisionCancelAndNoExtractor) {
  auto zero = Fake("Zero");
  // A default-constructed result carries no decision. It must be reported as an error naming the
  // extractor, not taken for a success or a fallback.
  zero->on_extract = [](document::Document&) { return sdk::ExtractResult(); };
  document::Document d = ChainPage();
  auto st = mustNewRegistry({zero})->ExtractContext(CancelToken(), d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "extractor Zero: invalid extractor result");
  EXPECT_TRUE(st.error().Is(ErrInvalidExtractorResult));

  // Cancelled before the chain: nothing runs.
  CancelSource before;
  before.Cancel();
  auto x = Fake("X");
  auto r = mustNewRegistry({x});
  EXPECT_TRUE(r->ExtractContext(before.token(), d).error().Is(ErrCanceled));
  EXPECT_EQ(x->extract_calls, 0);

  // Cancelled by an extractor: the chain stops after it with the context's error.
  CancelSource during;
  auto canceller = Fake("Canceller");
  // The step reports success after cancelling the token, yet the call must fail with ErrCanceled.
  // The token therefore has to be looked at again after a step, before its success is accepted.
  canceller->on_extract = [&](document::Document&) {
    during.Cancel();
    return sdk::Extracted();
  };
  auto later = Fake("Later");
  st = mustNewRegistry({canceller, later})->ExtractContext(during.token(), d);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(later->extract_calls, 0);

  // All disabled: no extractor, the document unchanged.
  auto r2 = NewDefaultRegistry();
  Settings off;
  // Builds settings that switch off every default extractor. They are keyed by the lower-case form
  // of the name, so the map has to be filled with lowered names.
  for (const auto& e : r2->Extractors()) {
    config::Extractor c;
    c.enable = false;
    std::string name = e->Name();
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    off[name] = c;
  }
  ASSERT_TRUE(r2->Init(off));
  document::Document page = ChainPage("https://example.com/x", "<html><title>T</title><body>text</body></html>");
  // Comparing the serialized form before and after covers all serialized fields at once, so a
  // change to any of them shows up.
  const std::string before_json = page.ToJSON();
  st = r2->ExtractContext(CancelToken(), page);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoExtractorFound));
  EXPECT_EQ(st.error().text(), "no extractor found");
  EXPECT_EQ(page.ToJSON(), before_json);
}

// Prefers the calls that take the cancellation token.
class ContextFake final : public testing::FakeExtractor, public sdk::ContextExtractor, public sdk::ContextPreviewer {
 public:
  // The overrides below do not touch the counters of FakeExtractor. Counters that stay at zero
  // therefore show that the plain calls were bypassed.
  ContextFake() : FakeExtractor("Ctx", {.Extract = true, .Preview = true}) {}
  sdk::ExtractResult ExtractContext(const CancelToken& cancel, document::Document& doc) const override {
    // The text records whether the token that arrived has a deadline, which tells the caller's own
    // token from a fresh one.
    doc.Text = cancel.Deadline() ? "with deadline" : "no deadline";
    return sdk::Extracted();
  }
  sdk::PreviewResult PreviewContext(const CancelToken&, const document::Document&) const override {
    return sdk::Previewed("context preview", "");
  }
};

TEST(ExtractChainTest, ContextCallsArePreferred) {
  auto ctx = std::make_shared<ContextFake>();
  auto r = mustNewRegistry({ctx});
  // An hour is far longer than the test runs, so the deadline is present but does not expire.
  CancelSource src = CancelSource::WithTimeout(CancelToken(), std::chrono::hours(1));
  document::Document d = ChainPage();
  ASSERT_TRUE(r->ExtractContext(src.token(), d));
  EXPECT_EQ(d.Text, "with deadline");
  EXPECT_EQ(ctx->extract_calls, 0);
  const files::extract::Extractor files;
  auto p = r->PreviewContext(CancelToken(), d, "", files);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "context preview");
  EXPECT_EQ(ctx->preview_calls, 0);
}

// First swaps the registry's contents while the chain is running. Second must still be reached, so
// a running chain has to work on the list it started with, while later calls see the replacement.
TEST(ExtractChainTest, ReplaceDuringChainDoesNotAffectIt) {
  auto r = mustNewRegistry({Fake("Placeholder")});
  auto first = Fake("First");
  auto second = Fake("Second");
  auto replacement = mustNewRegistry({Fake("Other")});
  first->on_extract = [&](document::Document&) {
    r->Replace(*replacement);
    return sdk::ExtractFallback();
  };
  second->on_extract = [](document::Document& d) {
    d.Text = "second";
    return sdk::Extracted();
  };
  // The registry has to exist before First's lambda can capture it, hence the placeholder that is
  // replaced here by the list under test.
  r->Replace(*mustNewRegistry({first, second}));
  document::Document d = ChainPage();
  ASSERT_TRUE(r->ExtractContext(CancelToken(), d));
  EXPECT_EQ(d.Text, "second");
  EXPECT_EQ(r->Extractors()[0]->Name(), "Other");
}

// A preview can be asked for by name, without regard to case. The name picks where the chain
// starts, so a fallback from that extractor still leads to the next one.
TEST(PreviewChainTest, NamedAndChained) {
  auto r = NewDefaultRegistry();
  const files::extract::Extractor files;
  document::Document d = ChainPage("https://example.com/a", "<html><body><p>short</p></body></html>");
  d.Text = "a < b";

  // Readability passes on a page without an article; Basic shows the text.
  auto p = r->PreviewContext(CancelToken(), d, "READABILITY", files);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Content, "a &lt; b");
  EXPECT_EQ(p->Template, "");

  struct Case {
    std::string name;
    std::string want;
  };
  // Each reason for refusing a name has its own text: unknown, without previews, disabled, or not
  // matching the document. The two spellings of jsonld show that the error repeats the name as it
  // was requested.
  const Case cases[] = {
      {"NoSuch", "no extractor found: NoSuch"},
      {"jsonld", "no extractor found: jsonld does not provide previews"},
      {"JSONLD", "no extractor found: JSONLD does not provide previews"},
      {"Ytdlp", "no extractor found: Ytdlp is disabled"},
      {"reddit", "no extractor found: reddit does not match document"},
  };
  for (const Case& c : cases) {
    auto e = r->PreviewContext(CancelToken(), d, c.name, files);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().text(), c.want);
    EXPECT_TRUE(e.error().Is(ErrNoExtractorFound));
  }
}

// Starting at "b" skips A altogether. B falls back and C answers, so the extractors after the
// named one still take part.
TEST(PreviewChainTest, StartsAtNamedExtractor) {
  auto a = Fake("A", {.Preview = true});
  auto b = Fake("B", {.Preview = true});
  auto c = Fake("C", {.Preview = true});
  b->on_preview = [](const document::Document&) { return sdk::PreviewFallback(Error("no")); };
  auto r = mustNewRegistry({a, b, c});
  const files::extract::Extractor files;
  auto p = r->PreviewContext(CancelToken(), ChainPage(), "b", files);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "<p>C</p>");
  EXPECT_EQ(a->preview_calls, 0);

  // The registry holds the same fake objects as the test, so changing a callback now affects the
  // next call without building a new registry. The error names C, where the chain stopped, and not
  // B, which was requested.
  c->on_preview = [](const document::Document&) { return sdk::AbortPreview(Error("gone")); };
  auto ab = r->PreviewContext(CancelToken(), ChainPage(), "B", files);
  ASSERT_FALSE(ab);
  EXPECT_EQ(ab.error().text(), "extractor C: extractor aborted: gone");
  EXPECT_TRUE(ab.error().Is(ErrExtractorAborted));

  c->on_preview = [](const document::Document&) { return sdk::PreviewResult(); };
  EXPECT_EQ(r->PreviewContext(CancelToken(), ChainPage(), "B", files).error().text(),
            "extractor C: invalid extractor result");
}

// Covers local documents. The syntax comes from the file extension or from the whole file name, as
// with Makefile and Containerfile.
TEST(PreviewChainTest, Files) {
  auto r = NewDefaultRegistry();
  const files::extract::Extractor files;
  struct Case {
    std::string url;
    std::string syntax;
  };
  const Case cases[] = {
      {"file:///home/u/src/tool.py", "python"},
      {"file:///home/u/src/Makefile", "makefile"},
      {"file:///home/u/src/Containerfile", "dockerfile"},
      {"file:///home/u/src/notes", ""},
  };
  for (const Case& c : cases) {
    document::Document d = ChainPage(c.url, "");
    d.Type = document::DocType::Local;
    d.Text = "print('hi')";
    auto p = r->PreviewContext(CancelToken(), d, "", files);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Template, "code");
    // For the "code" template the content is JSON rather than HTML, so the text is compared
    // unescaped.
    const nlohmann::json j = nlohmann::json::parse(p->Content);
    EXPECT_EQ(j["text"], "print('hi')");
    if (c.syntax.empty()) {
      // For an unknown file type the key is left out altogether, not set to an empty string.
      EXPECT_FALSE(j.contains("syntax"));
    } else {
      EXPECT_EQ(j["syntax"], c.syntax);
    }
  }
  // A type without renderer: the escaped text without HTML, else the chain.
  document::Document html = ChainPage("file:///home/u/page.html", "");
  html.Type = document::DocType::Local;
  html.Text = "<b>&";
  auto p = r->PreviewContext(CancelToken(), html, "", files);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "&lt;b&gt;&amp;");
  EXPECT_EQ(p->Template, "");
  html.HTML = "<html><body>x</body></html>";
  html.Text = "x";
  p = r->PreviewContext(CancelToken(), html, "", files);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Content, "x");  // Basic's preview
}

// An HTML file gets its title and text from the markup, while a text file is taken over as it
// stands, with its leading space, final newline and existing title.
TEST(ExtractFileTest, HTMLAndText) {
  auto r = NewDefaultRegistry();
  const files::extract::Extractor files;
  document::Document d = ChainPage("file:///home/u/page.html", "");
  d.Type = document::DocType::Local;
  ASSERT_TRUE(r->ExtractFile(CancelToken(), files, "/home/u/page.html", d,
                             "<html><head><title>Page</title></head><body>Body text</body></html>"));
  EXPECT_EQ(d.Title, "Page");
  EXPECT_EQ(d.Text, "Body text");
  EXPECT_NE(d.HTML.find("Body text"), std::string::npos);

  document::Document t = ChainPage("file:///home/u/notes.txt", "");
  t.Title = "Notes";
  ASSERT_TRUE(r->ExtractFile(CancelToken(), files, "/home/u/notes.txt", t, " line\n"));
  EXPECT_EQ(t.Text, " line\n");
  EXPECT_EQ(t.Title, "Notes");
  // The metadata may not have been created at all, so it is tested before it is searched.
  EXPECT_FALSE(t.Metadata && t.Metadata->contains("type"));

  document::Document big = ChainPage("file:///home/u/big.txt", "");
  // The size limit is inclusive: 32 << 20 is 33,554,432 bytes and passes, while one byte more must
  // fail with ErrContentTooLarge.
  ASSERT_TRUE(r->ExtractFile(CancelToken(), files, "/home/u/big.txt", big, std::string(32 << 20, 'a')));
  EXPECT_EQ(big.Text.size(), std::size_t{32} << 20);
  auto st = r->ExtractFile(CancelToken(), files, "/home/u/big.txt", big, std::string((32 << 20) + 1, 'a'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(files::extract::ErrContentTooLarge));
}

// The enricher changes the title and then aborts. ExtractFile must not let such half-finished work
// reach the caller's document, which is compared as JSON before and after.
TEST(ExtractFileTest, AbortLeavesDocumentUnchanged) {
  auto stopper = Fake("Stopper", {.Enrich = true});
  stopper->on_extract = [](document::Document& d) {
    d.Title = "changed";
    return sdk::AbortExtraction(Error("refused"));
  };
  std::vector<ExtractorPtr> list = {stopper};
  for (auto& e : DefaultExtractors()) list.push_back(e);
  auto r = mustNewRegistry(list);
  const files::extract::Extractor files;
  document::Document d = ChainPage("file:///home/u/page.html", "");
  d.Title = "Before";
  const std::string before = d.ToJSON();
  auto st = r->ExtractFile(CancelToken(), files, "/home/u/page.html", d, "<html><body>x</body></html>");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrExtractorAborted));
  EXPECT_EQ(st.error().text(), "extractor Stopper: extractor aborted: refused");
  EXPECT_EQ(d.ToJSON(), before);

  // A NUL character, also behind a UTF-16 byte-order mark: bytes that are
  // merely not UTF-8 would be read as legacy text.
  auto bin = r->ExtractFile(CancelToken(), files, "/home/u/x.bin", d, std::string("\xFF\xFE\0\0", 4));
  ASSERT_FALSE(bin);
  EXPECT_TRUE(bin.error().Is(files::extract::ErrBinaryFile));
  EXPECT_EQ(d.ToJSON(), before);
}

// List returns option values as they are, while ListForDisplay replaces those that must not be
// shown.
TEST(ListTest, ListingsAndRedaction) {
  config::SettingSchema plain;
  plain.type = "string";
  plain.control = "text";
  plain.collection = "none";
  plain.sensitivity = "none";
  config::SettingSchema secret = plain;
  secret.control = "secret";
  secret.sensitivity = "secret";
  auto opt = [](std::string key, config::SettingSchema s) {
    sdk::OptionMetadata m;
    m.Key = std::move(key);
    m.Label = "L";
    m.Description = "D.";
    m.Schema = std::move(s);
    m.Effect = "runtime";
    return m;
  };
  // "extra" is an accepted option but has no metadata describing it. Such an option must be
  // redacted like a secret one, since nothing declares it fit to show.
  auto video = std::make_shared<DescribedExtractor>(
      "Video", std::vector{opt("format", plain), opt("token", secret)},
      std::set<std::string>{"format", "token", "extra"});
  auto plain_ex = Fake("Plain", {.Extract = true, .Preview = true});
  auto r = mustNewRegistry({video, plain_ex});
  auto cfg = std::make_shared<config::Extractor>();
  cfg->enable = true;
  cfg->options = {{"format", config::Value("best")}, {"token", config::Value("s3cret")}, {"extra", config::Value(1)}};
  ASSERT_TRUE(video->SetConfig(cfg));

  const auto list = r->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Options.at("token").as_string(), "s3cret");
  const auto shown = r->ListForDisplay();
  EXPECT_EQ(shown[0].Options.at("format").as_string(), "best");
  EXPECT_EQ(shown[0].Options.at("token").as_string(), "[REDACTED]");
  // The value was set as the number 1, yet it is shown as the same placeholder string as the
  // token.
  EXPECT_EQ(shown[0].Options.at("extra").as_string(), "[REDACTED]");
  // The exact text also pins the order of the keys, and that an extractor without options gets no
  // options key.
  EXPECT_EQ(ToJSON(shown[1]),
            R"({"name":"Plain","description":"Plain test extractor.","enabled":true,)"
            R"("capabilities":{"enrich":false,"extract":true,"preview":true}})");

  const auto matching = r->ListMatchingPreview(ChainPage());
  ASSERT_EQ(matching.size(), 1u);
  EXPECT_EQ(matching[0].Name, "Plain");
}

}  // namespace
}  // namespace vesko::server::extractor
