// Extract and Preview of the Reddit and Stack Exchange extractors over
// generated pages: a Reddit thread of 2,000 comments per unit (top-level
// comments with replies three levels deep, bodies in their slots or, in the
// second layout, left for the comment's own text) and a question page with
// 100 answers per unit. The units run from 1 to 10; the fitted complexity
// should come out linear.
#include <benchmark/benchmark.h>

#include <string>

#include "server/extractor/extractors/reddit/reddit.h"
#include "server/extractor/extractors/stackexchange/stackexchange.h"

namespace {

namespace extractor = vesko::server::extractor;
namespace document = vesko::server::document;

// Builds HTML pages in memory and times two extractors on them, through Extract and through
// Preview. The page builders feed the document builders, which add a URL, and each benchmark does
// this once before its loop, so generation is not timed. The benchmark argument times a per-unit
// constant gives the number of comments or answers, and the same product is reported as N for the
// complexity fit, so both must use the same constant. A decision other than DecisionDone marks the
// run as failed.
constexpr int kRedditCommentsPerUnit = 2000;
constexpr int kAnswersPerUnit = 100;

// Leaves the shreddit-comment element open on purpose: the caller appends replies inside it and
// then writes the closing tags. The score is id % 97, so it stays between 0 and 96; id 100 gets 3.
std::string BenchRedditComment(int id, int depth, bool slotted) {
  const std::string n = std::to_string(id);
  std::string out = "<shreddit-comment thingid=\"t1_c" + n + "\" author=\"user" + n + "\" score=\"" +
                    std::to_string(id % 97) + "\" depth=\"" + std::to_string(depth) +
                    "\" created-timestamp=\"2024-01-02T03:04:05Z\"><div slot=\"commentMeta\"><a href=\"/user/user" + n +
                    "\">user" + n + "</a></div>";
  // Only the opening tag differs between the two layouts; the body and its closing div are shared.
  out += slotted ? "<div slot=\"comment\">" : "<div>";
  out += "<p>Comment " + n + " says the build &amp; the tests pass after the <a href=\"/r/Go/wiki/faq\">faq</a> fix."
         "</p><p>Second paragraph with <code>go test ./...</code> output.</p></div>"
         "<shreddit-comment-action-row><button>Reply</button></shreddit-comment-action-row>";
  return out;
}

std::string BenchRedditPage(int units, bool slotted) {
  std::string out =
      "<!DOCTYPE html><html><head><title>Build fails : r/Go</title></head><body>"
      "<shreddit-post post-id=\"t3_abc123\" author=\"op\" subreddit-prefixed-name=\"r/Go\" score=\"321\">"
      "<h1 slot=\"title\">Build fails after update</h1><div slot=\"text-body\"><p>The build fails.</p></div>"
      "</shreddit-post><shreddit-comment-tree>";
  const int total = units * kRedditCommentsPerUnit;
  // The header has no increment because the inner loop advances id. One unit gives 2,000 / 4 = 500
  // chains.
  for (int id = 0; id < total;) {
    // A top-level comment with a chain of three replies.
    int opened = 0;
    // Each comment is appended inside the one before it, so the nesting matches the depth
    // attribute, 0 to 3. The check against total would cut the last chain short if the count were
    // not a multiple of four, and opened records how many elements really need closing.
    for (int depth = 0; depth < 4 && id < total; ++depth, ++id, ++opened) out += BenchRedditComment(id, depth, slotted);
    // Closing only after the whole chain is what makes the comments nested rather than siblings.
    for (int i = 0; i < opened; ++i) out += "</shreddit-comment>";
  }
  out += "</shreddit-comment-tree></body></html>";
  return out;
}

std::string BenchQuestionPage(int units) {
  std::string out =
      "<!DOCTYPE html><html><head><title>Q - Stack Overflow</title></head><body>"
      "<div id=\"question-header\"><h1>How do I sort a map by value?</h1></div>"
      "<div class=\"question\"><div class=\"js-vote-count\">42</div><div class=\"s-prose js-post-body\">"
      "<p>I have a map &amp; want it sorted.</p><pre><code>m := map[string]int{}</code><div>Copy</div></pre></div>"
      "<a class=\"post-tag\">go</a><div class=\"post-signature\"><time itemprop=\"dateCreated\" "
      "datetime=\"2024-03-05 14:07:09Z\"></time><div class=\"user-details\"><a>asker</a></div></div></div>";
  const int total = units * kAnswersPerUnit;
  for (int i = 0; i < total; ++i) {
    const std::string n = std::to_string(i);
    // Exactly one answer, the fourth, is marked as accepted, at every page size. The vote count
    // equals the index, so votes rise down the page and the accepted answer has 3. The code sample
    // carries escaped less-than signs, which have to be decoded to get the original text.
    out += std::string("<div class=\"answer") + (i == 3 ? " accepted-answer" : "") +
           "\"><div class=\"js-vote-count\">" + n + "</div><div class=\"s-prose js-post-body\"><p>Answer " + n +
           ": use <code>sort.Slice</code> with a <a href=\"/q/" + n + "\">comparison</a>.</p><pre><code>sort.Slice("
           "keys, func(i, j int) bool { return m[keys[i]] &lt; m[keys[j]] })</code></pre></div>"
           "<div class=\"post-signature\"><time itemprop=\"dateCreated\" datetime=\"2024-03-06T01:00:00+02:00\">"
           "</time><div class=\"user-details\"><a>user" + n + "</a></div></div></div>";
  }
  out += "</body></html>";
  return out;
}

// The abc123 in the URL path matches the post-id t3_abc123 in the generated page; change them
// together.
document::Document BenchRedditDoc(int units, bool slotted) {
  document::Document doc;
  doc.URL = "https://www.reddit.com/r/Go/comments/abc123/build_fails/";
  doc.HTML = BenchRedditPage(units, slotted);
  return doc;
}

void BM_RedditExtract(benchmark::State& state, bool slotted) {
  const document::Document page = BenchRedditDoc(static_cast<int>(state.range(0)), slotted);
  const extractor::reddit::RedditExtractor e;
  for (auto _ : state) {
    // Extract writes its result into the document, so every iteration starts from an unextracted
    // copy. The copy is made inside the loop and its cost, which grows with the HTML, is part of
    // the measured time.
    document::Document doc = page;
    const auto r = e.Extract(doc);
    if (r.Decision() != extractor::sdk::DecisionDone) state.SkipWithError("extract failed");
    // Keeps the compiler from treating the extracted text as unused.
    benchmark::DoNotOptimize(doc.Text.data());
  }
  // N is the number of comments, not the argument: an argument of 5 reports 10,000.
  state.SetComplexityN(state.range(0) * kRedditCommentsPerUnit);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.HTML.size()));
}

void BM_RedditPreview(benchmark::State& state) {
  const document::Document page = BenchRedditDoc(static_cast<int>(state.range(0)), true);
  const extractor::reddit::RedditExtractor e;
  for (auto _ : state) {
    // Preview gets the const page directly and returns its content in the response, so unlike the
    // Extract benchmark this loop makes no copy of the page itself.
    const auto r = e.Preview(page);
    if (r.Decision() != extractor::sdk::DecisionDone) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(r.Response().Content.data());
  }
  state.SetComplexityN(state.range(0) * kRedditCommentsPerUnit);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.HTML.size()));
}

document::Document BenchQuestionDoc(int units) {
  document::Document doc;
  doc.URL = "https://stackoverflow.com/questions/123/how-do-i-sort";
  doc.HTML = BenchQuestionPage(units);
  return doc;
}

void BM_StackExchangeExtract(benchmark::State& state) {
  const document::Document page = BenchQuestionDoc(static_cast<int>(state.range(0)));
  const extractor::stackexchange::StackExchangeExtractor e;
  for (auto _ : state) {
    document::Document doc = page;
    const auto r = e.Extract(doc);
    if (r.Decision() != extractor::sdk::DecisionDone) state.SkipWithError("extract failed");
    benchmark::DoNotOptimize(doc.Text.data());
  }
  // An argument of 10 reports N = 1,000 answers. N values are comparable within this page type
  // only, since an answer and a Reddit comment differ in markup size.
  state.SetComplexityN(state.range(0) * kAnswersPerUnit);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.HTML.size()));
}

void BM_StackExchangePreview(benchmark::State& state) {
  const document::Document page = BenchQuestionDoc(static_cast<int>(state.range(0)));
  const extractor::stackexchange::StackExchangeExtractor e;
  for (auto _ : state) {
    const auto r = e.Preview(page);
    if (r.Decision() != extractor::sdk::DecisionDone) state.SkipWithError("preview failed");
    benchmark::DoNotOptimize(r.Response().Content.data());
  }
  state.SetComplexityN(state.range(0) * kAnswersPerUnit);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.HTML.size()));
}

}  // namespace

// Both captures run the same function and differ only in the slotted flag. Complexity(oN) fits a
// linear curve across the four sizes instead of searching for the best one, so growth that is not
// linear shows up as a larger RMS error.
BENCHMARK_CAPTURE(BM_RedditExtract, slotted, true)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_RedditExtract, own_text, false)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_RedditPreview)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_StackExchangeExtract)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_StackExchangePreview)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
