/*
 * Turns converted service records into index documents and submits them in batches. Add in the
 * buffer drives the path: a record passes the date and existence filters, gets its page through
 * LoadServiceContent, then a favicon and a label, and waits in documents_ until Flush sends the
 * batch. LoadServiceContent tries stored HTML first and a download second, and both end in
 * ApplyServiceContent, which merges the page into the record. Content failures are counted but do
 * not drop the record. The caller must call Flush after the last Add, since the destructor submits
 * nothing.
 */
#include "cmd/import/service/buffer.h"

#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/rfc3339.h"
#include "client/client.h"
#include "cmd/index_command.h"
#include "logging/log.h"
#include "server/crawler/crawler.h"
#include "server/document/document.h"
#include "server/document/language.h"
#include "server/extractor/registry.h"

namespace vesko::cmd {

namespace crawler = ::vesko::server::crawler;
namespace document = ::vesko::server::document;

namespace {

// The range from '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage return.
bool ServiceBufferSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text, so that text must outlive it.
std::string_view ServiceBufferTrim(std::string_view s) {
  while (!s.empty() && ServiceBufferSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && ServiceBufferSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Works through the input once, character by character, so the ampersand of an entity just written
// is not escaped again: "Tom & Jerry" gives "Tom &amp; Jerry".
std::string ServiceEscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Exactly `n` digits at `at`.
bool ServiceDigits(std::string_view s, std::size_t at, std::size_t n) {
  // The length test comes first, so the loop never reads past the end of a short text.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Rounds down, not towards zero: half a second before 1970 gives -1, where a plain duration cast
// would give 0.
std::int64_t ServiceUnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

// --- shared conversion rules ---

std::string CombineImportText(const std::vector<std::string_view>& parts) {
  // Holds views into the caller's parts; text is copied only when the result is joined.
  std::vector<std::string_view> kept;
  for (std::string_view p : parts) {
    p = ServiceBufferTrim(p);
    // Parts are compared after trimming, and the first one keeps its place: "a", "b", "a", " b "
    // leaves "a" and "b".
    if (p.empty() || std::find(kept.begin(), kept.end(), p) != kept.end()) continue;
    kept.push_back(p);
  }
  std::string out;
  for (std::string_view p : kept) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// Fills either Favicon or the favicon address, and leaves the document alone for a blank value.
// The document's URL must be set before the call, or a relative address has nothing to resolve
// against.
void SetServiceFavicon(document::Document& doc, std::string_view value) {
  value = ServiceBufferTrim(value);
  if (value.empty()) return;
  if (value.starts_with("data:")) {
    doc.Favicon = std::string(value);
    return;
  }
  auto ref = boost::urls::parse_uri_reference(value);
  if (ref && !ref->has_scheme()) {
    if (auto base = boost::urls::parse_uri(doc.URL)) {
      boost::urls::url resolved;
      if (boost::urls::resolve(*base, *ref, resolved)) {
        doc.SetFaviconURL(std::string(resolved.buffer()));
        return;
      }
    }
  }
  // Reached by absolute addresses, by values that do not parse and by references whose document
  // URL does not parse; each is stored as trimmed.
  doc.SetFaviconURL(std::string(value));
}

std::string ServiceArticleDocument(std::string_view title, std::string_view html) {
  html = ServiceBufferTrim(html);
  if (html.empty()) return {};
  // The lower-cased copy serves the search only, so "<HTML>" is found too while the returned page
  // keeps its own spelling.
  std::string lower(html);
  for (char& c : lower) c = LowerASCII(c);
  if (lower.find("<html") != std::string::npos) return std::string(html);
  return "<!doctype html><html><head><title>" + ServiceEscapeHTML(title) + "</title></head><body>" +
         std::string(html) + "</body></html>";
}

// Tries the accepted forms in turn. Zero stands for an unreadable time, so it cannot be told apart
// from the first second of 1970.
std::int64_t ParseServiceTime(std::string_view text) {
  text = ServiceBufferTrim(text);
  if (text.empty()) return 0;
  if (auto t = ParseRFC3339(text)) return ServiceUnixSeconds(t->time);
  // 2024-05-01T10:00:00+0200: the zone without its colon.
  if (text.size() == 24 && ServiceDigits(text, 0, 4) && text[4] == '-' && ServiceDigits(text, 5, 2) &&
      text[7] == '-' && ServiceDigits(text, 8, 2) && text[10] == 'T' && ServiceDigits(text, 11, 2) &&
      text[13] == ':' && ServiceDigits(text, 14, 2) && text[16] == ':' && ServiceDigits(text, 17, 2) &&
      (text[19] == '+' || text[19] == '-') && ServiceDigits(text, 20, 4)) {
    // The zone's sign is at index 19 and its hours at 20 and 21, so the colon goes in at 22:
    // "+0200" becomes "+02:00".
    const std::string with_colon = std::string(text.substr(0, 22)) + ":" + std::string(text.substr(22));
    if (auto t = ParseRFC3339(with_colon)) return ServiceUnixSeconds(t->time);
    return 0;
  }
  if (text.size() == 10 && ServiceDigits(text, 0, 4) && text[4] == '-' && ServiceDigits(text, 5, 2) &&
      text[7] == '-' && ServiceDigits(text, 8, 2)) {
    // The checks above look at digits and dashes only. "2024-13-01" passes them, is refused by
    // ParseRFC3339 and ends as 0.
    if (auto t = ParseRFC3339(std::string(text) + "T00:00:00Z")) return ServiceUnixSeconds(t->time);
  }
  return 0;
}

// --- content ---

CrawlerServiceContentFetcher::CrawlerServiceContentFetcher(config::CrawlerConfig cfg) : cfg_(std::move(cfg)) {}

// Defined here because the header only declares Crawler, and the unique_ptr needs the whole type
// to delete it.
CrawlerServiceContentFetcher::~CrawlerServiceContentFetcher() = default;

// When the crawler cannot be made, crawler_ stays null and the next Fetch tries again. The
// validator is made anew for each page because CrawlOnePage takes it over.
Result<document::Document> CrawlerServiceContentFetcher::Fetch(const CancelToken& cancel, const std::string& url) {
  if (!crawler_) {
    auto made = crawler::New(cfg_, nullptr, {});
    if (!made) return FailWrap("initialize content crawler", std::move(made).error());
    crawler_ = std::move(*made);
  }
  auto validator = crawler::NewValidator(OnePageCrawlRules());
  if (!validator) return FailWrap("initialize content validator", std::move(validator).error());
  auto page = CrawlOnePage(cancel, *crawler_, url, std::move(*validator));
  if (!page) return FailWrap("download content", std::move(page).error());
  // A crawl can succeed without a page; a cancelled token is then reported as the cause before the
  // general message.
  if (!*page) {
    if (auto err = cancel.Err()) return FailWrap("download content", *err);
    return Fail("download content: no response");
  }
  return std::move(**page);
}

// Does nothing before the first Fetch or on a second call. The crawler is let go even when closing
// it fails, and a later Fetch would make a new one.
Status CrawlerServiceContentFetcher::Close() {
  if (!crawler_) return Ok();
  Status st = crawler_->Close();
  crawler_.reset();
  return st;
}

// Both failure checks on the page come before the first change to `doc`, so a page that fails
// leaves the record as it was. On success the page has lost its HTML to the record.
Status ApplyServiceContent(const CancelToken& cancel, document::Document& doc, document::Document* page,
                           std::string_view prefix, std::string_view source_title,
                           const document::LanguageDetector* detector) {
  if (page == nullptr) return Fail("downloaded page is missing");
  // Read before the processing below, because the language choice at the end depends on the state
  // in which the page arrived.
  const bool was_processed = page->IsProcessed();
  if (Status st =
          page->ProcessWithSensitivePatternContext(cancel, detector, server::extractor::ExtractContext, nullptr);
      !st) {
    return FailWrap("process downloaded content", std::move(st).error());
  }
  if (ServiceBufferTrim(page->Text).empty()) return Fail("downloaded page has no extractable content");
  doc.CopyFaviconFrom(page);
  doc.HTML = std::move(page->HTML);
  doc.Text = CombineImportText({prefix, page->Text});
  if (!source_title.empty()) {
    doc.Title = std::string(source_title);
  } else if (!page->Title.empty()) {
    doc.Title = page->Title;
  }
  if (!doc.Metadata) doc.Metadata.emplace();
  if (page->Metadata) {
    // emplace does not overwrite, so a key the record already has keeps the record's value.
    for (const auto& [key, value] : *page->Metadata) doc.Metadata->emplace(key, value);
  }
  // The record's text counts as the page's own when it is the page text
  // alone, as combined (surrounding white space dropped).
  if (!was_processed && doc.Text == ServiceBufferTrim(page->Text) && doc.Title == page->Title &&
      doc.LanguageOverride.empty()) {
    doc.Language = page->Language;
  } else {
    // Taken, for example, when a prefix was put before the page text: the page's language was
    // found for a different text.
    doc.ResolveLanguage(detector);
  }
  return Ok();
}

Status DownloadServiceContent(const CancelToken& cancel, ServiceContentFetcher* fetcher, document::Document& doc,
                              const document::LanguageDetector* detector, const ServiceContentRequest& req) {
  if (fetcher == nullptr) return Fail("downloaded page is missing");
  VESKO_ASSIGN_OR_RETURN(document::Document page, fetcher->Fetch(cancel, req.URL));
  return ApplyServiceContent(cancel, doc, &page, req.PrefixText, req.SourceTitle, detector);
}

// Without stored HTML, and with no fetcher or with StoredOnly set, there is nothing to do and the
// result is Ok.
Status LoadServiceContent(const CancelToken& cancel, ServiceContentFetcher* fetcher, document::Document& doc,
                          const document::LanguageDetector* detector, const ServiceContentRequest& req) {
  Status stored = Ok();
  if (!ServiceBufferTrim(req.HTML).empty()) {
    document::Document page;
    page.URL = req.URL;
    page.HTML = req.HTML;
    stored = ApplyServiceContent(cancel, doc, &page, req.PrefixText, req.SourceTitle, detector);
    // A failure is not returned yet, since a download may still succeed. The failed attempt has
    // not changed `doc`, so the download starts from the same record.
    if (stored) return stored;
  }
  if (fetcher == nullptr || req.StoredOnly) return stored;
  return DownloadServiceContent(cancel, fetcher, doc, detector, req);
}

// --- the buffer ---

ServiceImportBuffer::ServiceImportBuffer(std::string source, const client::Client& target,
                                         const document::LanguageDetector* detector, ServiceContentFetcher* fetcher,
                                         ServiceImportOptions options)
    : source_(std::move(source)), target_(target), detector_(detector), fetcher_(fetcher), options_(std::move(options)) {
  // New has already checked the range, so the cast cannot turn a negative size into a huge one.
  documents_.reserve(static_cast<std::size_t>(options_.BatchSize));
}

ServiceImportBuffer::~ServiceImportBuffer() = default;

Result<std::unique_ptr<ServiceImportBuffer>> ServiceImportBuffer::New(std::string source, const client::Client& target,
                                                                      const document::LanguageDetector* detector,
                                                                      ServiceContentFetcher* fetcher,
                                                                      ServiceImportOptions options) {
  if (options.BatchSize < 1 || options.BatchSize > kMaxImportBatchSize) {
    return Fail(fmt::format("batch size must be between 1 and {}", kMaxImportBatchSize));
  }
  return std::unique_ptr<ServiceImportBuffer>(
      new ServiceImportBuffer(std::move(source), target, detector, fetcher, std::move(options)));
}

// The filters run first, so a skipped record costs no page or favicon download. A record whose
// content fails counts as an error and can still count as imported, so the counts may add up to
// more than the records.
void ServiceImportBuffer::Add(const CancelToken& cancel, document::Document doc, const ServiceContentRequest* request) {
  // Both bounds are inclusive: with a start of 1000, a record added at 1000 stays and one added at
  // 999 is skipped.
  if ((options_.StartDate != 0 && doc.Added < options_.StartDate) ||
      (options_.EndDate != 0 && doc.Added > options_.EndDate)) {
    logging::Debug()
        .Str("source", source_)
        .Str("url", doc.URL)
        .Int("added", doc.Added)
        .Msg("Skipping service record outside of date range");
    ++stats_.skipped;
    return;
  }
  if (options_.SkipExisting) {
    auto exists = target_.DocumentExistsContext(CancelToken(), doc.URL);
    if (!exists) {
      logging::Warn().Err(exists.error()).Str("source", source_).Str("url", doc.URL).Msg(
          "Failed to check if document exists, skipping");
      ++stats_.errors;
      return;
    }
    if (*exists) {
      logging::Debug().Str("source", source_).Str("url", doc.URL).Msg("Document already exists, skipping");
      ++stats_.skipped;
      return;
    }
  }
  if (request != nullptr) {
    if (Status st = LoadServiceContent(cancel, fetcher_, doc, detector_, *request); !st) {
      logging::Warn().Err(st.error()).Str("source", source_).Str("url", doc.URL).Msg(
          "Failed to load service content, importing bookmark metadata only");
      ++stats_.errors;
    }
  }
  // Comes after the content step, because the page may already have brought a favicon. A failure
  // here is logged but not counted.
  if (doc.Favicon.empty() && options_.FaviconDownloader) {
    if (Status st = options_.FaviconDownloader(doc); !st) {
      logging::Debug().Err(st.error()).Str("source", source_).Str("url", doc.URL).Msg(
          "Failed to download service import favicon");
    }
  }
  // `set` tells an empty override from none: an override of "" clears the label, while no override
  // keeps the record's own label or falls back to the source name.
  if (options_.Label.set) {
    doc.Label = options_.Label.value;
  } else if (doc.Label.empty()) {
    doc.Label = source_;
  }
  documents_.push_back(IndexClientDocument(doc));
  if (static_cast<std::int64_t>(documents_.size()) >= options_.BatchSize) Flush();
}

void ServiceImportBuffer::Flush() {
  if (documents_.empty()) return;
  const BatchCounts counts = AddDocumentBatch(target_, documents_);
  stats_.imported += counts.imported;
  stats_.errors += counts.failed;
  // Failed documents are dropped here too; they are counted and not sent again.
  documents_.clear();
}

}  // namespace vesko::cmd
