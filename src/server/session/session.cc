/*
 * Keeps browser sessions in database rows keyed by a SHA-256 hash of the cookie token, so the
 * token itself is never written to a row. A request loads its session through Get, which calls New
 * once per name and caches the result, and Save writes the values back and sends the cookie. A
 * first contact can be deferred instead: Defer hands out a token that the store can recognise by
 * its MAC, and a row appears only when Save is called. Rotate and authenticateToken change the
 * session in memory, so a Save must follow for the client to see the new token or the values to
 * last.
 */
#include "server/session/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/base64.h"
#include "logging/log.h"
#include "server/model/web_session.h"

namespace vesko::server::session {

namespace {

constexpr char kBase64URLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";
// Length of a token once decoded. New ignores a cookie of any other length, and a deferred token
// splits these bytes into two halves of 16.
constexpr std::size_t kTokenBytes = 32;

// Value tags of the encoded form.
constexpr unsigned char kFormatVersion = 1;
// These tags are stored in the rows. Renumbering them would make saved sessions unreadable or read
// them as the wrong type.
constexpr unsigned char kTagText = 1;
constexpr unsigned char kTagUint = 2;

std::string hexText(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
// 0xAC 0x02: the low seven bits 0x2C with 0x80 added, then 300 >> 7 = 2.
void putUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint from the front of `in`; none when it is cut short or
// longer than 64 bits.
std::optional<std::uint64_t> takeUvarint(std::string_view& in) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    // Nine bytes have supplied 63 bits by now, so the tenth may add just one. A larger value would
    // overflow, and a set continuation bit would ask for an eleventh byte.
    if (shift == 63 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Takes a length and then that many bytes. The result is a view into the caller's data, so it must
// be copied before that data goes away. The length is checked against what is left before anything
// is cut off.
std::optional<std::string_view> takeText(std::string_view& in) {
  auto n = takeUvarint(in);
  if (!n || *n > in.size()) return std::nullopt;
  std::string_view s = in.substr(0, *n);
  in.remove_prefix(*n);
  return s;
}

// The first value of cookie `name` in the request's Cookie headers.
std::optional<std::string_view> requestCookie(const httpd::Request& r, std::string_view name) {
  for (std::string_view header : r.headers.Values("Cookie")) {
    while (!header.empty()) {
      const std::size_t semi = header.find(';');
      std::string_view part = header.substr(0, semi);
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const std::size_t eq = part.find('=');
      // The whole name must match, with case counting. Parts without an equals sign are skipped,
      // and the search goes on into the next Cookie header if this one has no match.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

std::string httpDate(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  // gmtime_r fills a local struct, so concurrent requests do not share the static buffer that
  // gmtime would use.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Sets the session cookie, replacing one set earlier in this reply (a
// request may save its session more than once; the last save counts).
void sendCookie(httpd::ResponseWriter& w, std::string_view name, std::string cookie) {
  httpd::Headers& h = w.Header();
  // The other cookies are copied into strings first, because Del removes the headers that the
  // views may point to.
  std::vector<std::string> kept;
  for (std::string_view v : h.Values("Set-Cookie")) {
    // The equals sign is part of the test so that a longer name survives: saving "sid" replaces
    // "sid=..." but keeps "sid2=...".
    if (!(v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=')) kept.emplace_back(v);
  }
  h.Del("Set-Cookie");
  for (const std::string& v : kept) h.Add("Set-Cookie", v);
  h.Add("Set-Cookie", cookie);
}

std::mutex& currentMutex() {
  static std::mutex mu;
  return mu;
}

// Callers must hold currentMutex while they use the returned reference, as CurrentStore and
// SetCurrentStore do.
std::shared_ptr<DatabaseSessionStore>& currentStore() {
  static std::shared_ptr<DatabaseSessionStore> store;
  return store;
}

}  // namespace

// Null means either that the key is missing or that it holds a number. The pointer refers into the
// map, so it is good only while that entry is there and unchanged.
const std::string* TextValue(const SessionValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

std::optional<std::uint64_t> UintValue(const SessionValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::uint64_t>(&it->second)) return *v;
  return std::nullopt;
}

// Decodes unpadded base64url strictly: a padding sign, white space or any other foreign character
// is an error. Empty text gives an empty string.
Result<std::string> Base64URLDecode(std::string_view text) {
  // One character left over after groups of four carries six bits, too few for a byte, so no
  // encoder produces such a length.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = base64URLValue(text[i]);
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero: one text per byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

Result<std::string> newSessionToken() {
  unsigned char buf[kTokenBytes];
  if (RAND_bytes(buf, sizeof(buf)) != 1) return Fail("read random bytes for a session token");
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof(buf)));
}

// Hashes the text of the token as the cookie carries it, not the decoded bytes. Each lookup and
// write must use this same form or the row is not found.
std::string sessionTokenHash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return hexText(digest, sizeof(digest));
}

// Layout: version byte, entry count, then for each entry the key length, key, tag and value. A map
// with "a" set to the number 5 becomes the bytes 01 01 01 61 02 05. decodeSessionValues must
// change along with it.
Result<std::string> encodeSessionValues(const SessionValues& values) {
  std::string out;
  out.push_back(static_cast<char>(kFormatVersion));
  putUvarint(out, values.size());
  for (const auto& [key, value] : values) {
    putUvarint(out, key.size());
    out += key;
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.push_back(static_cast<char>(kTagText));
      putUvarint(out, text->size());
      out += *text;
    } else {
      out.push_back(static_cast<char>(kTagUint));
      putUvarint(out, std::get<std::uint64_t>(value));
    }
  }
  return out;
}

// Entries go into the map as they are read, so a failure can leave it partly filled. New therefore
// decodes into a local map and takes it over only on success.
Status decodeSessionValues(std::string_view data, SessionValues& values) {
  static const Error truncated("decode session values: data is truncated");
  if (data.empty() || static_cast<unsigned char>(data.front()) != kFormatVersion) {
    return Fail("decode session values: unknown format");
  }
  data.remove_prefix(1);
  auto count = takeUvarint(data);
  if (!count) return Fail(truncated);
  // The count is not used to reserve memory. One that is too large simply runs out of data and
  // ends as truncated.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = takeText(data);
    if (!key || data.empty()) return Fail(truncated);
    const auto tag = static_cast<unsigned char>(data.front());
    data.remove_prefix(1);
    if (tag == kTagText) {
      auto text = takeText(data);
      if (!text) return Fail(truncated);
      values.insert_or_assign(std::string(*key), std::string(*text));
    } else if (tag == kTagUint) {
      auto n = takeUvarint(data);
      if (!n) return Fail(truncated);
      values.insert_or_assign(std::string(*key), *n);
    } else {
      return Fail("decode session values: unknown value tag " + std::to_string(tag));
    }
  }
  if (!data.empty()) return Fail("decode session values: trailing data");
  return Ok();
}

// An empty token asks the browser to drop the cookie, whatever maxAge says. With a token, a
// positive maxAge sets a lifetime, a negative one expires the cookie at once, and zero sends
// neither attribute, so the cookie lasts for the browser session.
std::string FormatSessionCookie(std::string_view name, std::string_view token, const CookieOptions& options,
                                TimePoint now) {
  std::string c(name);
  c += '=';
  c += token;
  if (!options.path.empty()) c += "; Path=" + options.path;
  if (token.empty()) {
    c += "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0";
  } else if (options.maxAge > 0) {
    c += "; Expires=" + httpDate(now + std::chrono::seconds(options.maxAge));
    c += "; Max-Age=" + std::to_string(options.maxAge);
  } else if (options.maxAge < 0) {
    c += "; Max-Age=0";
  }
  if (options.httpOnly) c += "; HttpOnly";
  if (options.secure) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

// --- the store ---

DatabaseSessionStore::DatabaseSessionStore(std::string_view secret, std::string_view base_url, int max_age_seconds)
    : maxAge_(max_age_seconds) {
  // The lifetime is held twice: options_.maxAge is copied into each session and shapes its cookie,
  // while maxAge_ sets how long rows live, even if a session's own options are changed.
  options_.maxAge = max_age_seconds;
  std::string scheme(base_url.substr(0, base_url.find(':')));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The colon has to be tested separately. Without one, the scheme above is the whole text, so a
  // bare "https" would otherwise count as a secure address.
  options_.secure = base_url.find(':') != std::string_view::npos && scheme == "https";
  if (!secret.empty()) {
    authKey_ = std::string(secret);
  } else {
    // Without an instance secret the proofs hold for this store only.
    static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    unsigned char buf[26];
    if (RAND_bytes(buf, sizeof(buf)) != 1) std::abort();
    authKey_.resize(sizeof(buf));
    // 256 is a multiple of 32, so masking to five bits keeps the 32 letters equally likely. 26
    // letters give 130 random bits.
    for (std::size_t i = 0; i < sizeof(buf); ++i) authKey_[i] = kBase32[buf[i] & 31];
  }
}

std::shared_ptr<DatabaseSessionStore> newSessionStore(std::string_view secret, std::string_view base_url,
                                                      int max_age_seconds) {
  return std::make_shared<DatabaseSessionStore>(secret, base_url, max_age_seconds);
}

// Returns a copy of the shared pointer, so a caller's store stays alive even if SetCurrentStore
// replaces it meanwhile.
std::shared_ptr<DatabaseSessionStore> CurrentStore() {
  std::lock_guard lock(currentMutex());
  return currentStore();
}

void SetCurrentStore(std::shared_ptr<DatabaseSessionStore> store) {
  std::lock_guard lock(currentMutex());
  currentStore() = std::move(store);
}

// The cache owns the session, so callers asking for the same name within a request share one
// object and see each other's changes. A failure is cached too: asking again returns the same
// error without another lookup.
Result<Session*> DatabaseSessionStore::Get(RequestSessions& cache, const httpd::Request& r, std::string_view name) {
  auto it = cache.entries_.find(name);
  if (it == cache.entries_.end()) {
    auto [session, err] = New(r, name);
    it = cache.entries_.emplace(std::string(name), RequestSessions::Entry{std::move(session), std::move(err)}).first;
  }
  if (it->second.err) return Fail(*it->second.err);
  return it->second.session.get();
}

// A session comes back on every path. A missing, malformed, unknown or expired cookie just yields
// an unsaved session, and the error is set only when the database or the decoding of a row fails.
std::pair<std::unique_ptr<Session>, std::optional<Error>> DatabaseSessionStore::New(const httpd::Request& r,
                                                                                    std::string_view name) {
  auto s = std::make_unique<Session>();
  s->name = std::string(name);
  s->options = options_;
  auto cookie = requestCookie(r, name);
  if (!cookie) return {std::move(s), std::nullopt};
  auto raw = Base64URLDecode(*cookie);
  if (!raw || raw->size() != kTokenBytes) return {std::move(s), std::nullopt};
  const TimePoint before = now();
  const std::string hash = sessionTokenHash(*cookie);
  auto row = model::FindWebSession(hash);
  if (!row) {
    if (row.error().Is(model::ErrWebSessionNotFound)) {
      // An unknown token is kept only if this store made it and it has not been retired. Any other
      // is dropped, so a client cannot choose the token its session will be stored under.
      if (isDeferredToken(*cookie) && !retired(*cookie)) s->deferred = std::string(*cookie);
      return {std::move(s), std::nullopt};
    }
    return {std::move(s), row.error()};
  }
  // A row whose expiry equals the current time already counts as expired and is deleted below.
  if (row->expires_at > before) {
    SessionValues values;
    if (Status st = decodeSessionValues(row->data, values); !st) return {std::move(s), st.error()};
    s->values = std::move(values);
    maybeCleanup(before);
    s->id = std::string(*cookie);
    s->isNew = false;
    return {std::move(s), std::nullopt};
  }
  if (Status st = model::DeleteWebSession(hash); !st) return {std::move(s), st.error()};
  return {std::move(s), std::nullopt};
}

// A negative maxAge means logout. Otherwise the values go to the existing row, to a new row under
// the deferred token, or to a new row under a random token, in that order of preference. The
// cookie is sent only after the database write succeeded.
Status DatabaseSessionStore::Save(httpd::ResponseWriter& w, Session& s) {
  if (s.options.maxAge < 0) {
    if (!s.id.empty()) {
      VESKO_RETURN_IF_ERROR(model::DeleteWebSession(sessionTokenHash(s.id)));
      retire(s.id);
    }
    sendCookie(w, s.name, FormatSessionCookie(s.name, "", s.options, now()));
    return Ok();
  }
  VESKO_ASSIGN_OR_RETURN(std::string data, encodeSessionValues(s.values));
  const TimePoint t = now();
  // Counted from now on every save, so a session in use keeps moving its expiry forward.
  const TimePoint expires = t + maxAge_;
  if (!s.id.empty()) {
    // A row that has vanished is not created again here. The error goes back to the caller, and
    // Refresh relies on that to notice a session that ended elsewhere.
    VESKO_RETURN_IF_ERROR(model::UpdateWebSession(sessionTokenHash(s.id), data, expires));
  } else if (!s.deferred.empty()) {
    // The client kept the cookie of its first contact: its row takes that
    // token, so a client that repeats the cookie has one row, not one per
    // request. Two requests of the client may race to write it; the later
    // one updates the row the first wrote.
    model::WebSession row;
    row.token_hash = sessionTokenHash(s.deferred);
    // Copied rather than moved, since the fallback update below needs the data again.
    row.data = data;
    row.expires_at = expires;
    if (Status created = model::CreateWebSession(row); !created) {
      // If the update fails as well, the error from the create is reported, as it came first.
      if (Status updated = model::UpdateWebSession(row.token_hash, data, expires); !updated) return created;
    }
    // Only now does the token become the session's id. After a failed write the session is still
    // deferred and can be saved again.
    s.id = std::move(s.deferred);
    s.deferred.clear();
    s.isNew = false;
  } else {
    VESKO_ASSIGN_OR_RETURN(std::string token, newSessionToken());
    model::WebSession row;
    row.token_hash = sessionTokenHash(token);
    row.data = std::move(data);
    row.expires_at = expires;
    VESKO_RETURN_IF_ERROR(model::CreateWebSession(row));
    s.id = std::move(token);
    s.isNew = false;
  }
  sendCookie(w, s.name, FormatSessionCookie(s.name, s.id, s.options, t));
  maybeCleanup(t);
  return Ok();
}

// Drops the current token but keeps the values, so the next Save stores them under a fresh random
// token. No cookie is sent here.
Status DatabaseSessionStore::Rotate(Session& s) {
  // A login never ends under a token the client held before it.
  s.deferred.clear();
  if (s.id.empty()) return Ok();
  VESKO_RETURN_IF_ERROR(model::DeleteWebSession(sessionTokenHash(s.id)));
  retire(s.id);
  s.id.clear();
  s.isNew = true;
  return Ok();
}

Status DatabaseSessionStore::Refresh(RequestSessions& cache, const httpd::Request& r, httpd::ResponseWriter& w,
                                     std::string_view name) {
  VESKO_ASSIGN_OR_RETURN(Session * s, Get(cache, r, name));
  // Without a row there is nothing to extend, so visitors without a saved session cause no write
  // and get no cookie.
  if (s->id.empty()) return Ok();
  Status st = Save(w, *s);
  if (!st && st.error().Is(model::ErrWebSessionNotFound)) {
    // Logged out, logged in elsewhere or swept since it was loaded: the
    // request goes on as one without a session.
    s->id.clear();
    // The session lives in the request's cache, so clearing it here means that later calls to Get
    // in this request see it empty too.
    s->values.clear();
    s->isNew = true;
    return Ok();
  }
  return st;
}

// The purpose goes in front of the data, so a MAC made for one use does not match in another. Each
// purpose ends in a newline to mark where the data begins.
std::array<unsigned char, 32> DatabaseSessionStore::mac(std::string_view purpose, std::string_view data) const {
  std::string message;
  message.reserve(purpose.size() + data.size());
  message.append(purpose).append(data);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), authKey_.data(), static_cast<int>(authKey_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

// A deferred token is 16 random bytes followed by the first 16 bytes of
// their MAC: it has the form of every other token, and only this store can
// make one.
constexpr std::size_t kDeferredRandomBytes = kTokenBytes / 2;
constexpr std::string_view kDeferredPurpose = "deferred session\n";
constexpr std::string_view kDeferredCSRFPurpose = "deferred csrf\n";

bool DatabaseSessionStore::isDeferredToken(std::string_view token) const {
  auto raw = Base64URLDecode(token);
  if (!raw || raw->size() != kTokenBytes) return false;
  const auto m = mac(kDeferredPurpose, std::string_view(*raw).substr(0, kDeferredRandomBytes));
  // The length check above guarantees 16 bytes in the second half. CRYPTO_memcmp takes the same
  // time wherever the bytes differ, so timing does not reveal how much of a guess was right.
  return CRYPTO_memcmp(m.data(), raw->data() + kDeferredRandomBytes, kTokenBytes - kDeferredRandomBytes) == 0;
}

// A deferred token whose row has been written and then removed (logout,
// login) must not come back as a deferred session: a marker row under
// another hash of it says so, for as long as the session could have lived.
std::string retiredHash(std::string_view token) { return sessionTokenHash("retired " + std::string(token)); }

void DatabaseSessionStore::retire(std::string_view token) {
  // Random tokens need no marker: once their row is gone, New finds no valid MAC in them and
  // ignores them.
  if (!isDeferredToken(token)) return;
  model::WebSession row;
  row.token_hash = retiredHash(token);
  // The marker carries an empty but well-formed set of values. Its expiry lets the regular cleanup
  // remove it like any other row.
  row.data = encodeSessionValues({}).value_or(std::string());
  row.expires_at = now() + maxAge_;
  if (Status st = model::CreateWebSession(row); !st) {
    logging::Warn().Err(st.error()).Msg("failed to retire a session token");
  }
}

bool DatabaseSessionStore::retired(std::string_view token) const {
  auto row = model::FindWebSession(retiredHash(token));
  // Unknown when the lookup fails: treated as retired, the safe side.
  return row.has_value() || !row.error().Is(model::ErrWebSessionNotFound);
}

// Derived from the session token alone, so it needs no storage and comes out the same on each
// request that brings the cookie back.
std::string DatabaseSessionStore::deferredCSRFToken(std::string_view token) const {
  // The same alphabet and length as the random CSRF tokens.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const auto m = mac(kDeferredCSRFPurpose, token);
  std::string out(26, 'A');
  // Uses the low five bits of each of the first 26 MAC bytes: 0x21 & 31 is 1, which gives 'B'.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kAlphabet[m[i] & 31];
  return out;
}

// Gives the client a token without writing a row. A valid deferred token that came with the
// request is reused, so its CSRF token stays the same. A later Save then creates the row under
// this token.
Result<std::string> DatabaseSessionStore::Defer(httpd::ResponseWriter& w, Session& s) {
  if (s.deferred.empty()) {
    unsigned char raw[kTokenBytes];
    if (RAND_bytes(raw, kDeferredRandomBytes) != 1) return Fail("read random bytes for a session token");
    const auto m = mac(kDeferredPurpose,
                       std::string_view(reinterpret_cast<const char*>(raw), kDeferredRandomBytes));
    std::copy(m.begin(), m.begin() + (kTokenBytes - kDeferredRandomBytes), raw + kDeferredRandomBytes);
    s.deferred = EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof(raw)));
  }
  sendCookie(w, s.name, FormatSessionCookie(s.name, s.deferred, s.options, now()));
  return deferredCSRFToken(s.deferred);
}

// The proof is kept in the session in place of the token. It depends on authKey_, so a store with
// another key does not accept it.
std::string DatabaseSessionStore::tokenProof(std::string_view token) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), authKey_.data(), static_cast<int>(authKey_.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &len);
  return hexText(mac, len);
}

bool DatabaseSessionStore::tokenAuthenticated(const Session& s, std::string_view token) const {
  const std::string* stored = TextValue(s.values, kTokenAuthProof);
  if (stored == nullptr) return false;
  const std::string proof = tokenProof(token);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (stored->size() != proof.size()) return false;
  return CRYPTO_memcmp(stored->data(), proof.data(), proof.size()) == 0;
}

// Starts the values afresh for the new login: only the CSRF token survives, so nothing else from
// the earlier session carries over. The new map is built aside because the kept entry is read from
// the old one.
void DatabaseSessionStore::authenticateToken(Session& s, std::string_view token) const {
  SessionValues kept;
  if (auto it = s.values.find(kCSRFToken); it != s.values.end()) kept.emplace(it->first, it->second);
  kept.insert_or_assign(std::string(kTokenAuthProof), tokenProof(token));
  s.values = std::move(kept);
}

void DatabaseSessionStore::maybeCleanup(TimePoint t) {
  {
    std::lock_guard lock(cleanupMutex_);
    if (t < nextCleanup_) return;
    // The next time is set before the deletion starts and the lock is released in between, so
    // other requests neither wait for the database nor start a second sweep. After a sweep at
    // 10:00, calls return early until 11:00, even if it failed.
    nextCleanup_ = t + std::chrono::hours(1);
  }
  if (Status st = model::DeleteExpiredWebSessions(t); !st) {
    logging::Error().Err(st.error()).Msg("Failed to clean up expired web sessions");
  }
}

}  // namespace vesko::server::session
