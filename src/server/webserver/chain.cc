// The chain of checks around every route, the route handler, the replies
// and the body readers.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/budget.h"
#include "base/json.h"
#include "logging/log.h"
#include "server/webserver/extension.h"
#include "server/webserver/host_check.h"
#include "server/webserver/json_writer.h"
#include "server/webserver/reloader.h"
#include "server/webserver/router.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// LimitedBody returns this sentinel and requestBodyTooLarge recognises it with Is, which is how an
// oversized body gets a 413 while other read errors get the caller's own reply.
const Error ErrRequestBodyTooLarge = Error::Sentinel("http: request body too large");

// Each letter carries 5 random bits, so the 26 letters hold 130. The result serves as the
// per-request nonce and as the stored CSRF token.
std::string randomText() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // The process cannot make secrets without its random source.
    std::abort();
  }
  std::string out(26, 'A');
  // 256 is a multiple of 32: every letter is equally likely.
  for (std::size_t i = 0; i < sizeof(bytes); ++i) out[i] = kAlphabet[bytes[i] & 31];
  return out;
}

// --- the context ---

std::string_view WebContext::PathValue(std::string_view name) const {
  // The view points into pathValues and holds only while that stays unchanged. An absent name and
  // an empty value look the same to the caller.
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return {};
}

// Sees body fields only, and finds nothing until parseRequestForm has succeeded. withCSRF depends
// on query values staying out of here.
std::string_view WebContext::PostFormValue(std::string_view name) const {
  auto it = postForm.find(std::string(name));
  return it == postForm.end() ? std::string_view() : std::string_view(it->second);
}

// Looks in the body and query values together, so use PostFormValue where a query parameter must
// not stand in for a body field.
std::string_view WebContext::FormValue(std::string_view name) const {
  auto it = form.find(std::string(name));
  return it == form.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

template <class J>
void writeJSON(WebContext& ctx, std::optional<int> status, const J& value) {
  ctx.Response->Header().Set("Content-Type", "application/json");
  // The whole value is encoded before any body byte is written, so a failed encoding leaves an
  // empty body and not a truncated one.
  auto encoded = EncodeJSON(value);
  if (status) ctx.Response->WriteHeader(*status);
  if (!encoded) {
    logging::Error().Err(encoded.error()).Msg("failed to encode JSON response");
    if (!status) ctx.Response->WriteHeader(200);
    return;
  }
  if (Status st = ctx.Response->Write(*encoded); !st) {
    logging::Error().Err(st.error()).Msg("failed to encode JSON response");
  }
}

}  // namespace

void WebContext::JSON(const nlohmann::ordered_json& value) { writeJSON(*this, std::nullopt, value); }
void WebContext::JSON(const nlohmann::json& value) { writeJSON(*this, std::nullopt, value); }
void WebContext::JSONStatus(int status, const nlohmann::ordered_json& value) { writeJSON(*this, status, value); }
void WebContext::JSONStatus(int status, const nlohmann::json& value) { writeJSON(*this, status, value); }

// --- replies ---

void writePlainText(httpd::ResponseWriter& w, int status, std::string_view message) {
  // A length set earlier for another body would not fit this message.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // The message can quote request input, such as a bad form escape, so browsers are told not to
  // guess another type such as HTML.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void serve403(WebContext& ctx) { ctx.Response->WriteHeader(403); }
void serve500(WebContext& ctx) { writePlainText(*ctx.Response, 500, "Internal Server Error"); }
void serveNotImplemented(WebContext& ctx) { writePlainText(*ctx.Response, 501, "not implemented"); }

// True means the 503 has been written and the caller must write nothing more; false leaves the
// response untouched.
bool answeredAsCutByStop(WebContext& ctx) {
  if (ctx.Request == nullptr || !ctx.Request->context.Done()) return false;
  logging::Debug().Str("path", ctx.Request->path).Msg("request cut short by the server stopping");
  ctx.Response->Header().Set("Retry-After", "1");
  writePlainText(*ctx.Response, 503, "server is shutting down");
  return true;
}

// The setting counts MiB: 64 gives 67108864 bytes. The 1LL keeps the multiplication in 64 bits.
std::int64_t documentBodyLimit(const config::Config& cfg) { return cfg.server.max_batch_body_size * (1LL << 20); }

// --- bodies ---

std::string bodyLimitMessage(std::int64_t limit) {
  // Picks the largest unit that divides the limit evenly: 2097152 reads "2 MiB", 1572864 reads
  // "1536 KiB" and 1000 reads "1000 byte". Zero and negative limits fall through to bytes.
  if (limit > 0 && limit % (1 << 20) == 0) return "request body exceeds the " + std::to_string(limit >> 20) + " MiB limit";
  if (limit > 0 && limit % 1024 == 0) return "request body exceeds the " + std::to_string(limit / 1024) + " KiB limit";
  return "request body exceeds the " + std::to_string(limit) + " byte limit";
}

// Returns false without writing anything for any other error, so callers try this first and then
// send their own 400.
bool requestBodyTooLarge(WebContext& ctx, const Error& err) {
  if (!err.Is(ErrRequestBodyTooLarge)) return false;
  const std::int64_t limit = ctx.bodyLimit > 0 ? ctx.bodyLimit : kDefaultBodyLimit;
  nlohmann::ordered_json body;
  body["code"] = "request_too_large";
  body["error"] = bodyLimitMessage(limit);
  body["limit_bytes"] = limit;
  ctx.JSONStatus(413, body);
  return true;
}

namespace {

// A body that fails once more than `limit` bytes are read.
class LimitedBody final : public httpd::Body {
 public:
  // The inner body is borrowed, not owned, and must outlive this object.
  LimitedBody(httpd::Body* inner, std::int64_t limit) : inner_(inner), remaining_(limit) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (exceeded_) return Fail(ErrRequestBodyTooLarge);
    if (n == 0) return std::size_t{0};
    // Ask for one byte beyond the limit to tell "exactly the limit" from
    // "over it".
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), remaining_ + 1));
    VESKO_ASSIGN_OR_RETURN(std::size_t got, inner_->Read(buf, want));
    // With a limit of 10 and 8 bytes already read, remaining_ is 2 and up to 3 bytes are asked
    // for: 2 pass and leave 0, while 3 fail. Bytes of the failing read are in buf but are never
    // reported as read.
    if (static_cast<std::int64_t>(got) > remaining_) {
      // The failure sticks: later reads return the same error without touching the inner body
      // again.
      exceeded_ = true;
      remaining_ = 0;
      return Fail(ErrRequestBodyTooLarge);
    }
    remaining_ -= static_cast<std::int64_t>(got);
    return got;
  }

 private:
  httpd::Body* inner_;
  std::int64_t remaining_;
  bool exceeded_ = false;
};

// A read of zero bytes ends the body, and an error discards what was gathered. Nothing here bounds
// the memory used; the LimitedBody that withRequestBodyLimit installs does.
Result<std::string> readWholeBody(httpd::Body& body) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(std::size_t n, body.Read(buf, sizeof(buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string jsonErrorText(std::string_view what) {
  // The library prefixes its messages with "[json.exception.<kind>] ".
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value, after the split at '&' and '=', so that an escaped separator stays
// data: "a%26b+c" becomes "a&b c".
Result<std::string> unescapeFormPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two characters must follow the '%'. In "%4" the index is 0 and the size 2, so it fails;
      // "%41" has size 3 and passes.
      if (i + 2 >= s.size()) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment steps past the '%'.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Parses "a=1&b=2" into `out`; the first malformed pair's error is returned
// after every good pair has been kept.
Status parseQueryInto(std::string_view query, std::multimap<std::string, std::string>& out) {
  std::optional<Error> first;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped without an error.
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    // Splits at the first '=' only: "a=b=c" gives the key "a" and the value "b=c". A pair without
    // '=' is a key with an empty value.
    const std::size_t eq = pair.find('=');
    auto key = unescapeFormPart(pair.substr(0, eq));
    auto value = unescapeFormPart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = !key ? key.error() : value.error();
      continue;
    }
    // A multimap keeps repeated names, so "a=1&a=2" stores both values.
    out.emplace(std::move(*key), std::move(*value));
  }
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace

// False means the reply has already been written and the handler must just return. The target may
// be used only after true. The body is consumed here, so it cannot be decoded twice.
bool decodeRequestJSON(WebContext& ctx, nlohmann::json& target) {
  auto body = readWholeBody(*ctx.Request->body);
  if (!body) {
    if (requestBodyTooLarge(ctx, body.error())) return false;
    writePlainText(*ctx.Response, 400, "invalid JSON: " + body.error().text());
    return false;
  }
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) {
    writePlainText(*ctx.Response, 400, "invalid JSON: EOF");
    return false;
  }
  // Nesting is checked on the raw text, before the parser builds any value from it.
  if (!JsonDepthWithin(*body)) {
    writePlainText(*ctx.Response, 400, "invalid JSON: " + std::string(kJsonTooDeep));
    return false;
  }
  try {
    // One value; what follows it is not looked at.
    std::istringstream in(std::move(*body));
    in >> target;
  } catch (const std::exception& e) {
    writePlainText(*ctx.Response, 400, "invalid JSON: " + jsonErrorText(e.what()));
    return false;
  }
  return true;
}

bool parseRequestForm(WebContext& ctx) {
  // The body can be read only once. withCSRF may already have parsed the form, so a later call
  // from a handler must find the stored result and not read again.
  if (ctx.formParsed) return true;
  httpd::Request& r = *ctx.Request;
  std::multimap<std::string, std::string> values, post;
  std::optional<Error> err;
  // For other methods, such as GET, the body is left unread and only the query string counts.
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string_view ct = r.headers.Get("Content-Type");
    // Drops parameters, so "Application/X-WWW-Form-Urlencoded; charset=utf-8" still matches once
    // lowercased below.
    ct = ct.substr(0, ct.find(';'));
    while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
    std::string lowered(ct);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // A body of any other type stays unread, which lets parseMultipartForm or decodeRequestJSON
    // read it after withCSRF has called this function.
    if (lowered == "application/x-www-form-urlencoded") {
      auto body = readWholeBody(*r.body);
      if (!body) {
        if (requestBodyTooLarge(ctx, body.error())) return false;
        writePlainText(*ctx.Response, 400, "invalid form: " + body.error().text());
        return false;
      }
      if (Status st = parseQueryInto(*body, values); !st) err = st.error();
      // Copied before the query's pairs are added, so postForm holds body fields alone.
      post = values;
    }
  }
  // Body values come first, then the query's.
  if (Status st = parseQueryInto(r.raw_query, values); !st && !err) err = st.error();
  // One malformed pair rejects the whole form, even though parseQueryInto kept the good ones. A
  // body error is reported ahead of a query error.
  if (err) {
    writePlainText(*ctx.Response, 400, "invalid form: " + err->text());
    return false;
  }
  // The context changes only after everything has parsed; a failed call leaves the forms and
  // formParsed as they were.
  ctx.form = std::move(values);
  ctx.postForm = std::move(post);
  ctx.formParsed = true;
  return true;
}

// --- wrappers ---

EndpointHandler withRequestBodyLimit(BodyLimitFn limit_fn, EndpointHandler next) {
  return [limit_fn = std::move(limit_fn), next = std::move(next)](WebContext& ctx) {
    // The limit is worked out per request from the request's own configuration, so a reloaded
    // setting applies without rebuilding the chain. A route without a function gets the default.
    const std::int64_t limit = limit_fn ? limit_fn(*ctx.Config) : kDefaultBodyLimit;
    // Kept for requestBodyTooLarge, which quotes it, and for withAnalysisAdmission, which charges
    // a chunked body this much.
    ctx.bodyLimit = limit;
    httpd::Body* original = ctx.Request->body;
    // The wrapper lives in this stack frame, so no handler may keep a pointer to the body after it
    // returns.
    LimitedBody limited(original, limit);
    ctx.Request->body = &limited;
    // A declared length over the limit is refused before a byte is read. A body without a declared
    // length gets past this and is caught by LimitedBody while it is read.
    if (ctx.Request->content_length && static_cast<std::int64_t>(*ctx.Request->content_length) > limit) {
      requestBodyTooLarge(ctx, ErrRequestBodyTooLarge);
    } else {
      next(ctx);
    }
    ctx.Request->body = original;
  };
}

namespace {

// How long a submission past the room waits (kAnalysisQueueWait unless
// set): long enough for the submissions before it to be analysed, short of
// the body's read time-out.
std::atomic<std::int64_t> analysisWaitMs{kAnalysisQueueWait.count()};
// Submissions that may wait at once; more are refused at once.
constexpr std::size_t kAnalysisWaiting = 64;

Budget& analysisBudget() {
  // One budget for the whole process, shared by all routes and generations. It starts at 64 MiB
  // and lasts until SetAnalysisLimit changes it.
  static Budget* budget = new Budget(std::size_t{64} << 20, kAnalysisWaiting);  // outlives every request
  return *budget;
}

// A client that sends its whole body before it reads the answer would meet
// the connection's reset instead of the refusal: the body (within its
// limit) is read and dropped piece by piece first. A client that waits for
// "100 Continue" has sent none of it and reads the refusal at once.
void discardBody(httpd::Body& body) {
  // The same 16 KiB buffer is reused, so dropping a large body costs no more memory than a small
  // one. A read error, including the limit's, ends the loop just as the end of the body does.
  char piece[16 * 1024];
  for (;;) {
    auto n = body.Read(piece, sizeof(piece));
    if (!n || *n == 0) return;
  }
}

}  // namespace

void SetAnalysisLimit(std::int64_t bytes, std::chrono::milliseconds wait) {
  // The clamp to at least 1 comes before the cast, because a negative count would turn into a huge
  // unsigned capacity.
  analysisBudget().SetCapacity(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1)));
  analysisWaitMs = wait.count();
}

EndpointHandler withAnalysisAdmission(EndpointHandler next) {
  return [next = std::move(next)](WebContext& ctx) {
    // Room is counted in body bytes, taken before the body is parsed. withRequestBodyLimit must
    // have run first, since the chunked case depends on ctx.bodyLimit.
    const std::uint64_t declared = ctx.Request->content_length.value_or(0);
    // A chunked body may be as large as the limit lets it be.
    const std::uint64_t units = ctx.Request->content_length ? declared : static_cast<std::uint64_t>(std::max<std::int64_t>(ctx.bodyLimit, 0));
    // Waits up to the configured time for room. The result stays in scope until next returns, so
    // the admission spans the whole handler and not just the reading of the body.
    auto room = analysisBudget().Take(static_cast<std::size_t>(units), std::chrono::milliseconds(analysisWaitMs.load()),
                                      ctx.Request->request_context);
    if (!room) {
      // Asked first, so that a wait ended by the server stopping is answered as a shutdown and not
      // as an overload.
      if (answeredAsCutByStop(ctx)) return;
      // An error other than an exhausted budget is taken as a closed connection, so there is no
      // point in draining its body.
      if (!room.error().Is(ErrBudgetExhausted)) {
        logging::Debug().Str("path", ctx.Request->path).Msg("dropped a waiting submission: its connection closed");
      } else if (!EqualFoldASCII(ctx.Request->headers.Get("Expect"), "100-continue")) {
        discardBody(*ctx.Request->body);
      }
      ctx.Response->Header().Set("Retry-After", std::to_string(kAnalysisRetryAfterSeconds));
      writePlainText(*ctx.Response, 503, "too many documents are being analysed; try again shortly");
      return;
    }
    logging::Debug()
        .Uint("bytes", room->units())
        .Uint("analysing", analysisBudget().held())
        .Msg("submission admitted for analysis");
    next(ctx);
  };
}

EndpointHandler withUserAuth(EndpointHandler next) {
  return [next = std::move(next)](WebContext& ctx) {
    // createHandler fills in the user before the chain runs; an ID of 0 means nobody is signed in.
    if (ctx.UserID == 0) {
      serve403(ctx);
      return;
    }
    ctx.Authenticated = true;
    next(ctx);
  };
}

EndpointHandler withAdminAuth(EndpointHandler next) {
  return [next = std::move(next)](WebContext& ctx) {
    if (ctx.UserID == 0) {
      serve403(ctx);
      return;
    }
    // Signed in but not an administrator: also a 403, but logged, unlike the anonymous case above.
    if (!ctx.IsAdmin) {
      logging::Warn().Msg("Admin permission required");
      serve403(ctx);
      return;
    }
    ctx.Authenticated = true;
    next(ctx);
  };
}

EndpointHandler withTokenAuth(EndpointHandler next) {
  return [next = std::move(next)](WebContext& ctx) {
    const std::string& configured = ctx.Config->app.access_token;
    // Two ways in: a token sent with the request, or a session that already counts as
    // token-authenticated. The token is tried first, so clients that send it need no session
    // lookup.
    const std::string token = requestAccessToken(*ctx.Request);
    if (accessTokenMatches(token, configured)) {
      ctx.Authenticated = true;
      ctx.settingsActor = configurationTokenActor(nullptr, token);
      next(ctx);
      return;
    }
    auto s = requestSession(ctx);
    // A session that cannot be looked up is a server failure, answered 500 and not 403.
    if (!s) {
      serve500(ctx);
      return;
    }
    if (ctx.sessionStore && ctx.sessionStore->tokenAuthenticated(**s, configured)) {
      ctx.Authenticated = true;
      ctx.settingsActor = ConfigurationActor{};
      // The actor carries a hash of the session ID, not the ID itself.
      ctx.settingsActor.session = session::sessionTokenHash((*s)->id);
      next(ctx);
      return;
    }
    serve403(ctx);
  };
}

EndpointHandler withCSRF(EndpointHandler next) {
  return [next = std::move(next)](WebContext& ctx) {
    const httpd::Request& r = *ctx.Request;
    const std::string_view origin = r.headers.Get("Origin");
    // Native clients, same-origin browser requests and the browser
    // extension neither need nor receive a token.
    if (origin == "vesko://" || origin == "marvik://" || r.headers.Get("Sec-Fetch-Site") == "same-origin" ||
        browserExtensionRequest(r)) {
      next(ctx);
      return;
    }
    auto s = requestSession(ctx);
    if (!s) {
      writePlainText(*ctx.Response, 500, s.error().text());
      return;
    }
    session::Session& sess = **s;
    const bool sameOrigin = ctx.Config->IsSameHost(origin);
    // Safe methods skip the token comparison but still go on to the part below that issues a
    // token, which is how a client gets its first one.
    const bool safe = r.method == "GET" || r.method == "HEAD";
    if (!safe && !sameOrigin) {
      const std::string* expected = session::TextValue(sess.values, session::kCSRFToken);
      // Declared outside the inner block because expected may point at it until the comparison.
      std::string deferred;
      if (expected == nullptr && !sess.deferred.empty() && ctx.sessionStore) {
        deferred = ctx.sessionStore->deferredCSRFToken(sess.deferred);
        expected = &deferred;
      }
      if (expected == nullptr) {
        writePlainText(*ctx.Response, 403, "CSRF token mismatch");
        return;
      }
      // The body's field counts, the query string's does not.
      if (!parseRequestForm(ctx)) return;
      // Set when the multipart parser has already replied, in which case nothing more may be
      // written.
      bool answered = false;
      parseMultipartForm(ctx, answered);
      if (answered) return;
      // The first non-empty source wins: multipart field, then urlencoded body field, then header.
      // A wrong body field is therefore not rescued by a correct header.
      std::string_view presented;
      if (ctx.multipart) presented = ctx.multipart->Value("csrf_token");
      if (presented.empty()) presented = ctx.PostFormValue("csrf_token");
      if (presented.empty()) presented = r.headers.Get("X-CSRF-Token");
      if (presented != *expected) {
        writePlainText(*ctx.Response, 403, "CSRF token mismatch");
        return;
      }
    }
    // Only a new session with nothing in it is deferred; one that holds any value goes on to be
    // saved below.
    if (sess.isNew && sess.deferred.empty() && sess.values.empty() && ctx.sessionStore) {
      // A client without a usable cookie (a safe request, or one from this
      // server's own origin) gets a cookie and a token but no stored
      // session: most such clients never send a cookie back, and a row for
      // each of their requests would grow without end.
      auto token = ctx.sessionStore->Defer(*ctx.Response, sess);
      if (!token) {
        writePlainText(*ctx.Response, 500, token.error().text());
        return;
      }
      ctx.Response->Header().Set("X-CSRF-Token", *token);
      ctx.csrf = std::move(*token);
      next(ctx);
      return;
    }
    // Every checked request gets a fresh token that replaces the last.
    std::string token = randomText();
    sess.values.insert_or_assign(std::string(session::kCSRFToken), token);
    // Saved before the handler runs, so the token handed out is the one the next request is
    // compared with. If saving fails, the handler does not run.
    if (Status st = saveSession(ctx, sess); !st) {
      writePlainText(*ctx.Response, 500, st.error().text());
      return;
    }
    // The client must take its next token from this header, since the one it just sent has been
    // replaced. The copy in the context is for the handler, and the move has to come after the
    // header is set.
    ctx.Response->Header().Set("X-CSRF-Token", token);
    ctx.csrf = std::move(token);
    next(ctx);
  };
}

EndpointHandler withNoStore(EndpointHandler next) {
  return [next = std::move(next)](WebContext& ctx) {
    // Set before next, so that refusals from the inner wrappers carry it too.
    ctx.Response->Header().Set("Cache-Control", "no-store");
    next(ctx);
  };
}

std::string requestAccessToken(const httpd::Request& req) {
  // X-Access-Token wins over Authorization. The "Bearer " prefix is matched with exact letter
  // case, and an empty result means no token was presented.
  std::string_view token = req.headers.Get("X-Access-Token");
  if (!token.empty()) return std::string(token);
  std::string_view auth = req.headers.Get("Authorization");
  if (auth.starts_with("Bearer ")) return std::string(auth.substr(7));
  return {};
}

// --- route handler and generation ---

httpd::Handler createHandler(std::shared_ptr<const config::Config> cfg, indexer::Indexer* idx, EndpointHandler handler,
                             std::shared_ptr<ConfigReloader> holder) {
  return [cfg = std::move(cfg), idx, handler = std::move(handler), holder = std::move(holder)](
             httpd::ResponseWriter& w, httpd::Request& r) {
    std::unique_ptr<ConfigLease> lease;
    const config::Config* request_cfg = cfg.get();
    // Without a holder the generation's own record is the live one.
    config::Config* live_cfg = holder ? nullptr : const_cast<config::Config*>(cfg.get());
    if (holder) {
      // The lease pins one configuration for the whole request, so a reload midway cannot mix old
      // and new settings.
      lease = holder->beginRequest(r.method, r.path);
      request_cfg = lease->get();
      live_cfg = lease->live();
    }
    WebContext ctx;
    ctx.Request = &r;
    ctx.Response = &w;
    ctx.Config = request_cfg;
    ctx.liveConfig = live_cfg;
    ctx.Indexer = idx;
    ctx.nonce = randomText();
    ctx.reloader = holder.get();
    ConfigLease* raw_lease = lease.get();
    // Lets a handler give up the lease before it returns. Release is then called again at the end
    // of the request, so it has to tolerate a second call.
    ctx.releaseConfig = [raw_lease] {
      if (raw_lease != nullptr) raw_lease->Release();
    };
    if (const auto* values = PathValuesOf(r)) ctx.pathValues = *values;

    ctx.sessionStore = session::CurrentStore();

    const config::App& app = request_cfg->app;
    // User accounts take precedence over an access token, as in registerEndpoints. With neither
    // configured, every request counts as authenticated.
    if (app.user_handling) {
      populateUserContext(ctx);
    } else if (!app.access_token.empty()) {
      populateTokenContext(ctx);
    } else {
      ctx.Authenticated = true;
    }
    // Runs before the handler because the refreshed cookie travels in the response headers. The
    // wrappers of the chain have not run yet, so only what was populated above counts.
    if (ctx.Authenticated && ctx.sessionStore) {
      if (Status st = ctx.sessionStore->Refresh(ctx.sessions, r, w, session::kCookieName); !st) {
        logging::Error().Err(st.error()).Msg("failed to refresh the session");
        serve500(ctx);
        if (lease) lease->Release();
        return;
      }
    }
    try {
      handler(ctx);
    } catch (...) {
      // Released on the way out of an exception too, which is then passed on to the server.
      if (lease) lease->Release();
      throw;
    }
    if (lease) lease->Release();
  };
}

Generation registerEndpoints(const config::Config& cfg, indexer::Indexer* idx,
                             const std::vector<config::Override>& overrides) {
  return registerEndpoints(cfg, idx, overrides, Endpoints());
}

Generation registerEndpoints(const config::Config& cfg, indexer::Indexer* idx,
                             const std::vector<config::Override>& overrides, const std::vector<Endpoint>& table) {
  // The handlers outlive this call, so they share a copy and do not refer to the caller's
  // configuration.
  auto shared_cfg = std::make_shared<const config::Config>(cfg);
  auto holder = std::make_shared<ConfigReloader>(cfg, overrides);
  auto inner = std::make_shared<Router>();
  const bool token_mode = !cfg.app.access_token.empty() && !cfg.app.user_handling;
  std::set<std::string> registered;
  for (const Endpoint& e : table) {
    registered.insert(e.Method + " " + e.Path);
    // The chain is built from the inside out, so the wrapper added last runs first. A request
    // meets no-store, authentication, the body limit, CSRF, admission and then the handler.
    EndpointHandler chain = e.Handler ? e.Handler : EndpointHandler(serveNotImplemented);
    if (e.Analysed) chain = withAnalysisAdmission(std::move(chain));
    if (e.CSRFRequired) chain = withCSRF(std::move(chain));
    // Must enclose withCSRF, which may read the body in search of the token.
    chain = withRequestBodyLimit(e.BodyLimit, std::move(chain));
    // Skipping authentication on a public instance takes both the application's setting and the
    // endpoint's own flag.
    const bool needs_auth = !(e.NoAuth || (cfg.app.public_ && e.Public));
    if (token_mode && needs_auth) {
      chain = withTokenAuth(std::move(chain));
    } else if (cfg.app.user_handling && needs_auth) {
      chain = e.AdminOnly ? withAdminAuth(std::move(chain)) : withUserAuth(std::move(chain));
    }
    if (e.NoStore) chain = withNoStore(std::move(chain));
    inner->Handle(e.Method + " " + e.Path, createHandler(shared_cfg, idx, std::move(chain), holder));
  }
  // The web application's routes, answered 501 when a table leaves them out
  // (the serving table has them: see endpoints/).
  for (const char* pattern : {"GET /static/", "GET /favicon.ico", "GET /opensearch.xml", "GET /"}) {
    // Compared as "METHOD path" text, so a table entry must spell the pattern exactly this way to
    // replace the fallback.
    if (registered.contains(pattern)) continue;
    inner->Handle(pattern, createHandler(shared_cfg, idx, serveNotImplemented, holder));
  }
  // These layers also nest: a request passes the host check, then the base path handling, then the
  // extension's CORS, and last the router.
  httpd::Handler h = [inner](httpd::ResponseWriter& w, httpd::Request& r) { inner->ServeHTTP(w, r); };
  h = withExtensionCORS(std::move(h));
  const std::string prefix = cfg.BasePathPrefix();
  if (!prefix.empty()) h = withOptionalBasePathPrefix(prefix, std::move(h));
  // The health probe answers under any name: it tells nothing.
  h = withHostCheck(HostPolicy::For(cfg), std::move(h));
  httpd::Handler outer = [h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    // Compared with the path as received, before any base path is removed, so only the bare
    // "/health" is answered here.
    if (r.path == "/health") {
      serveHealth(w, r);
      return;
    }
    h(w, r);
  };
  // The reloader goes back to the caller as well as into the handlers, so both act on the same
  // live configuration.
  return Generation{std::move(outer), std::move(holder)};
}

}  // namespace vesko::server::webserver
