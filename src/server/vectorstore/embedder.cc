/*
 * Turns text into vectors by posting JSON to the configured embedding endpoint. ChunkAndEmbed
 * renders a document into inputs under a token budget, EmbedBatch sends them in slices, embedBatch
 * halves a slice that is refused as too long, and doEmbeddingRequest holds a slot while it retries
 * doEmbeddingRequestOnce. Failures carry their status or sizes as links in the error's cause
 * chain, and the callers read these back to decide whether to split, shrink or give up. Queries
 * and documents draw on separate slot pools, which concurrent calls share.
 */
#include "server/vectorstore/embedder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "config/config.h"
#include "server/vectorstore/tokenizer.h"

namespace vesko::server::vectorstore {
namespace {

using json = nlohmann::json;

// Counts the first try, so one request is sent at most three times, with pauses of 250 ms and then
// 500 ms.
constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kFirstRetryDelay{250};
constexpr std::int64_t kDefaultBatchSize = 8;
constexpr std::int64_t kDefaultTimeoutSeconds = 300;
constexpr std::int64_t kDefaultQueryTimeoutSeconds = 2;
// Longer time-outs are no time-out in practice; the cap keeps the clock
// arithmetic far from overflowing.
constexpr std::int64_t kMaxTimeoutSeconds = std::int64_t{10} * 365 * 24 * 3600;

// Ends an encoded error record: text -> fields... -> marker.
const Error& StatusMarker() {
  // Built once on first use, so the marker put into a chain and the one searched for come from the
  // same object.
  static const Error m = Error::Sentinel("embedding status error");
  return m;
}
const Error& DimensionMarker() {
  static const Error m = Error::Sentinel("embedding dimension mismatch");
  return m;
}

// Walks the chain of `err` for an error followed by `fields` links and the
// marker; returns the texts of the fields.
template <std::size_t N>
std::optional<std::array<const std::string*, N>> FindRecord(const Error& err, const Error& marker) {
  // Tries each link in turn as the start of a record, so a record is still found after callers
  // have wrapped it in further errors.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    std::array<const std::string*, N> fields{};
    const Error* link = e;
    bool ok = true;
    for (std::size_t k = 0; k < N && ok; ++k) {
      link = link->cause();
      if (link == nullptr) {
        ok = false;
      } else {
        fields[k] = &link->text();
      }
    }
    if (!ok) continue;
    const Error* m = link->cause();
    // The marker must follow exactly N fields and end the chain. For text -> body -> "429" ->
    // marker with N = 2, a start one link too early meets "429" in the marker's place, fails, and
    // the walk moves on.
    if (m != nullptr && m->cause() == nullptr && m->Is(marker)) return fields;
  }
  return std::nullopt;
}

struct StatusInfo {
  int status = 0;
  // Points into the text of the error that was searched, so it must not outlive that error.
  std::string_view body;
};

std::optional<StatusInfo> FindStatusError(const Error& err) {
  const auto rec = FindRecord<2>(err, StatusMarker());
  if (!rec) return std::nullopt;
  // The order matches embeddingStatusError: field 0 is the body and field 1 the status in decimal.
  return StatusInfo{std::atoi((*rec)[1]->c_str()), *(*rec)[0]};
}

// Statuses worth another try; others, such as 400 or 401, fail at once. A 500 can also report an
// input that is too long, and the caller rules that out separately.
bool IsTransientStatus(int status) {
  switch (status) {
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string JSONString(std::string_view s) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler, dump would throw
  // on such text.
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads a vector of numbers; a null or missing one is empty.
Status ReadVector(const json& v, std::vector<float>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail("embedding is not an array");
  out.reserve(v.size());
  for (const json& x : v) {
    if (!x.is_number()) return Fail("embedding holds a value that is not a number");
    out.push_back(static_cast<float>(x.get<double>()));
  }
  return Ok();
}

// Vectors are matched to inputs by their position in "data". A missing or null "data" gives an
// empty list, not an error, so callers have to check the count.
Result<std::vector<std::vector<float>>> DecodeResponse(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!doc.is_object()) return Fail("answer is not a JSON object");
  std::vector<std::vector<float>> out;
  const auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_array()) return Fail("\"data\" is not an array");
  out.resize(data->size());
  for (std::size_t i = 0; i < data->size(); ++i) {
    const json& item = (*data)[i];
    // Leaves an empty vector in this place, so the later ones keep their positions.
    if (item.is_null()) continue;
    if (!item.is_object()) return Fail("\"data\" holds an item that is not an object");
    const auto emb = item.find("embedding");
    if (emb == item.end()) continue;
    VESKO_RETURN_IF_ERROR(ReadVector(*emb, out[i]));
  }
  return out;
}

// Reads an optional text field; false when it has another type.
bool TextField(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent and null count as success and leave out unchanged, so the caller's initial value stands.
// A number written as 12.0 is not an integer and fails.
bool IntField(const json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Reads a positive decimal number at s[i]; advances i.
bool ReadPositive(std::string_view s, std::size_t& i, std::int64_t& out) {
  const std::size_t start = i;
  std::int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Checked before multiplying: past this bound, v * 10 + 9 might not fit 64 bits.
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  out = v;
  // Refuses both a missing number and zero, so callers may divide by the result.
  return i > start && v > 0;
}

// The llama.cpp-style "input (N tokens) is too large ... (current batch
// size: M)" message, already lower-cased.
bool ParseBatchSizeMessage(std::string_view msg, std::int64_t& tokens, std::int64_t& batch) {
  constexpr std::string_view kHead = "input (";
  constexpr std::string_view kMiddle =
      " tokens) is too large to process. increase the physical batch size (current batch size: ";
  // For "input (3000 tokens) is too large to process. increase the physical batch size (current
  // batch size: 512)" this sets tokens to 3000 and batch to 512. The outputs may be partly written
  // when it returns false.
  if (!msg.starts_with(kHead)) return false;
  std::size_t i = kHead.size();
  if (!ReadPositive(msg, i, tokens)) return false;
  if (msg.substr(i, kMiddle.size()) != kMiddle) return false;
  i += kMiddle.size();
  if (!ReadPositive(msg, i, batch)) return false;
  return i < msg.size() && msg[i] == ')';
}

char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Runs of white space become one space; none at either end.
std::string CleanField(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool space = false;
  for (std::size_t i = 0; i < value.size();) {
    char32_t c;
    std::size_t n = DecodeUTF8(value, i, &c);
    const bool white = n != 0 && internal::IsWhiteSpace(c);
    // A byte that does not decode is copied through as a single non-space byte, so the loop still
    // advances.
    if (n == 0) n = 1;
    if (white) {
      space = true;
    } else {
      // The space is written only once more text follows, which trims both ends: "  a \n b "
      // becomes "a b".
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(value.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Header names match without regard to case. A match replaces the value in place and keeps the
// name already stored; otherwise the field is appended, so no second copy of a name is added.
void SetField(platform::http::Headers& headers, std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop below would never end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[REDACTED]");
    // Steps over the 10 characters of "[REDACTED]", so the replacement itself is not searched
    // again.
    at += 10;
  }
  return text;
}

std::int64_t TimeoutSeconds(std::int64_t seconds, std::int64_t fallback) {
  // Zero and negative settings mean the default, not "no limit".
  if (seconds <= 0) return fallback;
  return std::min(seconds, kMaxTimeoutSeconds);
}

// Gives back a pool's slot when the request ends, however it ends.
class SlotGuard {
 public:
  // A null pool stands for no limit, and the guard then does nothing. For a real pool, create the
  // guard only after Acquire has succeeded, or it gives back a slot that was not taken.
  explicit SlotGuard(SlotPool* pool) : pool_(pool) {}
  ~SlotGuard() {
    if (pool_ != nullptr) pool_->Release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  SlotPool* pool_;
};

Error ContextError(const CancelToken& ctx) { return ctx.Err().value_or(ErrCanceled); }

}  // namespace

// --- errors ---

std::string DimensionMismatchError::Text() const {
  return fmt::format(
      "embedding dimension mismatch: expected {}, got {}; set semantic_search.dimensions to the output size "
      "supported by the embedding model and restart Vesko before reindexing",
      Expected, Got);
}

// The two sizes travel as links of their own, expected first, so FindDimensionMismatch gets them
// back without parsing the message.
Error DimensionMismatchError::AsError() const {
  return Error::WithCause(Text(), Error::WithCause(std::to_string(Expected),
                                                   Error::WithCause(std::to_string(Got), DimensionMarker())));
}

std::optional<DimensionMismatchError> FindDimensionMismatch(const Error& err) {
  const auto rec = FindRecord<2>(err, DimensionMarker());
  if (!rec) return std::nullopt;
  return DimensionMismatchError{std::atoll((*rec)[0]->c_str()), std::atoll((*rec)[1]->c_str())};
}

namespace internal {

Error embeddingStatusError(int status, std::string body) {
  // Formatted before the body is moved into the chain on the next line.
  std::string text = fmt::format("embedding endpoint returned {}: {}", status, body);
  return Error::WithCause(std::move(text),
                          Error::WithCause(std::move(body), Error::WithCause(std::to_string(status), StatusMarker())));
}

// Recognises an answer that says the input was too long. The counts in the result are zero when
// the service did not report them, so a result is a yes even without numbers.
std::optional<ContextErrorDetails> embeddingContextErrorDetails(const Error& err) {
  const auto info = FindStatusError(err);
  if (!info || (info->status != 400 && info->status != 500)) return std::nullopt;
  json doc;
  try {
    doc = json::parse(info->body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  std::string message, type;
  ContextErrorDetails d;
  if (const auto e = doc.find("error"); e != doc.end() && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    // A field of an unexpected type means the body is not a known error format, so the answer is
    // no instead of a guess from the other fields.
    if (!TextField(*e, "message", message) || !TextField(*e, "type", type) ||
        !IntField(*e, "n_prompt_tokens", d.promptTokens) || !IntField(*e, "n_ctx", d.contextLength)) {
      return std::nullopt;
    }
  }
  message = Lower(message);
  std::int64_t tokens = 0, batch = 0;
  // Comes before the check for 400 because this message is accepted with status 500 as well. Its
  // own numbers take the place of n_prompt_tokens and n_ctx.
  if (ParseBatchSizeMessage(message, tokens, batch)) return ContextErrorDetails{tokens, batch};
  if (info->status != 400) return std::nullopt;
  type = Lower(type);
  const bool byType = type == "exceed_context_size_error" || type == "context_length_exceeded";
  // Matches loosely on lower-cased text: "maximum context length exceeded" passes, while "invalid
  // context" does not.
  const bool byMessage = message.find("context") != std::string::npos &&
                         (message.find("exceed") != std::string::npos || message.find("too long") != std::string::npos);
  if (byType || byMessage) return d;
  return std::nullopt;
}

// Holds back a twentieth, rounded up, as token counts here are estimates: 8192 gives 8192 - 410 =
// 7782, and 20 gives 19. The result is at least 1, also for zero or negative lengths.
std::int64_t contextLengthWithHeadroom(std::int64_t length) {
  if (length <= 1) return 1;
  return std::max<std::int64_t>(length - (length + 19) / 20, 1);
}

// Writes one "label: value" line per non-empty field until the budget is spent. Order is priority:
// earlier fields take what they need, and the first that does not fit is shortened or dropped.
std::string formatEmbeddingFields(const std::vector<std::pair<std::string_view, std::string_view>>& fields,
                                  std::int64_t budget) {
  if (budget <= 0) return {};
  std::string out;
  std::int64_t left = budget;
  for (const auto& [label, raw] : fields) {
    const std::string value = CleanField(raw);
    if (value.empty()) continue;
    std::string line = fmt::format("{}: {}", label, value);
    std::int64_t cost = estimateEmbeddingTokens(line);
    if (cost > left) {
      // The label is paid for first. If that leaves nothing for the value, this field and all
      // later ones are left out, so no bare label is written.
      const std::int64_t avail = left - estimateEmbeddingTokens(fmt::format("{}:", label));
      if (avail <= 0) break;
      const std::vector<std::string_view> tokens = tokenize(value);
      line = fmt::format("{}: ", label);
      for (std::size_t k = 0; k < tokens.size() && static_cast<std::int64_t>(k) < avail; ++k) {
        if (k > 0) line.push_back(' ');
        line.append(tokens[k]);
      }
      cost = estimateEmbeddingTokens(line);
    }
    // Caps the product so that a huge budget cannot overflow the multiplication.
    const std::int64_t maxBytes = left > std::numeric_limits<std::int64_t>::max() / kBytesPerToken
                                      ? std::numeric_limits<std::int64_t>::max()
                                      : left * kBytesPerToken;
    if (static_cast<std::int64_t>(line.size()) > maxBytes) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut does not fall inside a
      // character.
      auto cut = static_cast<std::size_t>(maxBytes);
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
      // Charges all that is left, which ends the loop below.
      cost = left;
    }
    if (!out.empty()) out.push_back('\n');
    out.append(line);
    left -= cost;
    if (left <= 0) break;
  }
  return out;
}

// Picks the next budget after a "too long" answer. A result is at least 1 and strictly below the
// old budget, which is what makes the loop in ChunkAndEmbed end; nullopt means that shrinking
// cannot help.
std::optional<std::int64_t> reducedEmbeddingContextLength(const Error& err, const std::vector<std::string>& texts,
                                                          std::int64_t budget) {
  const auto details = embeddingContextErrorDetails(err);
  if (!details || budget <= 1) return std::nullopt;
  // The fallback when the service gave no usable counts: 1000 becomes 750.
  std::int64_t candidate = budget * 3 / 4;
  std::int64_t largest = 0;
  for (const std::string& t : texts) largest = std::max(largest, estimateEmbeddingTokens(t));
  if (details->promptTokens > 0 && details->contextLength > 0 && largest > 0) {
    // In floating point: the product of three service-reported numbers may
    // not fit 64 bits.
    const long double v = static_cast<long double>(details->contextLength) * largest * 9 /
                          (static_cast<long double>(details->promptTokens) * 10);
    // Scales our largest estimate by the service's limit over its own count, less a tenth. With a
    // budget of 1000, largest 1000, a limit of 512 and 1024 prompt tokens this is 512 * 1000 * 9 /
    // 10240 = 450.
    candidate = v >= static_cast<long double>(budget) ? budget : static_cast<std::int64_t>(v);
  }
  // The service's numbers may suggest no reduction at all; this still forces one, as 1000 becomes
  // 900.
  if (candidate >= budget) candidate = budget * 9 / 10;
  candidate = std::max<std::int64_t>(candidate, 1);
  if (candidate < budget) return candidate;
  return std::nullopt;
}

std::string canonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    kTokenPunct.find(c) != std::string_view::npos;
    // A name with a character not allowed in a header token, such as a space, is returned
    // unchanged.
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Upper case at the start and after each hyphen, lower case elsewhere: "x-API-key" becomes
    // "X-Api-Key".
    c = upper ? UpperASCII(c) : LowerASCII(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace internal

// --- slot pools ---

Status SlotPool::Acquire(const CancelToken& ctx) {
  // Registered before the lock is taken: the callback runs at once when the
  // token is already done, and it takes the lock itself.
  CancelRegistration wake = ctx.OnCancel([this] {
    // Without the lock, the wake-up could fall between a waiter's check of Done and its wait, and
    // be lost.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // Rechecked after each wake-up, since another thread may have taken the slot or the wake-up may
  // be spurious. A free slot is granted without looking at the token, so callers still need their
  // own check.
  while (free_ <= 0) {
    if (ctx.Done()) return Fail(ContextError(ctx));
    if (const auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  --free_;
  return Ok();
}

void SlotPool::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  // One slot came free, so one waiter is enough. It is notified after the lock is dropped, so it
  // does not wake just to block on the mutex.
  cv_.notify_one();
}

// --- the embedder ---

Result<std::unique_ptr<Embedder>> Embedder::New(const config::SemanticSearch& s) {
  std::unique_ptr<Embedder> e(new Embedder());
  e->endpoint_ = s.embedding_endpoint;
  e->model_ = s.embedding_model;
  e->apiKey_ = s.api_key;
  e->dimensions_ = s.dimensions;
  e->maxContextLength_ = internal::contextLengthWithHeadroom(s.max_context_length);
  e->chunkOverlap_ = s.chunk_overlap;
  // EmbedBatch steps by this value, so it must be at least 1.
  e->maxBatchSize_ = s.max_embedding_batch_size < 1 ? kDefaultBatchSize : s.max_embedding_batch_size;
  e->queryPrefix_ = s.query_prefix;
  e->documentPrefix_ = s.document_prefix;
  e->requestTimeout_ = std::chrono::seconds(TimeoutSeconds(s.embedding_timeout, kDefaultTimeoutSeconds));
  e->queryTimeout_ = std::chrono::seconds(TimeoutSeconds(s.query_embedding_timeout, kDefaultQueryTimeoutSeconds));
  // Without a positive limit sem_ stays null and document requests are not limited. The query
  // pool, by contrast, exists in every embedder and has at least one slot.
  if (s.max_embedding_concurrency > 0) e->sem_ = std::make_unique<SlotPool>(s.max_embedding_concurrency);
  e->querySem_ = std::make_unique<SlotPool>(std::max<std::int64_t>(s.max_query_embedding_concurrency, 1));

  e->headers_.emplace_back("Content-Type", "application/json");
  if (!s.api_key.empty()) e->headers_.emplace_back("Authorization", "Bearer " + s.api_key);
  // Applied last, so a configured header overrides the built-in Content-Type or Authorization.
  for (const auto& [name, value] : s.headers) SetField(e->headers_, internal::canonicalHeaderKey(name), value);

  platform::http::ClientOptions options;
  options.timeout = e->requestTimeout_;
  auto client = platform::http::Client::New(options);
  if (!client) return FailWrap("create embedding client", std::move(client).error());
  e->client_.emplace(std::move(client).value());
  return e;
}

std::string Embedder::encodeRequest(const std::string* texts, std::size_t count, bool single) const {
  // An estimate to avoid reallocation, nothing more; escaped characters can make the text longer,
  // and the string then grows.
  std::size_t size = model_.size() + 64;
  for (std::size_t i = 0; i < count; ++i) size += texts[i].size() + 8;
  std::string out;
  out.reserve(size);
  out += "{\"model\":";
  out += JSONString(model_);
  out += ",\"input\":";
  // A single input goes out as a bare string, while a batch is an array even when it holds one
  // text.
  if (single) {
    out += JSONString(texts[0]);
  } else {
    out += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += JSONString(texts[i]);
    }
    out += ']';
  }
  // Zero leaves the key out, so the request asks for no particular size.
  if (dimensions_ != 0) out += fmt::format(",\"dimensions\":{}", dimensions_);
  out += '}';
  return out;
}

// Sends the request once. On failure, retryable tells doEmbeddingRequest whether the same body is
// worth sending again; it is false for answers that cannot be decoded.
Result<std::vector<std::vector<float>>> Embedder::doEmbeddingRequestOnce(const CancelToken& ctx,
                                                                         const std::string& body,
                                                                         bool* retryable) const {
  *retryable = false;
  // The request's own time limit, as a deadline on a child of the caller's
  // context: a time-out then shows as the child's deadline while the
  // caller's context is still running, and is told apart from a refused or
  // broken connection.
  const CancelSource attempt = CancelSource::WithTimeout(ctx, requestTimeout_);
  platform::http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = headers_;
  req.body = body;
  auto resp = client_->Do(attempt.token(), req);
  if (!resp) {
    Error cause = std::move(resp).error();
    // A try that used up its own time limit is not repeated, nor is a cancelled one. Other
    // transport failures are, as long as the caller's context is still running.
    const bool timedOut = cause.Is(ErrDeadlineExceeded);
    const bool canceled = cause.Is(ErrCanceled);
    *retryable = !ctx.Done() && !timedOut && !canceled;
    if (!apiKey_.empty() && cause.text().find(apiKey_) != std::string::npos) {
      cause = Error::WithCause(Redact(cause.text(), apiKey_), cause);
    }
    return FailWrap("embedding request failed", std::move(cause));
  }
  if (resp->status != 200) {
    // The key is removed before the body enters the error, because a service may echo request data
    // in its answer and the body becomes part of the error text.
    Error err = internal::embeddingStatusError(resp->status, Redact(std::move(resp->body), apiKey_));
    *retryable = !ctx.Done() && IsTransientStatus(resp->status) && !internal::embeddingContextErrorDetails(err);
    return Fail(std::move(err));
  }
  auto vectors = DecodeResponse(resp->body);
  if (!vectors) return FailWrap("decode embedding response", std::move(vectors).error());
  return vectors;
}

Result<std::vector<std::vector<float>>> Embedder::doEmbeddingRequest(const CancelToken& ctx, SlotPool* pool,
                                                                     const std::string& body) const {
  if (pool != nullptr) VESKO_RETURN_IF_ERROR(pool->Acquire(ctx));
  // Created only after Acquire succeeded. The slot is held through all tries and the pauses
  // between them, so a retrying request keeps counting against the limit.
  const SlotGuard slot(pool);
  for (int attempt = 0;; ++attempt) {
    bool retryable = false;
    auto result = doEmbeddingRequestOnce(ctx, body, &retryable);
    if (result) return result;
    // Once the caller's context has ended, its own error is reported in place of whatever the
    // request failed with.
    if (ctx.Done()) return Fail(ContextError(ctx));
    if (attempt + 1 >= kMaxAttempts || !retryable) return result;
    if (ctx.WaitFor(kFirstRetryDelay * (1 << attempt))) return Fail(ContextError(ctx));
  }
}

Result<std::vector<float>> Embedder::embed(const CancelToken& ctx, SlotPool* pool, std::string_view input) const {
  const std::string text(input);
  VESKO_ASSIGN_OR_RETURN(auto vectors, doEmbeddingRequest(ctx, pool, encodeRequest(&text, 1, true)));
  if (vectors.empty() || vectors[0].empty()) return Fail("embedding response contained no data");
  // With dimensions_ at zero, a vector of any length above zero is accepted.
  if (dimensions_ > 0 && static_cast<std::int64_t>(vectors[0].size()) != dimensions_) {
    return Fail(DimensionMismatchError{dimensions_, static_cast<std::int64_t>(vectors[0].size())}.AsError());
  }
  return std::move(vectors[0]);
}

Result<std::vector<float>> Embedder::EmbedQuery(const CancelToken& ctx, std::string_view query) const {
  // This limit spans the wait for a slot, all tries and the pauses, whereas requestTimeout_
  // applies to each try alone.
  const CancelSource limited = CancelSource::WithTimeout(ctx, queryTimeout_);
  std::string input;
  input.reserve(queryPrefix_.size() + query.size());
  input.append(queryPrefix_);
  input.append(query);
  return embed(limited.token(), querySem_.get(), input);
}

// Adds neither prefix to the text and shares its pool with the document batches.
Result<std::vector<float>> Embedder::Embed(const CancelToken& ctx, std::string_view text) const {
  return embed(ctx, sem_.get(), text);
}

Result<std::vector<std::vector<float>>> Embedder::embedBatch(const CancelToken& ctx, const std::string* texts,
                                                             std::size_t count) const {
  auto vectors = doEmbeddingRequest(ctx, sem_.get(), encodeRequest(texts, count, false));
  if (!vectors) {
    // Splits only for length errors: 5 texts become 2 and 3, and so on down to one. The failed
    // request has already given its slot back, so the recursion cannot block itself even with a
    // single slot. A lone text that is too long is returned as an error for ChunkAndEmbed to
    // handle.
    if (count >= 2 && internal::embeddingContextErrorDetails(vectors.error())) {
      const std::size_t half = count / 2;
      VESKO_ASSIGN_OR_RETURN(auto first, embedBatch(ctx, texts, half));
      VESKO_ASSIGN_OR_RETURN(auto rest, embedBatch(ctx, texts + half, count - half));
      first.reserve(first.size() + rest.size());
      for (auto& v : rest) first.push_back(std::move(v));
      return first;
    }
    return vectors;
  }
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const auto got = static_cast<std::int64_t>((*vectors)[i].size());
    // Sizes are checked here, but the number of vectors is not; ChunkAndEmbed compares that.
    if (dimensions_ > 0 && got != dimensions_) {
      return FailWrap(fmt::format("embedding at index {}", i), DimensionMismatchError{dimensions_, got}.AsError());
    }
  }
  return vectors;
}

Result<std::vector<std::vector<float>>> Embedder::EmbedBatch(const CancelToken& ctx,
                                                             const std::vector<std::string>& texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  const auto batch = static_cast<std::size_t>(maxBatchSize_);
  // With 20 texts and a batch size of 8 this sends 8, 8 and 4. Slices go one after another, which
  // keeps the vectors in input order, and the first failure discards those already received.
  for (std::size_t at = 0; at < texts.size(); at += batch) {
    VESKO_ASSIGN_OR_RETURN(auto vectors, embedBatch(ctx, texts.data() + at, std::min(batch, texts.size() - at)));
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

// Builds the texts to embed: first a card of the document's metadata, if any field has content,
// then the body in chunks, each led by the same title and language header. The result depends on
// budget, so a smaller one means building everything again.
std::vector<Embedder::DocumentInput> Embedder::documentEmbeddingInputsWithLimit(std::string_view text,
                                                                                std::int64_t budget,
                                                                                const DocumentContext& doc) const {
  std::vector<DocumentInput> inputs;

  const std::string cardHeader = documentPrefix_ + "document:\n";
  std::string card = internal::formatEmbeddingFields({{"title", doc.Title},
                                                      {"type", doc.Type},
                                                      {"language", doc.Language},
                                                      {"author", doc.Author},
                                                      {"description", doc.Description},
                                                      {"keywords", doc.Keywords},
                                                      {"url", doc.URL}},
                                                     budget - estimateEmbeddingTokens(cardHeader));
  // Elements in braces are evaluated left to right, so card is copied into the first string before
  // it is moved into the second.
  if (!card.empty()) inputs.push_back({cardHeader + card, std::move(card)});

  // The repeated header may use a quarter of the budget, leaving the rest for content: 1000 gives
  // 250. Budgets below 8 give 1.
  std::int64_t quarter = budget / 4;
  if (quarter < 2) quarter = 1;
  const std::string body = internal::formatEmbeddingFields({{"title", doc.Title}, {"language", doc.Language}}, quarter);
  std::string contentHeader = documentPrefix_;
  if (!body.empty()) contentHeader += body + "\n";
  contentHeader += "content:\n";

  // Stays at 1 or more even if the prefix alone exceeds the budget.
  const std::int64_t chunkBudget = std::max<std::int64_t>(budget - estimateEmbeddingTokens(contentHeader), 1);
  for (TextChunk& chunk : ChunkText(text, chunkBudget, chunkOverlap_)) {
    // The header is embedded with the chunk, but chunkText keeps the plain chunk.
    inputs.push_back({contentHeader + chunk.Text, std::move(chunk.Text)});
  }
  return inputs;
}

Result<std::vector<Chunk>> Embedder::ChunkAndEmbed(const CancelToken& ctx, std::string_view text,
                                                   const DocumentContext& doc) const {
  std::int64_t budget = maxContextLength_;
  for (;;) {
    std::vector<DocumentInput> inputs = documentEmbeddingInputsWithLimit(text, budget, doc);
    if (inputs.empty()) return std::vector<Chunk>{};
    std::vector<std::string> texts;
    texts.reserve(inputs.size());
    // Takes just the text to embed; chunkText stays in inputs and is used for the result below.
    for (DocumentInput& in : inputs) texts.push_back(std::move(in.embeddingText));

    auto vectors = EmbedBatch(ctx, texts);
    if (!vectors) {
      // Gives nothing for errors other than length, or once the budget is down to 1, and the error
      // then goes to the caller.
      const auto smaller = internal::reducedEmbeddingContextLength(vectors.error(), texts, budget);
      if (!smaller) return Fail(std::move(vectors).error());
      budget = *smaller;
      continue;
    }
    // Both lists are indexed together below, so a short answer would read past the end of vectors.
    if (vectors->size() != inputs.size()) {
      return Fail(fmt::format("embedding count mismatch: expected {}, got {}", inputs.size(), vectors->size()));
    }
    std::vector<Chunk> chunks;
    chunks.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Numbered in input order, so the metadata card, when there is one, is chunk 0 and the body
      // starts at 1.
      chunks.push_back({static_cast<std::int64_t>(i), std::move(inputs[i].chunkText), std::move((*vectors)[i])});
    }
    return chunks;
  }
}

}  // namespace vesko::server::vectorstore
