// Video and audio pages through the outside `yt-dlp` program.
//
// A video page's HTML carries little text, so instead of reading it the
// extractor asks `yt-dlp` for the video's title, description, chapters,
// tags, thumbnail and, when enabled, subtitles, and turns them into the
// document's text and a structured "video" preview. It is disabled until the
// configuration enables it.
//
// Every run of the program is bounded twice: by the `timeout` option (the
// child and everything it started are killed at the deadline) and by the
// job slots of `max_concurrent_jobs`, shared by information and subtitle
// runs, whose waits end with the caller's cancellation. The information of
// a page is kept for ten minutes, so a preview after indexing (or several
// previews) runs the program once.
//
// Nothing the remote side controls becomes an option of the program: both
// command lines end with "--" and the URL, the subtitle run takes the
// reported page URL only when it is an absolute http(s) URL, and the
// configured cookies file is copied for each run so that the program never
// writes its cookie jar over a path chosen in the settings editor.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_YTDLP_YTDLP_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_YTDLP_YTDLP_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "config/config.h"
#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::http {
class Client;
}

namespace vesko::server::extractor::ytdlp {

// Information of a page is reused for this long.
inline constexpr std::chrono::seconds kCacheLifetime{600};
// At this many live entries the oldest one is evicted before a store.
inline constexpr std::size_t kCacheLimit = 500;
// A thumbnail larger than this is not embedded.
inline constexpr std::int64_t kThumbnailLimit = 5'242'880;
// Standard output of an information run beyond this is refused (the
// program is killed): no real answer comes near it.
inline constexpr std::size_t kMaxInfoOutput = std::size_t{64} << 20;
// Standard error kept from a run for the failure message.
inline constexpr std::size_t kMaxErrorOutput = std::size_t{64} << 10;
// Standard error written to the debug record of a run.
inline constexpr std::size_t kMaxLoggedErrorOutput = 4096;
// Durations above this many seconds are taken as this value.
inline constexpr double kMaxDurationSeconds = 1e12;
// The masked form of a sensitive command-line element in the debug log.
inline constexpr std::string_view kLogMask = "[REDACTED]";

// The bare host names of the built-in services, in order; subdomains match
// through the suffix rule of Match.
inline constexpr std::string_view kBuiltinHosts[] = {
    "youtube.com",  "youtu.be",      "vimeo.com", "dailymotion.com", "twitch.tv",    "bilibili.com", "nicovideo.jp",
    "soundcloud.com", "bandcamp.com", "mixcloud.com", "ted.com",       "media.ccc.de", "tiktok.com",
};

struct chapter {
  double StartTime = 0;
  double EndTime = 0;
  std::string Title;
};

// The decoded answer of the program; missing or null members stay empty.
struct videoInfo {
  std::string Title;
  std::string Description;
  std::string Uploader;
  std::string Channel;
  double Duration = 0;  // clamped to [0, kMaxDurationSeconds]
  std::int64_t ViewCount = 0;
  std::int64_t LikeCount = 0;
  std::string UploadDate;
  std::string Thumbnail;
  std::string WebpageURL;
  std::optional<std::vector<std::string>> Categories;  // absent: none reported
  std::optional<std::vector<std::string>> Tags;
  std::vector<chapter> Chapters;
  // Number of tracks per language code.
  std::map<std::string, std::size_t, std::less<>> Subtitles;
  std::map<std::string, std::size_t, std::less<>> AutomaticCaptions;
  std::string Language;
  std::string PlaylistTitle;
  std::optional<std::int64_t> PlaylistIndex;
  std::optional<std::int64_t> PlaylistCount;
};

// Decodes one JSON object; members not listed in videoInfo are ignored.
// A text that is not a JSON object, or a listed member of another type,
// is an error.
Result<videoInfo> decodeVideoInfo(std::string_view json);

// A counting semaphore whose wait ends with the caller's cancellation or
// deadline.
class jobSemaphore {
 public:
  explicit jobSemaphore(std::size_t capacity) : free_(capacity) {}
  // Takes a slot, or returns the token's error when it ends first.
  Status Acquire(const CancelToken& cancel);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
};

using InfoPtr = std::shared_ptr<const videoInfo>;

class YtdlpExtractor final : public sdk::Extractor,
                             public sdk::ContextExtractor,
                             public sdk::ContextPreviewer,
                             public sdk::OptionDescriber {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  YtdlpExtractor();
  ~YtdlpExtractor() override;

  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  std::string Name() const override { return "Ytdlp"; }
  // The accepted configuration, or a new default record (disabled).
  sdk::ConfigPtr GetConfig() const override;
  // Checks every option (unknown keys, schemas, extra domains, the job
  // limit); a refused record changes nothing.
  Status SetConfig(sdk::ConfigPtr cfg) override;
  std::vector<sdk::OptionMetadata> OptionMetadata() const override;
  bool Match(const document::Document& doc) const override;

  sdk::ExtractResult Extract(document::Document& doc) const override;
  sdk::ExtractResult ExtractContext(const CancelToken& cancel, document::Document& doc) const override;
  sdk::PreviewResult Preview(const document::Document& doc) const override;
  sdk::PreviewResult PreviewContext(const CancelToken& cancel, const document::Document& doc) const override;

  // The parts below are the extractor's inner steps, open for its tests.

  // The configuration in force (never null).
  sdk::ConfigPtr currentConfig() const;
  // The job limit of an options map: 2 when missing.
  static Result<std::int64_t> maxConcurrentJobs(const config::Value::Map& options);
  // Runs `job` inside a job slot (at once without a limit).
  Status runJob(const CancelToken& cancel, const std::function<Status()>& job) const;
  // Cached information for `url`, or one program run.
  Result<InfoPtr> getInfo(const CancelToken& cancel, const std::string& url) const;
  Result<InfoPtr> fetchInfo(const CancelToken& cancel, const std::string& url) const;
  // The transcript in the configured languages, or empty text. The program
  // gets the reported page address when it is an absolute http(s) URL,
  // else `document_url`.
  std::string fetchSubtitleText(const CancelToken& cancel, const videoInfo& info,
                                std::string_view document_url) const;
  std::string downloadSubtitleForLang(const CancelToken& cancel, const videoInfo& info,
                                      std::string_view document_url, std::string_view language) const;
  // A data URL of the image, or empty text.
  std::string downloadThumbnail(const CancelToken& cancel, const std::string& url) const;

  void setClockForTesting(Clock clock) { clock_ = std::move(clock); }
  void storeForTesting(const std::string& url, InfoPtr info, std::chrono::system_clock::time_point at) const;
  std::size_t cacheSizeForTesting() const;
  bool cachedForTesting(const std::string& url) const;

 private:
  struct cachedInfo {
    InfoPtr info;
    std::chrono::system_clock::time_point fetchedAt;
  };
  std::chrono::system_clock::time_point now() const { return clock_(); }
  std::shared_ptr<jobSemaphore> slots() const;
  // Drops expired entries and, at the size limit, the oldest one; mu held.
  void pruneCacheLocked(std::chrono::system_clock::time_point now) const;
  Result<platform::http::Client> thumbnailClient() const;

  mutable std::mutex configMu_;  // guards cfg_ and jobSlots_
  sdk::ConfigPtr cfg_;
  std::shared_ptr<jobSemaphore> jobSlots_;

  mutable std::shared_mutex cacheMu_;
  mutable std::unordered_map<std::string, cachedInfo> cache_;

  Clock clock_;
  mutable std::once_flag clientOnce_;
  mutable std::unique_ptr<platform::http::Client> client_;
};

// The spoken text of a WebVTT file on one line: cue text without markup,
// each distinct line once, in order of first appearance.
std::string parseVTT(std::string_view text);
// A cue line without its markup ("<...>" and stray ">" dropped).
std::string stripVTTTags(std::string_view text);
// Not empty and every character a decimal digit (any script).
bool isNumeric(std::string_view text);
// "m:ss", or "h:mm:ss" from an hour on; negative and NaN count as 0.
std::string formatDuration(double seconds);
// "YYYYMMDD" as "YYYY-MM-DD"; any other value unchanged.
std::string formatUploadDate(std::string_view date);
// The document text of a video (without the transcript).
std::string videoText(const videoInfo& info, std::string_view transcript);
// The "video" preview JSON.
std::string videoPreviewJSON(const videoInfo& info, std::string_view thumbnail, std::string_view transcript);
// Whether `url` is an absolute http or https URL with a host.
bool absoluteWebURL(std::string_view url);
// The "host name without a scheme, port or path" check of extra_domains.
bool validExtraDomain(std::string_view entry);

}  // namespace vesko::server::extractor::ytdlp

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_YTDLP_YTDLP_H_
