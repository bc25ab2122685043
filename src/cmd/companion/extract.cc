// Reading one rendered page, deciding whether it is worth sending, fetching
// its favicon and handing it to the server.
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "client/client.h"
#include "cmd/companion/internal.h"
#include "logging/log.h"
#include "platform/mime/mime.h"
#include "platform/mime/sniff.h"

namespace vesko::cmd::companion {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a data: URL ("text/plain" when it names none).
std::string DataURLMediaType(std::string_view url) {
  std::string_view rest = url.substr(5);
  const std::size_t end = rest.find_first_of(";,");
  std::string_view type = rest.substr(0, end);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type.empty() ? "text/plain" : Lower(type);
}

}  // namespace

const std::string_view kExtractionScript = R"JS((() => {
  const href = String(document.location.href);
  const cut = href.indexOf("#");
  const url = cut < 0 ? href : href.slice(0, cut);
  let faviconURL = "";
  try {
    let icon = "/favicon.ico";
    for (const link of document.querySelectorAll("link[rel]")) {
      const words = String(link.getAttribute("rel")).toLowerCase().split(/[\t\n\f\r ]+/);
      if (words.includes("icon")) {
        icon = link.getAttribute("href") || "";
        break;
      }
    }
    faviconURL = new URL(icon, href).href;
  } catch (e) {
    faviconURL = "";
  }
  const titleElement = document.querySelector("title");
  const title = titleElement ? titleElement.innerText : String(document.title || "");
  const text = document.body ? document.body.innerText : "";
  const html = document.documentElement ? document.documentElement.innerHTML : "";
  return {title: title, text: text, url: url, html: html, faviconURL: faviconURL};
})())JS";

std::string PageFingerprint(const PageData& page) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const unsigned char zero = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, page.url.data(), page.url.size()) == 1 &&
                  EVP_DigestUpdate(ctx, &zero, 1) == 1 &&
                  EVP_DigestUpdate(ctx, page.html.data(), page.html.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) size = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string SniffFaviconType(std::string_view bytes) {
  if (const std::string_view image = platform::mime::SniffImageType(bytes); !image.empty()) return std::string(image);
  // Not an image: the sniffing rules' generic answers.
  for (unsigned char c : bytes.substr(0, 1445)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain";
}

std::string EffectivePort(const boost::urls::url_view_base& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  const std::string scheme = Lower(u.scheme());
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

bool SameOrigin(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
  return Lower(a.scheme()) == Lower(b.scheme()) && Lower(a.encoded_host_address()) == Lower(b.encoded_host_address()) &&
         EffectivePort(a) == EffectivePort(b);
}

bool Companion::IsVeskoPage(const boost::urls::url_view_base& u) const {
  if (!SameOrigin(u, options_.veskoURL)) return false;
  std::string_view server = options_.veskoURL.encoded_path();
  if (server.ends_with('/')) server.remove_suffix(1);
  const std::string_view path = u.encoded_path();
  if (path == server) return true;
  return path.size() > server.size() && path.starts_with(server) && path[server.size()] == '/';
}

std::pair<int, std::optional<Error>> Companion::Submit(const PageData& page) {
  client::Document doc;
  doc.URL = page.url;
  doc.Title = page.title;
  doc.Text = page.text;
  doc.HTML = page.html;
  doc.Favicon = page.favicon;
  doc.Label = page.label;
  auto s = submitter_->AddDocumentJSON(doc);
  if (s) return {201, std::nullopt};
  if (auto h = client::FindHTTPError(s.error())) {
    if (h->StatusCode == 406 || h->StatusCode == 422) return {h->StatusCode, std::nullopt};
    return {h->StatusCode, s.error()};
  }
  return {0, s.error()};
}

Result<std::string> Companion::DownloadFavicon(const CancelToken& ctx, const boost::urls::url_view_base& pageURL,
                                               std::string_view faviconURL) {
  const std::int64_t limit = options_.maxFaviconBytes;
  if (faviconURL.starts_with("data:")) {
    const std::int64_t dataLimit = limit / 3 * 4 + (limit % 3) * 4 / 3 + 1024;
    if (static_cast<std::int64_t>(faviconURL.size()) > dataLimit) return Fail("data URI favicon is too large");
    // A page may name anything as its icon; only an image is one.
    const std::string type = DataURLMediaType(faviconURL);
    if (!type.starts_with("image/")) return Fail(fmt::format("data URI favicon is not an image: {}", type));
    return std::string(faviconURL);
  }
  auto parsed = boost::urls::parse_uri_reference(faviconURL);
  if (!parsed) return Fail(fmt::format("invalid favicon URL: {}", parsed.error().message()));
  const boost::urls::url first(*parsed);
  if (!SameOrigin(first, pageURL)) return Fail("favicon URL has a different origin");
  if (!faviconClient_) return FailWrap("create favicon request", *faviconClientError_);

  // Redirects are followed by hand: only those that stay on the first
  // request's origin; any other is the final answer. The client's time-out
  // bounds the whole chain.
  CancelSource chain = CancelSource::WithTimeout(ctx, options_.requestTimeout);
  std::string url(first.buffer());
  platform::http::Response resp;
  for (;;) {
    platform::http::Request req;
    req.url = url;
    req.headers = {{"User-Agent", options_.userAgent}};
    req.follow_redirects = false;
    req.max_body = limit;
    req.max_error_body = 0;
    auto r = faviconClient_->Do(chain.token(), req);
    if (!r) return FailWrap("fetch favicon", std::move(r).error());
    resp = std::move(*r);
    if (resp.status < 300 || resp.status > 399) break;
    const std::string_view location = resp.Header("Location");
    if (location.empty()) break;
    auto ref = boost::urls::parse_uri_reference(location);
    auto base = boost::urls::parse_uri(url);
    if (!ref || !base) break;
    boost::urls::url next(*base);
    if (!next.resolve(*ref)) break;
    if (!SameOrigin(next, first)) break;
    url = std::string(next.buffer());
  }
  if (resp.status != 200) return Fail("fetch favicon: HTTP " + HTTPStatusLine(resp.status));
  if (resp.content_length > limit || resp.body_too_large ||
      static_cast<std::int64_t>(resp.body.size()) > limit) {
    return Fail("favicon is too large");
  }
  std::string type;
  if (auto mt = platform::mime::ParseMediaType(resp.ContentType()); mt && !mt->type.empty()) type = mt->type;
  if (type.empty()) type = SniffFaviconType(resp.body);
  return "data:" + type + ";base64," + EncodeBase64(resp.body);
}

ExtractionResult Companion::ExtractAndSubmit(const CancelToken& ctx, Monitor& monitor, const std::string& sessionID,
                                             const std::string& lastFingerprint) {
  ExtractionResult result;
  result.sessionID = sessionID;
  auto context = monitor.IsolatedExecutionContext(ctx, sessionID);
  if (!context) {
    result.err = Error::Wrap("open isolated page context", std::move(context).error());
    return result;
  }
  nlohmann::json answer;
  auto evaluated = monitor.Call(
      ctx, "Runtime.evaluate",
      {{"expression", std::string(kExtractionScript)}, {"returnByValue", true}, {"contextId", *context}}, sessionID,
      &answer);
  if (!evaluated) {
    result.err = Error::Wrap("extract rendered page", std::move(evaluated).error());
    return result;
  }
  if (auto ex = answer.find("exceptionDetails");
      ex != answer.end() && !ex->is_null() && !(ex->is_object() && ex->empty())) {
    result.err = Error("extract rendered page: JavaScript evaluation failed");
    return result;
  }
  PageData page;
  {
    const nlohmann::json* value = nullptr;
    if (auto r = answer.find("result"); r != answer.end() && r->is_object()) {
      if (auto v = r->find("value"); v != r->end()) value = &*v;
    }
    std::optional<std::string> why;
    if (value == nullptr || !value->is_object()) {
      why = "the page value is not an object";
    } else {
      const std::pair<const char*, std::string*> fields[] = {{"title", &page.title},
                                                             {"text", &page.text},
                                                             {"url", &page.url},
                                                             {"html", &page.html},
                                                             {"faviconURL", &page.faviconURL}};
      for (const auto& [key, out] : fields) {
        auto it = value->find(key);
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string()) {
          why = fmt::format("field \"{}\" is not a string", key);
          break;
        }
        *out = it->get<std::string>();
      }
    }
    if (why) {
      result.err = Error("decode rendered page: " + *why);
      return result;
    }
  }
  result.url = page.url;
  result.fingerprint = PageFingerprint(page);

  auto parsed = boost::urls::parse_uri_reference(page.url);
  bool ignored = !parsed;
  boost::urls::url pageURL;
  if (parsed) {
    pageURL = boost::urls::url(*parsed);
    const std::string scheme = Lower(pageURL.scheme());
    ignored = (scheme != "http" && scheme != "https") || pageURL.host_address().empty() || IsVeskoPage(pageURL);
  }
  if (ignored) {
    result.ignored = true;
    return result;
  }
  if (result.fingerprint == lastFingerprint) {
    result.unchanged = true;
    return result;
  }
  page.label = options_.label;
  if (!page.faviconURL.empty()) {
    auto favicon = DownloadFavicon(ctx, pageURL, page.faviconURL);
    if (favicon) {
      page.favicon = std::move(*favicon);
    } else {
      logging::Debug().Err(favicon.error()).Str("url", page.url).Msg("Could not fetch browser page favicon");
    }
  }
  auto [status, err] = Submit(page);
  result.statusCode = status;
  result.err = std::move(err);
  return result;
}

}  // namespace vesko::cmd::companion
