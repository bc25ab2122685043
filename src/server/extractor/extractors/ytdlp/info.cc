// The video information of a page: one yt-dlp run, decoded and cached.
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/quote.h"
#include "logging/log.h"
#include "platform/process/process.h"
#include "server/extractor/extractors/ytdlp/internal.h"
#include "server/extractor/extractors/ytdlp/ytdlp.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::extractor::ytdlp {

namespace internal {

namespace {

// The pointer refers into the map, so it is valid only as long as the options are.
const config::Value* InfoOption(const config::Value::Map& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

}  // namespace

// A missing option and one of another type both give an empty string, which the callers here treat
// as not set.
std::string optText(const config::Value::Map& options, std::string_view key) {
  const config::Value* v = InfoOption(options, key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string optBinary(const config::Value::Map& options) {
  std::string b = optText(options, "binary");
  return b.empty() ? std::string("yt-dlp") : b;
}

// Reads whole seconds. Negative numbers and NaN give 0, a fraction is dropped (2.9 gives 2 s), and
// a missing value or one of another type gives 15 s.
std::chrono::milliseconds optTimeout(const config::Value::Map& options) {
  const config::Value* v = InfoOption(options, "timeout");
  // The schema keeps real values within a day; the bounds only keep odd
  // values from overflowing the conversion.
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  // The clamp at 2^40 seconds leaves room for the conversion to milliseconds: about 1.1e15, far
  // below the 64-bit limit.
  if (v != nullptr && v->is_int()) return std::chrono::seconds(std::clamp<std::int64_t>(v->as_int(), 0, kMax));
  if (v != nullptr && v->is_double()) {
    const double d = v->as_double();
    if (!(d > 0)) return std::chrono::milliseconds(0);
    return std::chrono::seconds(d >= static_cast<double>(kMax) ? kMax : static_cast<std::int64_t>(d));
  }
  return std::chrono::seconds(15);
}

// Only a real boolean true turns this on; text such as "true" or the number 1 counts as false.
bool optFetchSubtitles(const config::Value::Map& options) {
  const config::Value* v = InfoOption(options, "fetch_subtitles");
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string optSubLanguage(const config::Value::Map& options) {
  std::string s = optText(options, "sub_language");
  return s.empty() ? std::string("en") : s;
}

// Keeps the order of the list and skips elements that are not strings. A value that is not a list
// gives an empty result.
std::vector<std::string> optStrings(const config::Value::Map& options, std::string_view key) {
  std::vector<std::string> out;
  const config::Value* v = InfoOption(options, key);
  if (v == nullptr || !v->is_list()) return out;
  for (const config::Value& e : v->as_list()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// The returned object owns the new directory and deletes it with all its contents when destroyed.
Result<scratchDir> scratchDir::Create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail("temporary directory: " + ec.message());
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string, and
  // it then holds the real path. The directory is open to its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError("create temporary directory", errno));
  return scratchDir(std::filesystem::path(pattern));
}

scratchDir::~scratchDir() {
  // An empty path means there is nothing to delete.
  if (path_.empty()) return;
  std::error_code ec;
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

// Builds the cookie arguments for one run. The result owns the copied file, so it has to stay
// alive until the program has ended. With neither option set it holds no arguments.
Result<runCookies> runCookies::Prepare(const config::Value::Map& options) {
  runCookies out;
  if (std::string file = optText(options, "cookies_file"); !file.empty()) {
    // The program rewrites its cookie file when it ends; it gets a copy in a
    // directory of its own so the configured file stays as it is.
    auto data = ReadFile(file);
    if (!data) return FailWrap("copy cookies file", std::move(data).error());
    VESKO_ASSIGN_OR_RETURN(scratchDir dir, scratchDir::Create("vesko-cookies-"));
    const std::filesystem::path copy = dir.path() / "cookies.txt";
    // Mode 0600 keeps the copied cookies readable by the owner only. If the write fails, the local
    // dir is destroyed on return and takes the directory with it.
    if (auto ok = WriteFileExclusive(copy, *data, 0600); !ok) return FailWrap("copy cookies file", ok.error());
    out.args_.push_back("--cookies");
    out.args_.push_back(copy.string());
    out.dir_.emplace(std::move(dir));
  }
  if (std::string browser = optText(options, "cookies_from_browser"); !browser.empty()) {
    out.args_.push_back("--cookies-from-browser");
    out.args_.push_back(std::move(browser));
  }
  return out;
}

// Runs the program until it ends, the timeout passes or the caller cancels. The two outputs are
// limited differently: too much standard output fails the run, while error output past its limit
// is dropped silently.
Status runProgram(const CancelToken& cancel, std::chrono::milliseconds timeout, const std::string& program,
                  std::vector<std::string> args, std::string* out, std::size_t out_limit, std::string* err) {
  CancelSource run = CancelSource::WithTimeout(cancel, timeout);
  platform::process::Command cmd{program, std::move(args)};
  if (err != nullptr) {
    cmd.error_sink = [err](std::string_view part) {
      // Keeps the beginning of the error output. The size test comes first so that the subtraction
      // cannot go below zero.
      if (err->size() < kMaxErrorOutput) err->append(part.substr(0, kMaxErrorOutput - err->size()));
    };
  }
  return platform::process::Run(run.token(), cmd, "", [out, out_limit](std::string_view part) -> Status {
    // With no buffer given, output is read and discarded, and out_limit has no effect.
    if (out == nullptr) return Ok();
    // The room left is computed without unsigned wrap. With a limit of 100 and 90 bytes held, a
    // part of 10 fits and one of 11 fails before any of it is appended.
    if (part.size() > out_limit - std::min(out_limit, out->size())) {
      return Fail("output exceeds " + std::to_string(out_limit) + " bytes");
    }
    out->append(part);
    return Ok();
  });
}

}  // namespace internal

namespace {

using nlohmann::json;

Error InfoTypeError(std::string_view member, std::string_view want) {
  return Error("member " + Quote(member) + " is not " + std::string(want));
}

// Applies the same bounds as formatDuration, so the stored number and its clock text agree.
double InfoClampSeconds(double s) {
  if (!(s > 0)) return 0;  // negative and NaN
  return s > kMaxDurationSeconds ? kMaxDurationSeconds : s;
}

// A missing or null member leaves out untouched and succeeds, so the caller's initial value
// stands. A member of another type is an error. The helpers below follow the same rule.
Status InfoString(const json& obj, const char* member, std::string& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(InfoTypeError(member, "a string"));
  out = it->get<std::string>();
  return Ok();
}

Status InfoSeconds(const json& obj, const char* member, double& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_number()) return Fail(InfoTypeError(member, "a number"));
  out = InfoClampSeconds(it->get<double>());
  return Ok();
}

Status InfoInteger(const json& obj, const char* member, std::optional<std::int64_t>& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return Ok();
  // Unsigned values are tested first because is_number_integer is also true for them. Without this
  // branch, a number above the signed maximum would turn negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(InfoTypeError(member, "a 64-bit integer"));
    }
    out = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>() &&
             std::abs(it->get<double>()) < 9.2e18) {
    out = static_cast<std::int64_t>(it->get<double>());
  } else {
    return Fail(InfoTypeError(member, "an integer"));
  }
  return Ok();
}

// A missing or null member leaves out without a value, while an empty list gives it an empty
// vector; the preview JSON shows that difference.
Status InfoStrings(const json& obj, const char* member, std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(InfoTypeError(member, "a list"));
  std::vector<std::string> list;
  list.reserve(it->size());
  for (const json& e : *it) {
    if (e.is_null()) {
      // A null element becomes an empty string, so the list keeps its length.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return Fail(InfoTypeError(member, "a list of strings"));
    }
  }
  // Assigned only once every element has been accepted, so an error leaves out as it was.
  out = std::move(list);
  return Ok();
}

// Keeps just the number of tracks per language. A language with null is still recorded, with a
// count of 0.
Status InfoTracks(const json& obj, const char* member, std::map<std::string, std::size_t, std::less<>>& out) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(InfoTypeError(member, "an object"));
  for (const auto& [lang, tracks] : it->items()) {
    if (tracks.is_null()) {
      out[lang] = 0;
    } else if (tracks.is_array()) {
      out[lang] = tracks.size();
    } else {
      return Fail(InfoTypeError(member, "an object of lists"));
    }
  }
  return Ok();
}

}  // namespace

// Members may be missing, but one of the wrong type fails the whole decoding; the partly filled
// result is then dropped and the error names the member.
Result<videoInfo> decodeVideoInfo(std::string_view text) {
  VESKO_ASSIGN_OR_RETURN(json doc, ParseJson(text));
  if (!doc.is_object()) return Fail("the answer is not a JSON object");
  videoInfo v;
  VESKO_RETURN_IF_ERROR(InfoString(doc, "title", v.Title));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "description", v.Description));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "uploader", v.Uploader));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "channel", v.Channel));
  VESKO_RETURN_IF_ERROR(InfoSeconds(doc, "duration", v.Duration));
  std::optional<std::int64_t> n;
  VESKO_RETURN_IF_ERROR(InfoInteger(doc, "view_count", n));
  v.ViewCount = n.value_or(0);
  // InfoInteger leaves n alone when the member is missing. Without the reset, a video with 500
  // views and no like_count would also get 500 likes.
  n.reset();
  VESKO_RETURN_IF_ERROR(InfoInteger(doc, "like_count", n));
  v.LikeCount = n.value_or(0);
  VESKO_RETURN_IF_ERROR(InfoString(doc, "upload_date", v.UploadDate));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "thumbnail", v.Thumbnail));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "webpage_url", v.WebpageURL));
  VESKO_RETURN_IF_ERROR(InfoStrings(doc, "categories", v.Categories));
  VESKO_RETURN_IF_ERROR(InfoStrings(doc, "tags", v.Tags));
  if (auto it = doc.find("chapters"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(InfoTypeError("chapters", "a list"));
    for (const json& c : *it) {
      if (c.is_null()) {
        // A null chapter is kept as a default one, so the positions of the others do not shift.
        v.Chapters.emplace_back();
        continue;
      }
      if (!c.is_object()) return Fail(InfoTypeError("chapters", "a list of objects"));
      chapter ch;
      VESKO_RETURN_IF_ERROR(InfoSeconds(c, "start_time", ch.StartTime));
      VESKO_RETURN_IF_ERROR(InfoSeconds(c, "end_time", ch.EndTime));
      VESKO_RETURN_IF_ERROR(InfoString(c, "title", ch.Title));
      v.Chapters.push_back(std::move(ch));
    }
  }
  VESKO_RETURN_IF_ERROR(InfoTracks(doc, "subtitles", v.Subtitles));
  VESKO_RETURN_IF_ERROR(InfoTracks(doc, "automatic_captions", v.AutomaticCaptions));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "language", v.Language));
  VESKO_RETURN_IF_ERROR(InfoString(doc, "playlist_title", v.PlaylistTitle));
  // The two playlist numbers stay optional, unlike the counts above: videoText prints the position
  // only when both are present.
  VESKO_RETURN_IF_ERROR(InfoInteger(doc, "playlist_index", v.PlaylistIndex));
  VESKO_RETURN_IF_ERROR(InfoInteger(doc, "playlist_count", v.PlaylistCount));
  return v;
}

// Takes a free slot or waits for one until the token is cancelled or its deadline passes. Each
// success must be matched by one Release.
Status jobSemaphore::Acquire(const CancelToken& cancel) {
  {
    std::lock_guard lock(mu_);
    // With a slot free, no cancel callback is registered and the token is not looked at; runJob
    // has tested it before.
    if (free_ > 0) {
      --free_;
      return Ok();
    }
  }
  // Cancellation wakes the waiters; a deadline is checked against the clock.
  CancelRegistration wake = cancel.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const std::optional<SteadyTime> deadline = cancel.Deadline();
  // Declared after wake, so on return mu_ is unlocked before the registration is destroyed, and a
  // callback waiting for mu_ can finish.
  std::unique_lock lock(mu_);
  // The loop covers spurious wakeups and slots taken by another waiter. A free slot is tested
  // before the token, so a slot released in time is taken even if cancellation arrives with it.
  while (free_ == 0) {
    if (cancel.Done()) return Fail(*cancel.Err());
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  --free_;
  return Ok();
}

void jobSemaphore::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // All waiters are woken, not one: a single wakeup could go to a waiter that is leaving because
  // of cancellation, and the free slot would stay unnoticed by the rest.
  cv_.notify_all();
}

// Runs the job on the calling thread, holding one slot. A job must not call runJob again: with a
// single slot it would wait for the one it holds itself.
Status YtdlpExtractor::runJob(const CancelToken& cancel, const std::function<Status()>& job) const {
  if (cancel.Done()) return Fail(*cancel.Err());
  // The job keeps the semaphore it started with, whatever SetConfig does.
  const std::shared_ptr<jobSemaphore> sem = slots();
  // No semaphore means no limit on parallel jobs.
  if (!sem) return job();
  VESKO_RETURN_IF_ERROR(sem->Acquire(cancel));
  // The destructor gives the slot back on every way out, exceptions included. It runs before sem
  // is destroyed, so the pointer is still valid.
  struct Releaser {
    jobSemaphore* s;
    ~Releaser() { s->Release(); }
  } release{sem.get()};
  return job();
}

// Answers from the cache while the entry is younger than kCacheLifetime, otherwise runs the
// program and stores the result. Errors are not stored, so the next call tries again.
Result<InfoPtr> YtdlpExtractor::getInfo(const CancelToken& cancel, const std::string& url) const {
  if (cancel.Done()) return Fail(*cancel.Err());
  bool expired = false;
  {
    std::shared_lock lock(cacheMu_);
    if (auto it = cache_.find(url); it != cache_.end()) {
      if (now() - it->second.fetchedAt < kCacheLifetime) return it->second.info;
      // The entry cannot be erased here, as a shared lock allows reading only; it is noted and
      // handled under the exclusive lock.
      expired = true;
    }
  }
  if (expired) {
    std::unique_lock lock(cacheMu_);
    // Looked up and tested again because no lock was held in between: another thread may have
    // stored a fresh entry, which must stay.
    if (auto it = cache_.find(url); it != cache_.end() && now() - it->second.fetchedAt >= kCacheLifetime) {
      cache_.erase(it);
    }
  }
  // No lock is held during the run, so other callers can use the cache meanwhile. Two callers that
  // miss the same address each fetch it, and the later store replaces the earlier.
  VESKO_ASSIGN_OR_RETURN(InfoPtr info, fetchInfo(cancel, url));
  std::unique_lock lock(cacheMu_);
  // The time is read after the fetch, so the lifetime counts from storing and not from the start
  // of the run.
  const auto at = now();
  pruneCacheLocked(at);
  cache_.insert_or_assign(url, cachedInfo{info, at});
  return info;
}

// The caller must hold cacheMu_ exclusively. One pass drops the expired entries and finds the
// oldest live one, which is evicted if the limit is reached. This makes room for one insertion:
// with a limit of 3 and 3 live entries, 2 remain and the new one makes 3.
void YtdlpExtractor::pruneCacheLocked(std::chrono::system_clock::time_point at) const {
  auto oldest = cache_.end();
  std::size_t live = 0;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (at - it->second.fetchedAt >= kCacheLifetime) {
      it = cache_.erase(it);
      continue;
    }
    ++live;
    // Only live entries are remembered here, and the loop erases only expired ones, so oldest
    // still points at an existing entry afterwards.
    if (oldest == cache_.end() || it->second.fetchedAt < oldest->second.fetchedAt) oldest = it;
    ++it;
  }
  if (live >= kCacheLimit && oldest != cache_.end()) cache_.erase(oldest);
}

// Works on one configuration from start to end: cfg is held for the whole call because options
// refers into it, and the job reads options.
Result<InfoPtr> YtdlpExtractor::fetchInfo(const CancelToken& cancel, const std::string& url) const {
  const sdk::ConfigPtr cfg = currentConfig();
  const config::Value::Map& options = cfg->options;
  std::string out;
  std::string err;
  // The cookie copy is made inside the job, so it exists only while a slot is held. The timeout
  // also starts there, in runProgram, so waiting for a slot does not use it up.
  Status run = runJob(cancel, [&]() -> Status {
    VESKO_ASSIGN_OR_RETURN(internal::runCookies cookies, internal::runCookies::Prepare(options));
    const std::string binary = internal::optBinary(options);
    std::vector<std::string> args = {"--dump-json", "--no-download", "--no-playlist", "--no-warnings"};
    // The log text is built beside the real arguments, with the mask standing in for the binary.
    std::string logged(kLogMask);
    // This list repeats the one in args; a flag changed in one has to be changed in the other, or
    // the log no longer shows what was run.
    for (const char* a : {"--dump-json", "--no-download", "--no-playlist", "--no-warnings"}) {
      logged += ' ';
      logged += a;
    }
    for (std::size_t i = 0; i < cookies.args().size(); ++i) {
      args.push_back(cookies.args()[i]);
      logged += ' ';
      // The log hides the cookie arguments that are marked sensitive, while args holds the real
      // values.
      logged += cookies.sensitive(i) ? kLogMask : std::string_view(cookies.args()[i]);
    }
    // Extra arguments come before the "--", so the program still reads them as options. Each is
    // masked in the log, since its content is up to the configuration.
    for (std::string& extra : internal::optStrings(options, "extra_args")) {
      args.push_back(std::move(extra));
      logged += ' ';
      logged += kLogMask;
    }
    // Whatever the page address holds, it stays an operand.
    args.push_back("--");
    args.push_back(url);
    logged += " -- ";
    logged += url;
    logging::Debug().Str("args", logged).Msg("yt-dlp executing");
    return internal::runProgram(cancel, internal::optTimeout(options), binary, std::move(args), &out, kMaxInfoOutput,
                                &err);
  });
  // The output itself can carry cookies and request headers: only its size
  // is logged.
  const std::string_view trimmedErr = textutil::TrimUnicodeSpace(err);
  std::string_view loggedErr = trimmedErr.substr(0, kMaxLoggedErrorOutput);
  // If the first byte left out is a UTF-8 continuation byte, the cut is inside a character. For C3
  // A9 cut in the middle, the next byte is A9, so C3 is removed; the next byte is then C3, a lead
  // byte, and the loop stops.
  while (loggedErr.size() < trimmedErr.size() && !loggedErr.empty() &&
         (static_cast<unsigned char>(trimmedErr[loggedErr.size()]) & 0xC0) == 0x80) {
    loggedErr.remove_suffix(1);  // no code point cut in half
  }
  logging::Debug()
      .Uint("stdout_bytes", out.size())
      .Str("stderr", loggedErr)
      .Msg("yt-dlp output");
  if (!run) {
    const Error& cause = run.error();
    // The program's own message says more than the exit status, so it joins the text when there is
    // one. It is not shortened to the log's limit here, and the cause stays attached.
    if (!trimmedErr.empty()) {
      return Fail(Error::WithCause("yt-dlp failed: " + cause.text() + ": " + std::string(trimmedErr), cause));
    }
    return FailWrap("yt-dlp failed", cause);
  }
  auto info = decodeVideoInfo(out);
  if (!info) return FailWrap("failed to parse yt-dlp output", std::move(info).error());
  // The result is const and shared, so the cache and several callers can hold the same object
  // without locking or copying it.
  return std::make_shared<const videoInfo>(*std::move(info));
}

// Takes the storing time from the caller and skips pruning, so a test can place an entry that is
// already expired or fill the cache past its limit.
void YtdlpExtractor::storeForTesting(const std::string& url, InfoPtr info,
                                     std::chrono::system_clock::time_point at) const {
  std::unique_lock lock(cacheMu_);
  cache_.insert_or_assign(url, cachedInfo{std::move(info), at});
}

// Counts expired entries too, as long as nothing has removed them.
std::size_t YtdlpExtractor::cacheSizeForTesting() const {
  std::shared_lock lock(cacheMu_);
  return cache_.size();
}

// Tells whether an entry is present, whatever its age; getInfo may still treat it as expired.
bool YtdlpExtractor::cachedForTesting(const std::string& url) const {
  std::shared_lock lock(cacheMu_);
  return cache_.contains(url);
}

}  // namespace vesko::server::extractor::ytdlp
