// Every selector the site extractors use, against small pages that hold a
// match and a near miss for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html/dom.h"
#include "platform/html/selector.h"

namespace vesko::platform::html {
namespace {

struct Case {
  std::string_view selector;
  std::string_view html;
  // The "k" attributes of the matches, in document order, joined by ",".
  std::string_view want;
};

std::string Keys(const std::vector<Node*>& nodes) {
  std::string out;
  for (const Node* n : nodes) {
    if (!out.empty()) out += ',';
    out += n->AttrOr("k", "?");
  }
  return out;
}

void Check(const Case& c) {
  auto sel = Selector::Parse(c.selector);
  ASSERT_TRUE(sel) << c.selector << ": " << sel.error().text();
  auto doc = Document::Parse(c.html);
  ASSERT_TRUE(doc) << c.selector;
  EXPECT_EQ(Keys(doc->FindAll(*sel)), c.want) << c.selector;
}

TEST(SiteSelectorsTest, RedditPosts) {
  const Case cases[] = {
      {"shreddit-post", "<shreddit-post k=1></shreddit-post><shreddit-posts k=n></shreddit-posts>", "1"},
      {R"([data-fullname^="t3_"])", "<div k=1 data-fullname=t3_ab></div><div k=n data-fullname=t1_x></div>", "1"},
      {R"([data-testid="post-container"])", "<div k=1 data-testid=post-container></div><div data-testid=post></div>",
       "1"},
      {R"([itemtype$="/DiscussionForumPosting"])",
       "<div k=1 itemtype=https://schema.org/DiscussionForumPosting></div><div itemtype=x/DiscussionForumPostings>",
       "1"},
      {R"([itemtype$="/SocialMediaPosting"])", "<div k=1 itemtype='http://schema.org/SocialMediaPosting'></div>", "1"},
      {"main article", "<article k=n></article><main><div><article k=1></article></div></main>", "1"},
      {R"([slot="text-body"])", "<div k=1 slot=text-body></div><div slot=text-bodyx></div>", "1"},
      {"shreddit-post-text-body", "<shreddit-post-text-body k=1></shreddit-post-text-body>", "1"},
      {R"([data-testid="post-content"])", "<div k=1 data-testid=post-content></div>", "1"},
      {R"([data-click-id="text"])", "<div k=1 data-click-id=text></div><div data-click-id=body></div>", "1"},
      {".usertext-body .md", "<div class=md k=n></div><div class=usertext-body><p><div class=md k=1></div></div>", "1"},
      {".entry .usertext-body .md",
       "<div class=entry><div class=usertext-body><div class=md k=1></div></div></div>"
       "<div class=usertext-body><div class=md k=n></div></div>",
       "1"},
      {R"([itemprop="articleBody"]:not(meta))", "<meta k=n itemprop=articleBody content=x><div k=1 itemprop=articleBody>",
       "1"},
      {R"([itemprop="text"]:not(meta))", "<meta itemprop=text content=x><p k=1 itemprop=text>t</p>", "1"},
      {"img, video, audio", "<p><video k=1></video><img k=2><audio k=3></audio><picture></picture>", "1,2,3"},
      {R"(h1[slot="title"])", "<h1 k=1 slot=title>t</h1><h2 slot=title>u</h2>", "1"},
      {R"(h1[slot="title"], [itemprop="headline"], p.title a.title)",
       "<p class=title><a class=title k=1>a</a></p><span k=2 itemprop=headline></span><h1 k=3 slot=title></h1>",
       "1,2,3"},
      {"p.title a.title", "<p class=title><a class=title k=1>x</a><a k=n>y</a></p><div class=title><a class=title k=n>",
       "1"},
      {R"([data-testid="post-title"])", "<h3 k=1 data-testid=post-title></h3>", "1"},
      {R"([itemprop="headline"])", "<h1 k=1 itemprop=headline></h1>", "1"},
      {R"([slot="authorName"])", "<a k=1 slot=authorName></a><a slot=authorname></a>", "1"},
      {R"([data-testid="post_author_link"])", "<a k=1 data-testid=post_author_link></a>", "1"},
      {R"([noun="post_author"])", "<a k=1 noun=post_author></a>", "1"},
      {R"([rel="author"])", "<a k=1 rel=author></a><a rel=authors></a>", "1"},
      {".tagline .author", "<p class=tagline>by <a class=author k=1>u</a></p><a class=author k=n>", "1"},
      {R"([data-click-id="score"])", "<div k=1 data-click-id=score></div>", "1"},
      {R"([data-testid="post-score"])", "<div k=1 data-testid=post-score></div>", "1"},
      {R"([itemprop="upvoteCount"])", "<data k=1 itemprop=upvoteCount></data>", "1"},
      {".score.unvoted", "<div class='score unvoted' k=1></div><div class=score k=n></div><div class=unvoted>", "1"},
      {R"([itemprop="datePublished"])", "<time k=1 itemprop=datePublished></time>", "1"},
      {"time[datetime]", "<time k=1 datetime=2020></time><time k=n>x</time>", "1"},
      {R"([slot="post-flair"])", "<span k=1 slot=post-flair></span>", "1"},
      {".linkflairlabel", "<span k=1 class=linkflairlabel></span>", "1"},
      {R"([slot="outbound-link"])", "<a k=1 slot=outbound-link></a>", "1"},
      {R"(a[data-click-id="body"])", "<a k=1 data-click-id=body></a><div data-click-id=body></div>", "1"},
      {R"(meta[property="og:title"])", "<meta k=1 property=og:title content=t><meta property=og:type>", "1"},
      {R"(meta[name="twitter:title"])", "<meta k=1 name=twitter:title content=t>", "1"},
      {R"(meta[itemprop="articleBody"])", "<meta k=1 itemprop=articleBody content=t><p itemprop=articleBody>", "1"},
      {R"(meta[itemprop="text"])", "<meta k=1 itemprop=text content=t>", "1"},
      {R"(script[type="application/ld+json"])",
       "<script k=1 type=application/ld+json>{}</script><script type=text/javascript></script>", "1"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(SiteSelectorsTest, RedditComments) {
  const Case cases[] = {
      {"shreddit-comment", "<shreddit-comment k=1><shreddit-comment k=2></shreddit-comment></shreddit-comment>", "1,2"},
      {R"([data-fullname^="t1_"])", "<div k=1 data-fullname=t1_x></div><div data-fullname=t3_x>", "1"},
      {R"([data-testid="comment"])", "<div k=1 data-testid=comment></div><div data-testid=comments>", "1"},
      {R"([itemtype$="/Comment"])", "<div k=1 itemtype=https://schema.org/Comment></div><div itemtype=/Comments>", "1"},
      {"button, script, style, svg, shreddit-comment-action-row, [slot=actionRow], [slot=commentMeta], "
       "[slot=commentAvatar]",
       "<div><button k=1></button><script k=2></script><style k=3></style><svg k=4></svg>"
       "<shreddit-comment-action-row k=5></shreddit-comment-action-row><div k=6 slot=actionRow></div>"
       "<div k=7 slot=commentMeta></div><div k=8 slot=commentAvatar></div><p k=n slot=other></p></div>",
       "1,2,3,4,5,6,7,8"},
      {R"([slot="commentMeta"] a)", "<div slot=commentMeta><span><a k=1>u</a></span></div><a k=n>", "1"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(SiteSelectorsTest, StackExchange) {
  const Case cases[] = {
      {".question .js-post-body",
       "<div class=question><div class=js-post-body k=1></div></div><div class=answer><div class='js-post-body' k=n>",
       "1"},
      {".js-post-body", "<div class='s-prose js-post-body' k=1></div>", "1"},
      {"#question-header h1", "<div id=question-header><h1 k=1>Q</h1></div><h1 k=n>", "1"},
      {".answer", "<div class='answer accepted-answer' k=1></div><div class=answers k=n></div>", "1"},
      {".s-prose", "<div class=s-prose k=1></div>", "1"},
      {".question", "<div class=question k=1></div>", "1"},
      {"pre div", "<pre><span><div k=1></div></span></pre><div k=n></div>", "1"},
      {".post-signature .user-details a",
       "<div class=post-signature><div class=user-details><a k=1>a</a></div></div><div class=user-details><a k=n>",
       "1"},
      {".user-details a", "<div class=user-details><a k=1>a</a><span><a k=2>b</a></span></div>", "1,2"},
      {".js-vote-count", "<div class=js-vote-count k=1>3</div>", "1"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(SiteSelectorsTest, Twitter) {
  const Case cases[] = {
      {R"([itemtype$="/SocialMediaPosting"], article[data-tweet-id], article[data-testid="tweet"], )"
       R"(article[role="article"], [data-testid="tweet"])",
       "<article k=1 data-tweet-id=1><div k=2 data-testid=tweet></div></article><article k=3 role=article></article>"
       "<div k=4 itemtype=https://schema.org/SocialMediaPosting></div><article k=n role=main></article>",
       "1,2,3,4"},
      {R"([data-testid="tweetText"])", "<div k=1 data-testid=tweetText></div>", "1"},
      {R"([data-contents="true"])", "<div k=1 data-contents=true></div><div data-contents=false>", "1"},
      {R"([lang][dir="auto"])", "<div k=1 lang=en dir=auto></div><div k=n dir=auto></div>", "1"},
      {R"([dir="auto"])", "<div k=1 lang=en dir=auto></div><div k=2 dir=auto></div><div dir=ltr>", "1,2"},
      {R"([data-testid="tweetPhoto"] img, img[src*="pbs.twimg.com/media/"], video[poster])",
       "<div data-testid=tweetPhoto><img k=1 src=a.png></div><img k=2 src=https://pbs.twimg.com/media/x.jpg>"
       "<video k=3 poster=p.png></video><video k=n></video><img k=n src=https://pbs.twimg.com/profile/x.jpg>",
       "1,2,3"},
      {R"(meta[itemprop="url"])", "<meta k=1 itemprop=url content=u>", "1"},
      {R"(link[itemprop="url"])", "<link k=1 itemprop=url href=u><meta itemprop=url>", "1"},
      {"a[href]", "<a k=1 href=x></a><a k=n name=y></a>", "1"},
      {R"(a[href*="/status/"])", "<a k=1 href=/u/status/1></a><a k=n href=/u/statuses></a>", "1"},
      {R"([itemprop="author"])", "<div k=1 itemprop=author></div>", "1"},
      {R"(meta[itemprop="name"])", "<meta k=1 itemprop=name content=N>", "1"},
      {R"(meta[itemprop="alternateName"])", "<meta k=1 itemprop=alternateName content=@h>", "1"},
      {R"([data-testid="User-Name"])", "<div k=1 data-testid=User-Name></div>", "1"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(SiteSelectorsTest, MastodonAndGitHub) {
  const Case cases[] = {
      {".status, .detailed-status", "<div class=detailed-status k=1><div class=status k=2></div></div>"
                                    "<div class=status__content k=n></div>", "1,2"},
      {".status__content", "<div class=status__content k=1></div>", "1"},
      {".status__relative-time, .detailed-status__datetime",
       "<a class=detailed-status__datetime k=1></a><a class=status__relative-time k=2></a>", "1,2"},
      {".display-name", "<span class=display-name k=1></span>", "1"},
      {R"([data-testid="issue-title"])", "<bdi k=1 data-testid=issue-title></bdi>", "1"},
      {R"(#issue-body-viewer, [data-testid="issue-body-viewer"])",
       "<div id=issue-body-viewer k=1></div><div data-testid=issue-body-viewer k=2></div>", "1,2"},
      {R"([data-testid="issue-body"])", "<div k=1 data-testid=issue-body></div>", "1"},
      {R"([data-testid="markdown-body"], .markdown-body)",
       "<div class='markdown-body x' k=1><div data-testid=markdown-body k=2></div></div>", "1,2"},
      {R"([data-testid="issue-viewer-comments-container"])",
       "<div k=1 data-testid=issue-viewer-comments-container></div>", "1"},
      {R"([data-testid="comment-header"], .timeline-comment-header)",
       "<div class=timeline-comment-header k=1></div><div data-testid=comment-header k=2></div>", "1,2"},
      {R"([data-testid^="comment-viewer-outer-box"], .timeline-comment)",
       "<div data-testid=comment-viewer-outer-box-123 k=1></div><div class=timeline-comment k=2></div>"
       "<div data-testid=x-comment-viewer-outer-box></div>",
       "1,2"},
      {R"([data-testid="issue-labels"] a)", "<div data-testid=issue-labels><a k=1>bug</a></div><a k=n>", "1"},
      {R"(.sr-only, [role="tooltip"])", "<span class=sr-only k=1></span><div role=tooltip k=2></div>", "1,2"},
      {R"([data-testid="issue-body-header-author"], [data-testid="avatar-link"], .author)",
       "<a class=author k=1></a><a data-testid=avatar-link k=2></a><a data-testid=issue-body-header-author k=3>",
       "1,2,3"},
      {"relative-time, time", "<relative-time k=1></relative-time><time k=2></time>", "1,2"},
      {R"([data-testid="issue-body-header-link"], a[href*="#issuecomment-"])",
       "<a k=1 href=/o/r/issues/1#issuecomment-9></a><a k=2 data-testid=issue-body-header-link></a><a href=#x>",
       "1,2"},
      {"script, style, button, form", "<script k=1></script><style k=2></style><button k=3></button><form k=4>",
       "1,2,3,4"},
      {"[href], [src]", "<a k=1 href=x></a><img k=2 src=y><a k=n name=z></a>", "1,2"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(SiteSelectorsTest, NotionAndWikipedia) {
  const Case cases[] = {
      {".notion-page-content", "<div class=notion-page-content k=1></div><div class=notion-page-content-inner>", "1"},
      {".notion-page-content-inner", "<div class=notion-page-content-inner k=1></div>", "1"},
      {"[class*='notion-'][class*='-block']",
       "<div class='notion-text-block' k=1></div><div class='notion-page' k=n></div><div class='x-block' k=n></div>",
       "1"},
      {".notion-page-block h1", "<div class=notion-page-block><h1 k=1>T</h1></div><h1 k=n>", "1"},
      {"#mw-content-text .mw-parser-output",
       "<div class=mw-parser-output k=n></div><div id=mw-content-text><div class=mw-parser-output k=1></div></div>",
       "1"},
      {".mw-parser-output", "<div class=mw-parser-output k=1></div>", "1"},
      {"#firstHeading .mw-page-title-main", "<h1 id=firstHeading><span class=mw-page-title-main k=1>T</span></h1>",
       "1"},
      {"#firstHeading", "<h1 id=firstHeading k=1></h1><h1 id=firstheading k=n></h1>", "1"},
      {"#catlinks .mw-normal-catlinks li a",
       "<div id=catlinks><div class=mw-normal-catlinks><ul><li><a k=1>C</a></li></ul></div>"
       "<div class=mw-hidden-catlinks><ul><li><a k=n>H</a></li></ul></div></div>",
       "1"},
      {"table.infobox", "<table class='infobox vcard' k=1></table><div class=infobox k=n></div>", "1"},
      {"table.wikitable, table.sortable",
       "<table class=wikitable k=1></table><table class=sortable k=2></table><table k=n></table>", "1,2"},
      {"th, td", "<table><tr><th k=1></th><td k=2></td></tr></table>", "1,2"},
      {"tr", "<table><tr k=1><td></td></tr></table>", "1"},
      {"h2, h3, h4, h5, h6, p, li, dt, dd, table.wikitable, table.sortable",
       "<h2 k=1></h2><p k=2></p><ul><li k=3></li></ul><dl><dt k=4></dt><dd k=5></dd></dl>"
       "<table class=sortable k=6></table><h1 k=n></h1>",
       "1,2,3,4,5,6"},
      {".navbox", "<div class=navbox k=1></div>", "1"},
      {".navbar", "<div class=navbar k=1></div>", "1"},
      {".toc", "<div class=toc k=1></div><div class=tocnumber k=n></div>", "1"},
      {".mw-editsection", "<span class=mw-editsection k=1></span>", "1"},
      {".noprint", "<div class=noprint k=1></div>", "1"},
      {".mw-empty-elt", "<p class=mw-empty-elt k=1></p>", "1"},
      {".portal-bar", "<div class=portal-bar k=1></div>", "1"},
      {".sistersitebox", "<div class=sistersitebox k=1></div>", "1"},
      {".authority-control", "<div class=authority-control k=1></div>", "1"},
      {".shortdescription", "<div class=shortdescription k=1></div>", "1"},
      {".mw-references-wrap", "<div class=mw-references-wrap k=1></div>", "1"},
      {"ol.references", "<ol class=references k=1></ol><div class=references k=n></div>", "1"},
      {".reflist", "<div class=reflist k=1></div>", "1"},
      {".sidebar", "<table class=sidebar k=1></table>", "1"},
      {".external.text", "<a class='external text' k=1></a><a class=external k=n></a>", "1"},
      {"#catlinks", "<div id=catlinks k=1></div>", "1"},
      {".hatnote", "<div class=hatnote k=1></div>", "1"},
      {"sup.reference", "<sup class=reference k=1></sup><span class=reference k=n></span>", "1"},
      {".reference-text", "<span class=reference-text k=1></span>", "1"},
      {"table.ombox", "<table class=ombox k=1></table>", "1"},
      {"table.tmbox", "<table class=tmbox k=1></table>", "1"},
      {"table.ambox", "<table class=ambox k=1></table>", "1"},
      {"table.cmbox", "<table class=cmbox k=1></table>", "1"},
      {"table.fmbox", "<table class=fmbox k=1></table>", "1"},
      {"table.imbox", "<table class=imbox k=1></table>", "1"},
      {"table.sidebar, .sidebar", "<table class=sidebar k=1></table><div class=sidebar k=2></div>", "1,2"},
      {"table.cquote, table.pullquote", "<table class=cquote k=1></table><table class=pullquote k=2></table>", "1,2"},
      {"div.thumb", "<div class=thumb k=1></div><span class=thumb k=n></span>", "1"},
      {"ul.gallery", "<ul class=gallery k=1></ul>", "1"},
      {"li.gallerybox", "<ul><li class=gallerybox k=1></li></ul>", "1"},
      {".gallerytext", "<div class=gallerytext k=1></div>", "1"},
      {"figcaption, .thumbcaption", "<figure><figcaption k=1></figcaption></figure><div class=thumbcaption k=2>",
       "1,2"},
      {"figure, .thumb", "<figure k=1></figure><div class=thumb k=2></div>", "1,2"},
      {".smooth-pie", "<div class=smooth-pie k=1></div><div class=smooth-pie-border k=n></div>", "1"},
      {".smooth-pie-border", "<div class=smooth-pie-border k=1></div>", "1"},
      {".smooth-pie-legend", "<div class=smooth-pie-legend k=1></div>", "1"},
      {"caption", "<table><caption k=1>c</caption></table>", "1"},
      {"h2", "<h2 k=1></h2>", "1"},
      {"h3", "<h3 k=1></h3>", "1"},
      {"img", "<img k=1>", "1"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(SiteSelectorsTest, LobstersAndHackerNews) {
  const Case cases[] = {
      {"li.story", "<ol><li class=story k=1></li><li class=stories k=n></li></ol>", "1"},
      {".link .u-url", "<span class=link><a class=u-url k=1>t</a></span><a class=u-url k=n>", "1"},
      {".byline .u-author", "<div class=byline><a class=u-author k=1>u</a></div>", "1"},
      {".byline time", "<div class=byline><time k=1 title=t></time></div><time k=n>", "1"},
      {".tags .tag", "<span class=tags><a class=tag k=1>a</a><a class=tag k=2>b</a></span>", "1,2"},
      {".story_content", "<div class=story_content k=1></div>", "1"},
      {"#story_comments > ol.comments > li.comments_subtree",
       "<div id=story_comments><ol class=comments><li class=comments_subtree k=1>"
       "<ol class=comments><li class=comments_subtree k=n></li></ol></li></ol></div>",
       "1"},
      {"div.comment", "<div class=comment k=1></div>", "1"},
      {".voters .upvoter", "<div class=voters><a class=upvoter k=1>3</a></div>", "1"},
      {".comment_text", "<div class=comment_text k=1></div>", "1"},
      {"li.comments_subtree", "<ol><li class=comments_subtree k=1></li></ol>", "1"},
      {"ol.comments", "<ol class=comments k=1></ol>", "1"},
      {".byline a[href^='/~']", "<div class=byline><a k=1 href=/~u>u</a><a k=n href=/t/x>t</a></div>", "1"},
      {".titleline > a", "<span class=titleline><a k=1>t</a><span><a k=n>s</a></span></span>", "1"},
      {".titleline .sitestr", "<span class=titleline><span class=sitestr k=1>e.org</span></span>", "1"},
      {".subline", "<span class=subline k=1></span>", "1"},
      {".score", "<span class=score k=1>3</span>", "1"},
      {".hnuser", "<a class=hnuser k=1>u</a>", "1"},
      {".age", "<span class=age k=1 title=t></span>", "1"},
      {".fatitem .toptext", "<table class=fatitem><tr><td><div class=toptext k=1></div></td></tr></table>", "1"},
      {"tr.athing.comtr",
       "<table><tr class='athing comtr' k=1><td></td></tr><tr class=athing k=n><td></td></tr></table>", "1"},
      {"td.ind", "<table><tr><td class=ind k=1 indent=2></td></tr></table>", "1"},
      {".comhead .hnuser", "<span class=comhead><a class=hnuser k=1>u</a></span>", "1"},
      {".comhead .age", "<span class=comhead><span class=age k=1></span></span>", "1"},
      {".commtext", "<div class='commtext c00' k=1></div>", "1"},
  };
  for (const Case& c : cases) Check(c);
}

// A find inside an element sees the whole tree for the selector's
// ancestors but returns only the element's descendants.
TEST(SiteSelectorsTest, FindInsideAnElement) {
  auto doc = Document::Parse("<div class=usertext-body><section k=s><div class=md k=1></div></section></div>"
                             "<div class=md k=2></div>");
  ASSERT_TRUE(doc);
  auto sel = Selector::Parse(".usertext-body .md");
  ASSERT_TRUE(sel);
  Node* section = doc->Find(*Selector::Parse("section"));
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(Keys(section->FindAll(*sel)), "1");
}

}  // namespace
}  // namespace vesko::platform::html
