// An article extractor: finds the main article of a web page and the page's
// descriptive metadata, leaving out navigation, sidebars, advertising and
// other boilerplate.
//
// The article is chosen by scoring the page's blocks of text (paragraph
// length and commas, link density, hints from class and id names) and
// gathering the best container with its related siblings. Metadata comes
// from meta tags, JSON-LD and <html lang>.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::platform::readability {

// The page has no block of text that reads as an article.
inline const Error ErrNoArticle = Error::Sentinel("no article found");
// The page carries no such time (or one that could not be read).
inline const Error ErrNoTime = Error::Sentinel("time not found");

class Article {
 public:
  Article(Article&&) noexcept;
  Article& operator=(Article&&) noexcept;
  ~Article();

  const std::string& Title() const { return title_; }
  const std::string& Byline() const { return byline_; }
  const std::string& Excerpt() const { return excerpt_; }
  const std::string& SiteName() const { return site_name_; }
  // Absolute (resolved against the page's URL) when the page gave one.
  const std::string& ImageURL() const { return image_; }
  const std::string& FaviconURL() const { return favicon_; }
  // The declared page language (<html lang>, else the content-language
  // meta), as written.
  const std::string& Language() const { return language_; }
  // The times the page declares, with the zone offset they were written in;
  // ErrNoTime when it declares none.
  Result<ZonedTime> PublishedTime() const;
  Result<ZonedTime> ModifiedTime() const;

  // The article as plain text: one line per block, white space collapsed
  // outside preformatted text, blank lines between paragraphs.
  Result<std::string> RenderText() const;
  // The article's content as an HTML fragment, links made absolute.
  Result<std::string> RenderHTML() const;

 private:
  friend Result<Article> FromHTML(std::string_view, std::string_view);
  Article();

  std::string title_, byline_, excerpt_, site_name_, image_, favicon_, language_;
  std::string published_, modified_;
  std::unique_ptr<html::Document> doc_;
  html::Node* content_ = nullptr;
};

// The text of `node` and everything below it, written as RenderText writes
// an article: blocks on lines of their own, paragraphs apart. Empty for
// none.
std::string InnerText(const html::Node* node);

// Parses the page and extracts its article. `page_url` (an absolute URL,
// may be empty) resolves relative links and image addresses. ErrNoArticle
// when the page has no article; the parser's error for input it cannot
// read.
Result<Article> FromHTML(std::string_view html, std::string_view page_url);

}  // namespace vesko::platform::readability
