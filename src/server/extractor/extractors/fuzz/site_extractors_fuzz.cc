// libFuzzer target: any bytes, taken as the page of a GitHub repository,
// issue list and pull request, of a Discourse topic, of any page with
// videos, of a Reddit post, a Stack Exchange question, a Bluesky profile or
// post, a ChatGPT conversation, a GitHub issue, a Twitter timeline or tweet,
// a Mastodon page and a Notion page, must go through Match, Extract and Preview without crashing,
// recursing without bound or hanging; the bytes taken as page JSON must
// be searched for the README without trouble. Results must keep their
// promises: the video list is JSON, a Discourse topic has posts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/extractor/extractors/bluesky/bluesky.h"
#include "server/extractor/extractors/chatgpt/chatgpt.h"
#include "server/extractor/extractors/discourse/discourse.h"
#include "server/extractor/extractors/github/github.h"
#include "server/extractor/extractors/mastodon/mastodon.h"
#include "server/extractor/extractors/notion/notion.h"
#include "server/extractor/extractors/reddit/reddit.h"
#include "server/extractor/extractors/stackexchange/stackexchange.h"
#include "server/extractor/extractors/twitter/twitter.h"
#include "server/extractor/extractors/video/video.h"

namespace extractor = vesko::server::extractor;
namespace document = vesko::server::document;
namespace sdk = extractor::sdk;

namespace {

// `may_abort`: the extractor stops the chain on pages it cannot use.
void RunFuzzExtractor(const sdk::Extractor& e, std::string_view url, std::string_view html, bool may_abort = false) {
  document::Document doc;
  doc.URL = std::string(url);
  doc.HTML = std::string(html);
  if (!e.Match(doc)) return;
  const sdk::PreviewResult p = e.Preview(doc);
  if (p.Decision() != sdk::DecisionDone && p.Decision() != sdk::DecisionContinue) std::abort();
  const sdk::ExtractResult r = e.Extract(doc);
  if (r.Decision() != sdk::DecisionDone && r.Decision() != sdk::DecisionContinue &&
      !(may_abort && r.Decision() == sdk::DecisionAbort)) {
    std::abort();
  }
  for (const document::Document& extra : doc.ExtraDocuments) {
    if (extra.URL.empty() || !extra.Metadata) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const extractor::github::GitHubExtractor github;
  static const extractor::discourse::DiscourseExtractor discourse;
  static const extractor::video::EmbeddedVideoExtractor video;
  static const extractor::reddit::RedditExtractor reddit;
  static const extractor::stackexchange::StackExchangeExtractor stackexchange;
  static const extractor::bluesky::BlueskyExtractor bluesky;
  static const extractor::chatgpt::ChatGPTExtractor chatgpt;
  static const extractor::twitter::TwitterExtractor twitter;
  static const extractor::mastodon::MastodonExtractor mastodon;
  static const extractor::notion::NotionExtractor notion;

  RunFuzzExtractor(reddit, "https://www.reddit.com/r/Go/comments/abc123/title/", text);
  RunFuzzExtractor(stackexchange, "https://stackoverflow.com/questions/123/how-do-i-sort", text);
  RunFuzzExtractor(bluesky, "https://bsky.app/profile/alice.test", text);
  RunFuzzExtractor(bluesky, "https://bsky.app/profile/alice.test/post/3kabc", text);
  RunFuzzExtractor(chatgpt, "https://chatgpt.com/c/abc", text, true);
  RunFuzzExtractor(twitter, "https://x.com/home", text);
  RunFuzzExtractor(twitter, "https://twitter.com/ann/status/123", text);
  RunFuzzExtractor(mastodon, "https://social.example/@ann",
                   std::string(extractor::mastodon::kMarker) + std::string(text));
  RunFuzzExtractor(notion, "https://team.notion.site/Page-1", text, true);
  (void)extractor::bluesky::canonicalPostURL(text, nullptr);
  (void)extractor::twitter::canonicalStatusURL(text, nullptr);
  (void)extractor::twitter::normalizeTweetTextLinks(text);
  (void)extractor::chatgpt::conversationURL(text);

  for (std::string_view url : {"https://github.com/owner/repo", "https://github.com/owner/repo/issues",
                               "https://github.com/owner/repo/pull/1", "https://github.com/owner/repo/issues/12"}) {
    RunFuzzExtractor(github, url, text);
  }
  // The marker first, so that the page itself is assembled.
  const std::string topic = "<meta name=generator content=Discourse>" + std::string(text);
  RunFuzzExtractor(discourse, "https://forum.example.org/t/topic/123", topic);
  if (auto t = extractor::discourse::parseDiscourseTopic(
          [&] {
            document::Document d;
            d.URL = "https://forum.example.org/t/123";
            d.HTML = topic;
            return d;
          }());
      t && t->Posts.empty()) {
    std::abort();
  }

  document::Document page;
  page.HTML = std::string(text);
  if (video.Match(page) && video.Extract(page).Decision() == sdk::DecisionDone) {
    const auto& videos = page.Metadata->at("videos");
    const auto list = nlohmann::json::parse(videos.get<std::string>(), nullptr, false);
    if (!list.is_array() || list.empty()) std::abort();
  }

  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!json.is_discarded()) (void)extractor::github::findRichText(json);
  (void)extractor::discourse::discourseTopicURL(text);
  (void)extractor::github::urlParts(text);
  return 0;
}
