// Extract of the Twitter extractor over a generated timeline of 500 tweets
// and of the GitHub extractor over a generated issue page with 300
// comments, each at 1x to 4x, beside the bare parse of the 1x pages
// (argument 0: timeline, 1: issue). The complexity line shows whether the time
// grows linearly with the page.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/html/dom.h"
#include "server/extractor/extractors/github/github.h"
#include "server/extractor/extractors/twitter/twitter.h"

namespace {

namespace extractor = vesko::server::extractor;
namespace document = vesko::server::document;

// Builds a page with one article per tweet. Zero tweets give an empty main element.
std::string Timeline(int tweets) {
  std::string out = "<!DOCTYPE html><html><head><title>Home / X</title></head><body><main>";
  for (int i = 0; i < tweets; ++i) {
    const std::string n = std::to_string(i);
    // Handles repeat after 37 tweets while the display name carries the tweet number, so one
    // handle appears under several names. In 500 tweets, user_0 writes 14.
    const std::string user = "user_" + std::to_string(i % 37);
    // The status number is unique per tweet, and the text holds two kinds of shortened link: one
    // carries its full target in data-expanded-url, the other has no such attribute and shows only
    // a target cut off with an ellipsis. An extractor has to handle both.
    out += "<article data-testid=\"tweet\" role=\"article\"><div data-testid=\"User-Name\"><a href=\"/" + user +
           "\"><span>User " + n + "</span></a><a href=\"/" + user + "\">@" + user + "</a></div><a href=\"/" + user +
           "/status/" + std::to_string(1000000 + i) + "\"><time datetime=\"2024-05-01T10:00:00.000Z\">May 1</time>"
           "</a><div data-testid=\"tweetText\" lang=\"en\" dir=\"auto\"><span>Tweet number " + n +
           " about the new release, with notes at </span><a href=\"https://t.co/a" + n +
           "\" data-expanded-url=\"https://example.com/notes/" + n + "\">https://t.co/a" + n +
           "</a><span> and a long link </span><a href=\"https://t.co/b" + n + "\">example.org/a-very-long\xE2\x80\xA6"
           "</a></div><div data-testid=\"tweetPhoto\"><img src=\"https://pbs.twimg.com/media/p" + n +
           ".jpg\" alt=\"Image\"></div><div role=\"group\"><button>Reply</button><button>Repost</button></div>"
           "</article>";
  }
  return out + "</main></body></html>";
}

// The issue's own body comes first, with a different set of test ids from the comments, which
// follow in a container of their own. With zero comments that container is empty.
std::string IssuePage(int comments) {
  std::string out =
      "<!DOCTYPE html><html><head><title>Crash on start · Issue #12 · owner/repo</title></head><body>"
      "<bdi data-testid=\"issue-title\">Crash on start</bdi><span data-testid=\"header-state\">Open</span>"
      "<div data-testid=\"issue-labels\"><a href=\"/l/bug\">bug<span class=\"sr-only\">label</span></a></div>"
      "<div data-testid=\"issue-body\"><div><a data-testid=\"issue-body-header-author\" href=\"/alice\">alice</a>"
      "<relative-time datetime=\"2024-03-01T09:00:00Z\">Mar 1</relative-time></div><div "
      "data-testid=\"issue-body-viewer\"><div class=\"markdown-body\"><p>It crashes on start. See <a "
      "href=\"/owner/repo/blob/main/x.go\">x.go</a>.</p><ul><li><input type=\"checkbox\" checked> reproduced</li>"
      "</ul></div></div></div><div data-testid=\"issue-viewer-comments-container\">";
  for (int i = 0; i < comments; ++i) {
    const std::string n = std::to_string(i);
    // Links and images are relative, including the second address in srcset, so resolving them
    // against the page URL is part of the work. The number n keeps boxes, authors and targets
    // distinct.
    out += "<div data-testid=\"comment-viewer-outer-box-" + n + "\"><div data-testid=\"comment-header\"><a "
           "data-testid=\"avatar-link\" href=\"/user" + n + "\">user" + n + "</a><a href=\"#issuecomment-" + n +
           "\"><relative-time datetime=\"2024-03-02T10:00:00Z\">Mar 2</relative-time></a></div><div "
           "class=\"markdown-body\"><p>Comment " + n + " with <code>code</code>, a <a href=\"/owner/repo/pull/" + n +
           "\">link</a> and an <img src=\"img" + n + ".png\" srcset=\"img" + n + "@2x.png 2x\"> image.</p>"
           "<blockquote><p>Quoted text of the previous comment.</p></blockquote></div></div>";
  }
  return out + "</div></body></html>";
}

// Times Extract on a ready-made page and reports how many extra documents came out. That count is
// a check on the timing: an extractor that gave up early would look fast, but would show too few
// documents.
template <class Extractor>
void RunSitePostsExtract(benchmark::State& state, const std::string& url, const std::string& html) {
  const Extractor e;
  // Declared outside the loop because the document it is read from dies with each iteration. The
  // input doesn't change, so the last count stands for the run.
  std::size_t extra = 0;
  for (auto _ : state) {
    // Starting from an empty document makes the count that of a single Extract and not a running
    // total. Copying the page in is timed as well.
    document::Document doc;
    doc.URL = url;
    doc.HTML = html;
    benchmark::DoNotOptimize(e.Extract(doc));
    extra = doc.ExtraDocuments.size();
  }
  // A plain counter is printed as it is, not divided by iterations or time.
  state.counters["documents"] = static_cast<double>(extra);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
  // Bytes, not tweets or comments, are the input size for the complexity fit, which makes both
  // extractors' results comparable.
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
}

// Argument 4 stands for 2,000 tweets.
void BM_TwitterTimelineExtract(benchmark::State& state) {
  RunSitePostsExtract<extractor::twitter::TwitterExtractor>(state, "https://x.com/home",
                                                            Timeline(500 * static_cast<int>(state.range(0))));
}
// Argument 4 stands for 1,200 comments.
void BM_GitHubIssueExtract(benchmark::State& state) {
  RunSitePostsExtract<extractor::github::GitHubExtractor>(state, "https://github.com/owner/repo/issues/12",
                                                          IssuePage(300 * static_cast<int>(state.range(0))));
}

// The parse alone, the floor under both extractors.
void BM_SitePostsParseOnly(benchmark::State& state) {
  // The counts equal those of argument 1 in the two Extract benchmarks; change them together, or
  // the parse time no longer belongs to the same pages.
  const std::string html = state.range(0) == 0 ? Timeline(500) : IssuePage(300);
  // The parse result is a temporary, so each iteration also pays for destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(vesko::platform::html::Document::Parse(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// The argument selects a page here and is no scale, so there is no complexity fit.
BENCHMARK(BM_SitePostsParseOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwitterTimelineExtract)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_GitHubIssueExtract)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
