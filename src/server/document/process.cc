// The processing pipeline, the local and remote file branches, the favicon
// download and documents made from saved HTML pages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/document/language.h"
#include "server/document/url_errors.h"

namespace vesko::server::document {

const Error ErrInvalidURL = Error::Sentinel("invalid URL");

namespace {

constexpr std::int64_t kFaviconLimit = 8 * 1024 * 1024;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Matches(const re2::RE2* pattern, std::string_view text) {
  return pattern != nullptr && re2::RE2::PartialMatch(text, *pattern);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The scheme of a URL reference, lower-cased; empty when it has none.
std::string SchemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return Lower(url.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Form encoding of one query name or value: space as '+', everything but
// the unreserved characters percent-encoded.
void AppendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

bool IsTracking(std::string_view name) { return name == "utm" || name.starts_with("utm_"); }

// Drops the fragment and the utm tracking parameters; a query without them
// keeps its original form.
std::string NormalizeWebURL(boost::urls::url& u, std::string current) {
  if (u.has_fragment()) {
    u.remove_fragment();
    current = std::string(u.buffer());
  }
  if (!u.has_query()) return current;
  std::vector<std::pair<std::string, std::string>> kept;
  bool removed = false;
  for (const auto& p : u.params()) {
    if (IsTracking(p.key)) {
      removed = true;
      continue;
    }
    kept.emplace_back(p.key, p.value);
  }
  if (!removed) return current;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : kept) {
    if (!q.empty()) q += '&';
    AppendFormEscaped(q, k);
    q += '=';
    AppendFormEscaped(q, v);
  }
  if (q.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(q);
  }
  return std::string(u.buffer());
}

std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  return d.empty() ? "/" : d;
}

std::string TitleFromPath(std::string_view path) {
  const std::string_view base = Base(path);
  const std::string_view parent = Base(Dir(path));
  if (parent == "." || parent == "/") return std::string(base);
  return fmt::format("{}/{}", parent, base);
}

bool InsideAny(const std::string& real, const std::vector<std::string>& dirs) {
  namespace fs = std::filesystem;
  for (const std::string& d : dirs) {
    std::error_code ec;
    std::string root = fs::weakly_canonical(fs::path(ExpandHome(d)), ec).string();
    if (ec || root.empty()) continue;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (real == root) continue;
    if (real.starts_with(root) && (root == "/" || real[root.size()] == '/')) return true;
  }
  return false;
}

}  // namespace

Status CheckLinkURL(std::string_view url) {
  const std::string scheme = SchemeOf(url);
  // A local file's URL is not held to the URL grammar (any file name stays
  // indexable), but no address holds a NUL byte.
  if ((scheme == "file" || scheme == "remote-file") && url.find('\0') == std::string_view::npos) return Ok();
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return Fail(Error::WithCause(fmt::format("invalid URL: parse {}: {}", Quote(url), parsed.error().message()),
                                 ErrInvalidURL));
  }
  if (scheme.empty() || parsed->encoded_host().empty()) {
    return Fail(Error::WithCause("invalid URL: missing scheme/host", ErrInvalidURL));
  }
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::WithCause(fmt::format("invalid URL: unsupported scheme {}", Quote(scheme)), ErrInvalidURL));
  }
  return Ok();
}

Status Document::ProcessWithSensitivePatternContext(const CancelToken& cancel, const LanguageDetector* detector,
                                                    const ExtractFn& extract, const re2::RE2* pattern) {
  if (auto err = cancel.Err()) return Fail(*err);
  if (Processed) return Ok();
  if (!SkipSensitiveCheck && (Matches(pattern, HTML) || Matches(pattern, Text) || Matches(pattern, Title))) {
    logging::Debug().Msg("Sensitive content detected");
    return Fail(ErrSensitiveData);
  }
  if (URL.empty()) return Fail("missing URL");

  const std::string scheme = SchemeOf(URL);
  // A local file is read from its path; its URL is not held to the strict
  // URL grammar, so that any file name stays indexable.
  if (scheme == "file" && Type != DocType::Remote && (HTML.empty() || trustedLocalFile_)) {
    return processFile(detector, pattern);
  }

  auto parsed = boost::urls::parse_uri_reference(URL);
  if (!parsed) return Fail(fmt::format("parse {}: {}", Quote(URL), parsed.error().message()));
  boost::urls::url u(*parsed);

  if (Type == DocType::Remote) {
    if (scheme != "remote-file" || u.host_address().empty()) {
      return Fail("invalid remote file URL: expected remote-file scheme and source host");
    }
    return processRemoteFile(detector, pattern, u.host_address(), u.path());
  }
  if (scheme != "file") {
    if (scheme.empty() || u.host_address().empty()) {
      return Fail(Error::WithCause("invalid URL: missing scheme/host", ErrInvalidURL));
    }
    // Only web addresses are stored as web pages: no javascript: or other
    // scheme can end up behind a result link.
    if (scheme != "http" && scheme != "https") {
      return Fail(Error::WithCause(fmt::format("invalid URL: unsupported scheme {}", Quote(scheme)), ErrInvalidURL));
    }
  }

  if (scheme == "file") {
    Domain = "local";
  } else {
    URL = NormalizeWebURL(u, URL);
    Domain = std::string(u.host_address());
  }
  const std::int64_t now = Now();
  if (Added == 0) Added = now;
  Updated = now;
  Type = DocType::Web;

  if (!HTML.empty() && extract) VESKO_RETURN_IF_ERROR(extract(cancel, *this));
  ResolveLanguage(detector);
  Processed = true;
  return Ok();
}

Status Document::ProcessWithSensitivePattern(const LanguageDetector* detector, const SimpleExtractFn& extract,
                                             const re2::RE2* pattern) {
  ExtractFn wrapped;
  if (extract) wrapped = [&extract](const CancelToken&, Document& d) { return extract(d); };
  return ProcessWithSensitivePatternContext(CancelToken(), detector, wrapped, pattern);
}

Status Document::ProcessContext(const CancelToken& cancel, const LanguageDetector* detector,
                                const ExtractFn& extract) {
  return ProcessWithSensitivePatternContext(cancel, detector, extract, nullptr);
}

Status Document::Process(const LanguageDetector* detector, const SimpleExtractFn& extract) {
  return ProcessWithSensitivePattern(detector, extract, nullptr);
}

Status Document::processRemoteFile(const LanguageDetector* detector, const re2::RE2* pattern,
                                   std::string_view host, std::string_view path) {
  if (!SkipSensitiveCheck && Matches(pattern, Text)) return Fail(ErrSensitiveData);
  Domain = std::string(host);
  if (Title.empty()) Title = TitleFromPath(path);
  const std::int64_t now = Now();
  if (Added == 0) Added = now;
  if (Updated == 0) Updated = now;
  ResolveLanguage(detector);
  Processed = true;
  return Ok();
}

Status Document::processFile(const LanguageDetector* detector, const re2::RE2* pattern) {
  const std::string path = FileURLToPath(URL);
  if (!trustedLocalFile_ && Text.empty() && HTML.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string real = fs::canonical(fs::path(path), ec).string();
    if (ec) return Fail(ReadFileError(ec.message()));
    if (!trustedCaller_ && !InsideAny(real, allowedDirs_)) {
      return Fail(ReadFileError("file is outside the watched directories"));
    }
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(ReadFileError(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(ReadFileError("not a regular file"));
    }
    auto content = ReadAllBoundedFd(fd, maxFileBytes_);
    ::close(fd);
    if (!content) return Fail(ReadFileError(content.error().text()));
    if (!ValidUTF8(*content)) return Fail("binary file");
    Text = *std::move(content);
  }
  if (!SkipSensitiveCheck && Matches(pattern, Text)) return Fail(ErrSensitiveData);
  Type = DocType::Local;
  Domain = "local";
  if (Title.empty()) {
    const std::string base = std::filesystem::path(path).filename().string();
    std::string parent = std::filesystem::path(path).parent_path().filename().string();
    if (std::filesystem::path(path).parent_path() == "/") parent = "/";
    if (parent.empty()) parent = ".";
    Title = (parent == "." || parent == "/") ? base : parent + "/" + base;
  }
  const std::int64_t now = Now();
  if (Added == 0) Added = now;
  if (Updated == 0) Updated = now;
  ResolveLanguage(detector);
  Processed = true;
  return Ok();
}

Status Document::DownloadFavicon(const std::string& user_agent) {
  return DownloadFavicon(user_agent, DefaultFaviconFetch);
}

Status Document::DownloadFavicon(const std::string& user_agent, const FaviconFetcher& fetch) {
  if (faviconURL_.empty()) faviconURL_ = fullURL(URL, "/favicon.ico");
  if (faviconURL_.size() >= 5 && faviconURL_.starts_with("data:")) {
    Favicon = faviconURL_;
    return Ok();
  }
  VESKO_ASSIGN_OR_RETURN(FaviconResponse resp, fetch(faviconURL_, user_agent));
  if (resp.status != 200) return Fail(fmt::format("invalid status code ({})", resp.status));
  if (resp.content_length > kFaviconLimit || static_cast<std::int64_t>(resp.body.size()) > kFaviconLimit) {
    return Fail(fmt::format("favicon response exceeds the {} MiB limit", kFaviconLimit >> 20));
  }
  // Only an image becomes a data URI: anything else could run as a page.
  if (!Lower(resp.content_type).starts_with("image/")) {
    return Fail(fmt::format("favicon response is not an image ({})", Quote(resp.content_type)));
  }
  Favicon = fmt::format("data:{};base64,{}", resp.content_type, EncodeBase64(resp.body));
  return Ok();
}

}  // namespace vesko::server::document
