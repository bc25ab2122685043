/*
 * Runs a request as a chain of single exchanges. Client::Do carries the URL, the header fields and
 * one fixed deadline from hop to hop, and PerformHop makes each exchange on a fresh easy handle
 * driven by its own multi handle. OnHeader and OnBody fill the Hop that curl hands them as user
 * pointer; to end a transfer early they set its stopped flag and return 0, which PerformHop turns
 * back from a curl write error into success. What must outlive a hop, such as connections, DNS
 * results, TLS sessions and cookies, lives in the share object of Client::Shared.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"

namespace vesko::platform::http {

namespace {

// The once flag lets several threads create clients at the same time; curl's global setup has to
// be finished before any other curl call, so Client::New calls this first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The cast matters where char is signed:
// without it those bytes would be negative and count as below 0x20.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A parsed URL through libcurl's parser, for resolving redirects and
// comparing hosts.
class URLHandle {
 public:
  URLHandle() : h_(curl_url()) {}
  ~URLHandle() { curl_url_cleanup(h_); }
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;

  // Sets the URL, or resolves a relative reference against the one held.
  bool Set(const std::string& url) {
    // Schemes that curl does not support still parse here, so a redirect to one reaches the scheme
    // check in Client::Do and gets that error rather than "invalid redirect location". Characters
    // such as blanks in a Location are percent-encoded instead of refused.
    return h_ != nullptr &&
           curl_url_set(h_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK;
  }
  std::string Get(CURLUPart part, unsigned int flags = 0) const {
    char* out = nullptr;
    std::string s;
    // The text belongs to curl, so it is copied before curl_free. A part that is absent or cannot
    // be read comes back as an empty string.
    if (curl_url_get(h_, part, &out, flags) == CURLUE_OK && out != nullptr) s = out;
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

// Host and port (the scheme's default when none is written): a redirect to
// any other pair counts as another host.
std::string HostOf(const std::string& url) {
  URLHandle u;
  if (!u.Set(url)) return {};
  std::string host = u.Get(CURLUPART_HOST);
  for (char& c : host) c = LowerASCII(c);
  return host + ":" + u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Sets `name` to `value` in `headers`, replacing every field of that name.
void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one exchange, shared by PerformHop and the two curl callbacks. It has to stay at one
// address while the transfer runs, since curl holds a plain pointer to it.
struct Hop {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  bool follow = false;  // a redirect response ends the transfer after its header
  Response resp;
  bool in_final_head = false;
  bool head_done = false;
  bool stopped = false;  // we ended the transfer on purpose
  std::int64_t limit = -1;  // body limit of the final response
};

// Called once the header block of a final (non-1xx) response is complete.
// Returns false to end the transfer without reading the body.
bool OnHeadComplete(Hop& h) {
  h.head_done = true;
  if (h.follow && IsRedirect(h.resp.status) && !h.resp.Header("Location").empty()) return false;
  const Request& r = *h.request;
  if (r.want_body && !r.want_body(h.resp)) {
    h.resp.body_skipped = true;
    return false;
  }
  h.limit = r.max_body;
  // With max_error_body 100, a 500 response declaring 5000 bytes goes on, and OnBody keeps the
  // first 100. A 200 response declaring 5000 against a max_body of 100 is ended below with an
  // empty body.
  if (r.max_error_body >= 0 && (h.resp.status < 200 || h.resp.status > 299)) {
    // An error body is read up to its limit, whatever length it declares.
    h.limit = r.max_error_body;
    return true;
  }
  if (h.limit >= 0 && h.resp.content_length > h.limit) {
    h.resp.body_too_large = true;
    return false;
  }
  return true;
}

// curl passes one header line per call, line end included. Returning anything but the byte count
// makes curl abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& h = *static_cast<Hop*>(user);
  const std::size_t bytes = size * n;
  if (h.stopped) return 0;
  const std::string_view line(data, bytes);
  // Clearing what came before keeps the fields of an interim response, such as 103, out of the
  // final one.
  if (line.starts_with("HTTP/")) {
    // A new response: an interim 1xx one or the final one.
    h.resp.headers.clear();
    h.resp.content_length = -1;
    h.resp.status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const std::string_view rest = line.substr(sp + 1);
      // At most three digits are read: "HTTP/1.1 200 OK" leaves "200 OK" after the first blank and
      // gives 200. If no number can be read the status stays 0, which PerformHop reports as
      // malformed.
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), h.resp.status);
    }
    h.in_final_head = true;
    return bytes;
  }
  const std::string_view t = Trim(line);
  if (t.empty()) {
    // The flag is cleared at the first blank line after a status line, so a later blank line, such
    // as one after trailer fields, does not run OnHeadComplete again.
    if (!h.in_final_head) return bytes;
    h.in_final_head = false;
    if (h.resp.status >= 100 && h.resp.status < 200) return bytes;
    if (!OnHeadComplete(h)) {
      h.stopped = true;
      return 0;
    }
    return bytes;
  }
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;
  std::string_view name = Trim(t.substr(0, colon));
  std::string_view value = Trim(t.substr(colon + 1));
  if (EqualFoldASCII(name, "Content-Length")) {
    std::int64_t len = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
    // The whole value must be a non-negative number. Something like "12x" or a number too large
    // for 64 bits is not taken as a length, though the field itself is still kept in the headers.
    if (ec == std::errc() && p == value.data() + value.size() && len >= 0) h.resp.content_length = len;
  }
  h.resp.headers.emplace_back(std::string(name), std::string(value));
  return bytes;
}

// Counts bytes after curl has undone any content encoding, so a small compressed body can still
// reach the limit although its declared length passed in OnHeadComplete.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto& h = *static_cast<Hop*>(user);
  const std::size_t bytes = size * n;
  if (h.stopped) return 0;
  const std::int64_t limit = h.limit;
  // With a limit of 10 and 8 bytes held, a chunk of 5 would make 13, so 2 bytes are kept and the
  // transfer ends. A body of exactly the limit is accepted. The subtraction cannot go below zero
  // because the body never grows past the limit.
  if (limit >= 0 && static_cast<std::int64_t>(h.resp.body.size() + bytes) > limit) {
    h.resp.body.append(data, static_cast<std::size_t>(limit) - h.resp.body.size());
    h.resp.body_too_large = true;
    h.stopped = true;
    return 0;
  }
  h.resp.body.append(data, bytes);
  return bytes;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

// Owned jointly by the copies of a Client. curl holds its address as callback data, so it is
// created on the heap by New and must not be copied or moved.
struct Client::Shared {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    // Cleaning up in the destructor body, before the members are destroyed, keeps the mutexes
    // alive for the lock callbacks that curl may still make.
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Each kind of shared data has its own mutex, so a thread using the cookies does not hold up one
  // using the DNS cache. The access kind is ignored: readers lock exclusively too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// The first ':' decides, so "localhost:8080" yields "localhost" and "/a:b" yields nothing because
// of the slash. Client::Do refuses both.
std::string SchemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return {};
    scheme += LowerASCII(c);
  }
  // Indexing is fine here: the colon is not at position 0, so at least one character was added.
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return {};
  return scheme;
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return shared_->options; }

Result<Client> Client::New(const ClientOptions& options) {
  GlobalInit();
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  if (shared->options.user_agent.empty()) shared->options.user_agent = std::string(kDefaultUserAgent);
  // Must come before the sharing loop below, which shares the cookie store only when the jar is
  // on.
  if (!options.cookies.empty()) shared->options.cookie_jar = true;
  shared->share = curl_share_init();
  if (shared->share == nullptr) return Fail("create HTTP client: out of memory");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (curl_lock_data d : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION,
                           CURL_LOCK_DATA_CONNECT}) {
    if (d == CURL_LOCK_DATA_COOKIE && !shared->options.cookie_jar) continue;
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, d) != CURLSHE_OK) {
      return Fail("create HTTP client: cannot share transport state");
    }
  }
  if (!options.cookies.empty()) {
    // A temporary handle writes the configured cookies into the shared store, where they remain
    // after it is freed. It ends before `shared` does, also on the failure returns, so the share
    // is no longer in use when it is cleaned up.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail("create HTTP client: out of memory");
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, shared->share);
    // An empty file name turns on curl's cookie engine without reading a file.
    curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    for (const Cookie& c : options.cookies) {
      std::string domain = c.domain;
      while (domain.starts_with('.')) domain.erase(0, 1);
      const std::string path = c.path.empty() ? "/" : c.path;
      // Tabs separate the fields of the cookie line built below, so a control character inside one
      // would shift the others. A domain made of dots alone is empty by now and is refused as
      // well.
      if (c.name.empty() || domain.empty() || HasControl(c.name) || HasControl(c.value) || HasControl(domain) ||
          HasControl(path) || c.name.find_first_of(" =;") != std::string::npos) {
        return Fail(fmt::format("invalid cookie {} for domain {}", Quote(c.name), Quote(c.domain)));
      }
      // Netscape cookie-file form: a domain cookie (sent to the domain and
      // every host below it), not secure, kept for the session.
      const std::string line = fmt::format("{}\tTRUE\t{}\tFALSE\t0\t{}\t{}", domain, path, c.name, c.value);
      if (curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK) {
        return Fail(fmt::format("invalid cookie {} for domain {}", Quote(c.name), Quote(c.domain)));
      }
    }
  }
  return Client(std::move(shared));
}

namespace {

Error HopError(const Request& r, const std::string& url, Error cause) {
  return Error::Wrap(fmt::format("{} {}", r.method, Quote(url)), std::move(cause));
}

// One request of the chain: no redirect is followed here.
Result<Response> PerformHop(const Client::Shared& shared, const CancelToken& cancel, const Request& r,
                            const std::string& url, const Headers& headers, std::optional<SteadyTime> deadline) {
  const ClientOptions& o = shared.options;
  long timeout_ms = 0;
  if (deadline) {
    // Rounding up matters because curl takes a time-out of 0 as none: 0.4 ms left becomes 1 ms.
    // With nothing left the hop fails before any connection, and the token's own error goes ahead
    // of the general time-out text.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (auto err = cancel.Err()) return Fail(HopError(r, url, *err));
      return Fail(HopError(r, url, Error("timeout exceeded")));
    }
    timeout_ms = static_cast<long>(left.count());
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(HopError(r, url, Error("out of memory")));
  CURL* c = easy.get();
  Hop hop;
  hop.curl = c;
  hop.request = &r;
  hop.follow = r.follow_redirects;
  hop.limit = r.max_body;
  hop.resp.url = url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  bool has_agent = false;
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, "User-Agent")) has_agent = true;
    // In curl's header list "Name:" with nothing after it removes a field, while "Name;" sends it
    // with an empty value.
    list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  if (!has_agent) list = curl_slist_append(list, ("User-Agent: " + o.user_agent).c_str());
  // Removes the "Expect: 100-continue" that curl may add to a request with a body, which could
  // make it wait before sending.
  if (!r.body.empty()) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, shared.share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Offers every encoding this curl build can decode; the body callback then gets decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Without this, a proxy's own "200" reply to CONNECT would reach OnHeader and be handled as the
  // final response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!o.proxy.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // an explicit proxy serves every host
  }
  if (o.cookie_jar) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  if (r.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // HEAD needs this option, not just a custom method name, or curl would wait for a body that
    // does not come.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // No Content-Type of the transport's own choosing on a request whose
    // caller named none for its empty body.
    if (r.body.empty() && std::none_of(headers.begin(), headers.end(), [](const auto& h) {
          return EqualFoldASCII(h.first, "Content-Type");
        })) {
      // A field with no value removes the one curl would add by itself. The list head is handed
      // from the old owner to the same smart pointer, so release comes before reset to keep the
      // list from being freed.
      list = curl_slist_append(list, "Content-Type:");
      header_list.release();
      header_list.reset(list);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    }
    if (r.method == "POST" || !r.body.empty()) {
      // An empty POST comes here too, so that it goes out with length 0. The explicit size allows
      // zero bytes in the body. curl does not copy the data, so the request must live until the
      // transfer ends. For PUT and the like the custom method set above stays in force.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return Fail(HopError(r, url, Error("out of memory")));
  curl_multi_add_handle(multi.get(), c);
  CURLcode rc = CURLE_OK;
  bool canceled = false;
  {
    CURLM* m = multi.get();
    // Cancelling from another thread wakes the poll below at once. A wake-up that arrives between
    // the Done check and the poll is not lost, since curl then lets the next poll return
    // immediately. The inner block ends this registration before the multi handle its callback
    // uses is cleaned up.
    CancelRegistration reg = cancel.OnCancel([m] { curl_multi_wakeup(m); });
    for (;;) {
      if (cancel.Done()) {
        canceled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, c);
        return Fail(HopError(r, url, Error(curl_multi_strerror(mc))));
      }
      if (running == 0) break;
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, c);
        return Fail(HopError(r, url, Error(curl_multi_strerror(mc))));
      }
    }
    if (!canceled) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        // curl_multi_perform reports trouble with the multi handle only; the outcome of the
        // transfer itself has to be read from its message.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  // Cancellation takes the place of a transport error, but a transfer that completed before the
  // loop noticed the token still returns its response.
  if (canceled || (rc != CURLE_OK && cancel.Done())) {
    return Fail(HopError(r, url, cancel.Err().value_or(ErrCanceled)));
  }
  if (rc == CURLE_WRITE_ERROR && hop.stopped) rc = CURLE_OK;
  // The caller's deadline, not the client's time-out, ended the exchange.
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline && cancel.Deadline() && *cancel.Deadline() <= *deadline) {
    // curl's timer may end the transfer a moment before the caller's clock
    // reaches the deadline: wait it out, so that the caller sees its own
    // context as done and reports the deadline rather than a failed request.
    cancel.WaitUntil(*cancel.Deadline());
    return Fail(HopError(r, url, ErrDeadlineExceeded));
  }
  if (rc != CURLE_OK) {
    // The error buffer usually says more than the general text for the code, but it can be empty.
    std::string why = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) why = curl_easy_strerror(rc);
    if (rc == CURLE_COULDNT_CONNECT) return Fail(HopError(r, url, Error::WithCause(std::move(why), ErrCouldNotConnect)));
    return Fail(HopError(r, url, Error(std::move(why))));
  }
  if (hop.resp.status == 0) return Fail(HopError(r, url, Error("malformed HTTP response")));
  return std::move(hop.resp);
}

}  // namespace

Result<Response> Client::Do(const CancelToken& cancel, const Request& request) const {
  const ClientOptions& o = shared_->options;
  // The deadline is fixed once for the whole chain, the earlier of the caller's and the client's.
  // With a time-out of 30 s and a first hop that took 12 s, the remaining hops share 18 s.
  std::optional<SteadyTime> deadline = cancel.Deadline();
  const std::chrono::milliseconds timeout = request.timeout.value_or(o.timeout);
  if (timeout.count() > 0) {
    const SteadyTime own = std::chrono::steady_clock::now() + timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  // A redirect that turns the request into a GET works on a copy; the
  // caller's request (and its body) is not copied otherwise.
  std::optional<Request> rewritten;
  const Request* cur = &request;
  std::string url = request.url;
  // This list, not Request::headers, is what each hop sends. Fields removed on a redirect stay
  // removed, so credentials do not come back when a later hop returns to the first host.
  Headers headers;
  for (const auto& [k, v] : request.headers) SetHeader(headers, k, v);
  for (int hops = 0;; ++hops) {
    const std::string scheme = SchemeOf(url);
    if (scheme != "http" && scheme != "https") {
      return Fail(Error::WithCause(fmt::format("unsupported URL scheme {}", Quote(scheme)), ErrUnsupportedScheme));
    }
    const Request& current = *cur;
    // Runs before the hop opens a connection, for redirect targets as well, since each pass of the
    // loop starts with the scheme and this check.
    if (current.check_url) VESKO_RETURN_IF_ERROR(current.check_url(url));
    VESKO_ASSIGN_OR_RETURN(Response resp, PerformHop(*shared_, cancel, current, url, headers, deadline));
    const std::string location(resp.Header("Location"));
    if (!current.follow_redirects || !IsRedirect(resp.status) || location.empty()) return resp;
    // `hops` is the number of redirects followed so far. With max_redirects 2, three requests may
    // be sent, and a redirect in the third response is the error.
    if (hops >= o.max_redirects) {
      return Fail(HopError(request, request.url,
                           Error::WithCause(fmt::format("stopped after {} redirects", o.max_redirects),
                                            ErrTooManyRedirects)));
    }
    URLHandle next;
    // The second Set resolves against the first: from path "/a/b" the location "c" becomes "/a/c",
    // while an absolute location replaces the whole URL.
    if (!next.Set(url) || !next.Set(location)) {
      return Fail(HopError(request, url, Error(fmt::format("invalid redirect location {}", Quote(location)))));
    }
    std::string target = next.Get(CURLUPART_URL);
    // 303, and 301/302 after a POST, continue as GET without the body.
    if ((resp.status == 303 && current.method != "HEAD") ||
        ((resp.status == 301 || resp.status == 302) && current.method == "POST")) {
      if (!rewritten) rewritten = request;
      rewritten->method = "GET";
      rewritten->body.clear();
      cur = &*rewritten;
      std::erase_if(headers, [](const auto& h) {
        return EqualFoldASCII(h.first, "Content-Type") || EqualFoldASCII(h.first, "Content-Length");
      });
    }
    // Compares the address just requested with the next one, so it must come before `url` is
    // overwritten below.
    if (HostOf(target) != HostOf(url)) {
      std::erase_if(headers, [](const auto& h) {
        return EqualFoldASCII(h.first, "Authorization") || EqualFoldASCII(h.first, "Proxy-Authorization") ||
               EqualFoldASCII(h.first, "Cookie") || EqualFoldASCII(h.first, "Cookie2") ||
               EqualFoldASCII(h.first, "WWW-Authenticate");
      });
    }
    url = std::move(target);
  }
}

Result<Response> Client::Get(const CancelToken& cancel, std::string_view url, const Headers& headers) const {
  Request r;
  r.url = std::string(url);
  r.headers = headers;
  return Do(cancel, r);
}

Result<Response> Client::Post(const CancelToken& cancel, std::string_view url, std::string_view content_type,
                              std::string body, const Headers& headers) const {
  Request r;
  r.method = "POST";
  r.url = std::string(url);
  r.headers = headers;
  // The content_type argument wins over a Content-Type in `headers`, whatever its letter case.
  SetHeader(r.headers, "Content-Type", content_type);
  r.body = std::move(body);
  return Do(cancel, r);
}

}  // namespace vesko::platform::http
