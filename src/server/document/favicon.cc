// The HTTP client of the favicon download, over libcurl.
#include <curl/curl.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/log.h"
#include "server/document/document.h"

namespace vesko::server::document {

namespace {

constexpr std::int64_t kBodyLimit = 8 * 1024 * 1024;
constexpr long kMaxRedirects = 5;
constexpr long kTimeoutMs = 10000;

struct Transfer {
  CURL* curl = nullptr;
  FaviconResponse resp;
  bool checked = false;
  bool stopped = false;  // we ended the transfer on purpose
};

// The first body bytes: stop at once when the status is not 200 or the
// declared length is over the limit, so that no such body is read.
bool CheckHead(Transfer& t) {
  if (t.checked) return !t.stopped;
  t.checked = true;
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  curl_off_t len = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  t.resp.content_length = len;
  if (t.resp.status != 200 || len > kBodyLimit) t.stopped = true;
  return !t.stopped;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (!CheckHead(t)) return 0;
  t.resp.body.append(data, bytes);
  if (static_cast<std::int64_t>(t.resp.body.size()) > kBodyLimit) {
    t.resp.body.resize(kBodyLimit + 1);
    t.stopped = true;
    return 0;
  }
  return bytes;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<FaviconResponse> DefaultFaviconFetch(const std::string& url, const std::string& user_agent) {
  static CurlGlobal global;
  Transfer t;
  t.curl = curl_easy_init();
  if (t.curl == nullptr) return Fail("create HTTP client");
  curl_slist* headers = curl_slist_append(nullptr, ("User-Agent: " + user_agent).c_str());
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(t.curl);
  if (rc == CURLE_OK) CheckHead(t);  // an empty body never reached OnBody
  char* ctype = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &ctype);
  if (ctype != nullptr) t.resp.content_type = ctype;
  curl_slist_free_all(headers);
  curl_easy_cleanup(t.curl);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    return Fail(fmt::format("Get {}: {}", Quote(url), curl_easy_strerror(rc)));
  }
  return std::move(t.resp);
}

}  // namespace vesko::server::document
