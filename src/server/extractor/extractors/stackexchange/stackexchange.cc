#include "server/extractor/extractors/stackexchange/stackexchange.h"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "server/extractor/textutil/textutil.h"
#include "server/extractor/urlutil/urlutil.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::stackexchange {

namespace html = platform::html;

namespace {

struct seSelectors {
  static html::Selector Must(std::string_view text) { return html::Selector::Parse(text).value(); }

  html::Selector questionBody = Must(".question .js-post-body");
  html::Selector postBody = Must(".js-post-body");
  html::Selector prose = Must(".s-prose");
  html::Selector headerTitle = Must("#question-header h1");
  html::Selector pageTitle = Must("title");
  html::Selector answer = Must(".answer");
  html::Selector question = Must(".question");
  html::Selector userLink = Must(".user-details a");
  html::Selector signatureUser = Must(".post-signature .user-details a");
  html::Selector dateCreated = Must("[itemprop=dateCreated]");
  html::Selector tag = Must(".post-tag");
  html::Selector voteCount = Must(".js-vote-count");
  html::Selector preDiv = Must("pre div");
};

const seSelectors& seSel() {
  static const seSelectors s;
  return s;
}

std::string seText(const html::Node* n) {
  if (n == nullptr) return {};
  return std::string(textutil::TrimUnicodeSpace(n->TextContent()));
}

html::Node* seQuestionBody(const html::Document& page) {
  if (html::Node* n = page.Find(seSel().questionBody)) return n;
  return page.Find(seSel().postBody);
}

html::Node* seAnswerBody(const html::Node* answer) {
  if (html::Node* n = answer->Find(seSel().postBody)) return n;
  return answer->Find(seSel().prose);
}

// The inner HTML of `body` with its links made absolute.
std::string seBodyHTML(html::Node* body, const boost::urls::url_view* base) {
  html::Node* const one[] = {body};
  urlutil::RewriteURLs(one, base);
  return body->InnerHTML();
}

std::string_view seAttr(const html::Node* n, std::string_view name) {
  return n == nullptr ? std::string_view() : n->AttrOr(name);
}

}  // namespace

std::string StackExchangeExtractor::Description() const {
  return "Extracts the question and all answers from Stack Exchange network question pages (Stack Overflow, "
         "Server Fault, Super User, Ask Ubuntu, *.stackexchange.com and more).";
}

bool StackExchangeExtractor::Match(const document::Document& doc) const {
  auto u = boost::urls::parse_uri_reference(doc.URL);
  if (!u) return false;
  const std::string path = u->path();
  constexpr std::string_view kPrefix = "/questions/";
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) return false;
  const char first = path[kPrefix.size()];
  if (first < '0' || first > '9') return false;
  std::string host = u->host();
  for (char& c : host) c = LowerASCII(c);
  for (std::string_view entry : kHosts) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<ZonedTime> parseSEDate(std::string_view text) {
  std::string s(text);
  // The site writes a blank between date and time; the rest is RFC 3339.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::string questionTitle(const html::Document& page) {
  std::string all;
  for (const html::Node* n : page.FindAll(seSel().headerTitle)) n->AppendTextContent(all);
  std::string title(textutil::TrimUnicodeSpace(all));
  if (title.empty()) title = seText(page.Find(seSel().pageTitle));
  return title;
}

std::string answerBodyText(const html::Node* answer) {
  const html::Node* body = seAnswerBody(answer);
  return seText(body);
}

std::string postAuthor(const html::Node* post) {
  if (post == nullptr) return {};
  const std::vector<html::Node*> users = post->FindAll(seSel().signatureUser);
  return users.empty() ? std::string() : seText(users.back());
}

std::string postScore(const html::Node* post) {
  if (post == nullptr) return {};
  return seText(post->Find(seSel().voteCount));
}

std::string postMetaLine(std::string_view verb, std::string_view time_text, std::string_view author,
                         std::string_view score) {
  std::vector<std::string> parts;
  if (auto t = parseSEDate(time_text)) {
    using namespace std::chrono;
    const auto local = floor<days>(t->time + seconds(t->offset_seconds));
    const year_month_day ymd{local};
    parts.push_back(fmt::format("{} {:04d}-{:02d}-{:02d}", verb, static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())));
  } else if (!time_text.empty()) {
    parts.push_back(fmt::format("{} {}", verb, time_text));
  }
  if (!author.empty()) parts.push_back(fmt::format("by {}", author));
  if (!score.empty()) parts.push_back(fmt::format("{} votes", score));
  if (parts.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " \u00B7 ";
    joined += parts[i];
  }
  std::string out = "<p style=\"font-size:0.9em;color:#888\"><em>";
  textutil::AppendEscapedHTML(out, joined);
  out += "</em></p>";
  return out;
}

void setMetadata(document::Document& doc, const html::Document& page) {
  const seSelectors& sel = seSel();
  const html::Node* question = page.Find(sel.question);
  const std::string author = question != nullptr ? seText(question->Find(sel.userLink)) : std::string();
  if (!author.empty()) doc.AddMetadata("author", std::string_view(author));

  const html::Node* created = question != nullptr ? question->Find(sel.dateCreated) : nullptr;
  if (created == nullptr) created = page.Find(sel.dateCreated);
  const std::string_view published = seAttr(created, "datetime");
  if (!published.empty()) {
    if (auto t = parseSEDate(published)) {
      doc.AddMetadata("published", std::string_view(FormatRFC3339(t->time, t->offset_seconds)));
    } else {
      doc.AddMetadata("published", published);
    }
  }

  if (question != nullptr) {
    std::string tags;
    for (const html::Node* t : question->FindAll(sel.tag)) {
      const std::string tag = seText(t);
      if (tag.empty()) continue;
      if (!tags.empty()) tags += ", ";
      tags += tag;
    }
    if (!tags.empty()) doc.AddMetadata("tags", std::string_view(tags));
    const std::string score = seText(question->Find(sel.voteCount));
    if (!score.empty()) doc.AddMetadata("score", std::string_view(score));
  }
  const std::size_t answers = page.FindAll(sel.answer).size();
  if (answers > 0) doc.AddMetadata("answers", nlohmann::json(static_cast<std::int64_t>(answers)));
}

sdk::ExtractResult StackExchangeExtractor::Extract(document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::ExtractFallback(page.error());
  const html::Node* body = seQuestionBody(*page);
  if (body == nullptr) return sdk::ExtractFallback(Error("no question body found"));
  doc.Title = questionTitle(*page);
  std::string text = seText(body);
  for (const html::Node* answer : page->FindAll(seSel().answer)) {
    const std::string answer_text = answerBodyText(answer);
    if (answer_text.empty()) continue;
    text += "\n\n";
    if (answer->HasClass("accepted-answer")) text += "[Accepted Answer]\n";
    text += answer_text;
  }
  doc.Text = std::string(textutil::TrimUnicodeSpace(text));
  setMetadata(doc, *page);
  return sdk::Extracted();
}

sdk::PreviewResult StackExchangeExtractor::Preview(const document::Document& doc) const {
  auto page = html::Document::Parse(doc.HTML);
  if (!page) return sdk::PreviewFallback(page.error());
  auto parsed_base = boost::urls::parse_uri_reference(doc.URL);
  const boost::urls::url_view* base = parsed_base ? &*parsed_base : nullptr;
  const seSelectors& sel = seSel();
  // Code blocks carry their line-number and copy widgets as nested divs.
  for (html::Node* n : page->FindAll(sel.preDiv)) n->Detach();
  html::Node* body = seQuestionBody(*page);
  if (body == nullptr) return sdk::PreviewFallback(Error("no question body found"));

  std::string out = "<h2>Question</h2>";
  const html::Node* question = page->Find(sel.question);
  out += postMetaLine("asked", seAttr(page->Find(sel.dateCreated), "datetime"), postAuthor(question),
                      postScore(question));
  out += seBodyHTML(body, base);
  int number = 0;
  for (html::Node* answer : page->FindAll(sel.answer)) {
    html::Node* answer_body = seAnswerBody(answer);
    if (answer_body == nullptr) continue;
    const std::string inner = seBodyHTML(answer_body, base);
    ++number;
    out += fmt::format("<hr /><h2>Answer #{}{}</h2>", number,
                       answer->HasClass("accepted-answer") ? " (accepted)" : "");
    out += postMetaLine("answered", seAttr(answer->Find(sel.dateCreated), "datetime"), postAuthor(answer),
                        postScore(answer));
    out += inner;
  }
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(out), "");
}

}  // namespace vesko::server::extractor::stackexchange
