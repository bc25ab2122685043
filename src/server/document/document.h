// The unit that every way into the system produces and the indexer stores:
// a page from the browser, a fetched page, a local file or a file on another
// host. The record travels as JSON between the clients and the server.
#ifndef VESKO_SERVER_DOCUMENT_DOCUMENT_H_
#define VESKO_SERVER_DOCUMENT_DOCUMENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/cancel.h"
#include "base/error.h"

namespace re2 {
class RE2;
}

namespace vesko::server::document {

class LanguageDetector;

// The document's kind; written to JSON as its number.
enum class DocType : std::int32_t { Web = 0, Local = 1, Remote = 2 };
// "web", "local", "remote"; "unknown" for any other value.
std::string String(DocType t);

// Metadata values are any JSON value; the dictionary may be absent (null).
using MetadataMap = std::map<std::string, nlohmann::json>;

// "cannot read file"; every ReadFileError wraps it.
extern const Error ErrCannotReadFile;
// "cannot read file: <msg>", recognised as ErrCannotReadFile.
Error ReadFileError(std::string_view msg);

// "document contains sensitive data" (answered with status 422).
extern const Error ErrSensitiveData;
// "no URL found in HTML".
extern const Error ErrNoURLFound;

class Document;
// Extraction run over captured HTML: may change any field of the document.
using ExtractFn = std::function<Status(const CancelToken&, Document&)>;
using SimpleExtractFn = std::function<Status(Document&)>;

// Fetches one URL for the favicon download; implemented over libcurl by
// DefaultFaviconFetcher and replaceable in tests.
struct FaviconResponse {
  int status = 0;
  std::string content_type;         // as sent, possibly empty
  std::int64_t content_length = -1;  // declared length; -1 when not declared
  std::string body;                  // empty when the declared length is too large
};
using FaviconFetcher = std::function<Result<FaviconResponse>(const std::string& url,
                                                              const std::string& user_agent)>;

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(const Document&);
  Document& operator=(Document&&) noexcept;

  std::string DocumentID;
  std::string URL;
  std::string Domain;
  std::string HTML;
  std::string HTMLKey;
  std::string Title;
  std::string Text;
  std::string Favicon;
  std::string FaviconKey;
  double Score = 0;
  std::int64_t Added = 0;
  std::int64_t Updated = 0;
  DocType Type = DocType::Web;
  std::string Language;
  std::uint64_t UserID = 0;
  std::string Label;
  std::uint64_t AddCount = 0;
  std::optional<MetadataMap> Metadata;
  std::string LanguageOverride;
  std::vector<Document> ExtraDocuments;  // not serialised
  bool SkipIndexing = false;             // not serialised
  bool SkipSensitiveCheck = false;
  bool Processed = false;

  // URL, or "<UserID>:<URL>" for an owned document: the key in the index.
  std::string ID() const;

  void SetSkipSensitiveCheck(bool skip) { SkipSensitiveCheck = skip; }
  bool IsProcessed() const { return Processed; }
  void SetFaviconURL(std::string url) { faviconURL_ = std::move(url); }
  const std::string& FaviconURL() const { return faviconURL_; }
  // Copies Favicon and the favicon address from `other` unless this document
  // already has either; a null `other` does nothing.
  void CopyFaviconFrom(const Document* other);
  // The indexer has read this local file itself; cannot be cleared.
  void SetTrustedLocalFile() { trustedLocalFile_ = true; }
  bool TrustedLocalFile() const { return trustedLocalFile_; }

  void AddMetadata(const std::string& key, nlohmann::json value);
  void AddMetadata(const std::string& key, std::string_view text);
  void AddMetadata(const std::string& key, const char* text) { AddMetadata(key, std::string_view(text)); }
  // True only when the metadata holds the boolean true under
  // "ignore_skip_rules".
  bool IgnoreSkipRules() const;
  void SetIgnoreSkipRules(bool ignore);
  // The preview keys of the metadata with non-empty values; "jsonld" and
  // "videos" parsed into lists of objects. Absent when nothing qualifies.
  std::optional<MetadataMap> GetPreviewMeta() const;

  // The processing pipeline: refuses sensitive content, checks and
  // normalises the URL or reads the local file, runs `extract` over the
  // HTML and resolves the language. A document that is processed already
  // is left alone; a failure leaves it unprocessed.
  Status ProcessWithSensitivePatternContext(const CancelToken& cancel, const LanguageDetector* detector,
                                            const ExtractFn& extract, const re2::RE2* pattern);
  Status ProcessWithSensitivePattern(const LanguageDetector* detector, const SimpleExtractFn& extract,
                                     const re2::RE2* pattern);
  Status ProcessContext(const CancelToken& cancel, const LanguageDetector* detector, const ExtractFn& extract);
  Status Process(const LanguageDetector* detector, const SimpleExtractFn& extract);

  // Chooses Language: the override, else detection on the text (the title
  // of a web page standing in for a text too short), refined by the page's
  // <html lang>.
  void ResolveLanguage(const LanguageDetector* detector);

  // Fetches the favicon into Favicon as a data URI.
  Status DownloadFavicon(const std::string& user_agent);
  Status DownloadFavicon(const std::string& user_agent, const FaviconFetcher& fetch);

  // Who may have a file:// URL without HTML read from disk: the watcher and
  // local commands mark themselves trusted; anyone else only for files whose
  // real path lies inside one of these directories.
  // Files are read only when regular and at most `max_bytes` long.
  void SetLocalReadPolicy(bool trusted_caller, std::vector<std::string> allowed_dirs,
                          std::int64_t max_bytes = kDefaultMaxFileBytes);
  static constexpr std::int64_t kDefaultMaxFileBytes = std::int64_t{1} << 20;

  // JSON form; unserialised fields are left out.
  std::string ToJSON() const;
  nlohmann::json ToJSONValue() const;
  // Appends to `out` the text of ToJSONValue() dumped compactly with invalid
  // UTF-8 replaced, written straight from the members: a page of search
  // hits would otherwise build and free a JSON tree per hit.
  void AppendJSON(std::string& out) const;
  static Result<Document> FromJSON(std::string_view text);
  static Result<Document> FromJSONValue(const nlohmann::json& value);

 private:
  Status processFile(const LanguageDetector* detector, const re2::RE2* pattern);
  Status processRemoteFile(const LanguageDetector* detector, const re2::RE2* pattern, std::string_view host,
                           std::string_view path);

  std::string faviconURL_;
  bool trustedLocalFile_ = false;
  bool trustedCaller_ = false;
  std::vector<std::string> allowedDirs_;
  std::int64_t maxFileBytes_ = kDefaultMaxFileBytes;
};

// Resolves `reference` against `base` (RFC 3986); data: references come
// back unchanged; empty when either does not parse.
std::string fullURL(std::string_view base, std::string_view reference);

// A document for a saved HTML page: its URL from the canonical link or the
// og/twitter URL metadata, else the trimmed fallback; ErrNoURLFound when
// neither gives one.
Result<Document> FromHTMLWithFallbackURL(std::string_view html, std::string_view fallback_url);

// The fetcher over libcurl: http and https only (also for redirects), at
// most 5 redirects, 10 seconds for the whole exchange, and a body limit.
Result<FaviconResponse> DefaultFaviconFetch(const std::string& url, const std::string& user_agent);

}  // namespace vesko::server::document

#endif  // VESKO_SERVER_DOCUMENT_DOCUMENT_H_
