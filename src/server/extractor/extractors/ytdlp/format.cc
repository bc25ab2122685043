// The video's information as document text, preview JSON, clock texts and
// an embedded thumbnail.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "platform/http/client.h"
#include "server/extractor/extractors/ytdlp/internal.h"
#include "server/extractor/extractors/ytdlp/ytdlp.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::extractor::ytdlp {

namespace {

using ordered_json = nlohmann::ordered_json;

// Whole seconds as JSON integers (as the program writes them), other
// values as they are.
ordered_json FormatSecondsJSON(double s) {
  // The bound is 2^53, below which a double holds whole numbers exactly. So 90.0 is written as 90
  // while 90.5 stays 90.5. NaN fails the first test, infinity the second, and both pass through as
  // doubles.
  if (std::trunc(s) == s && std::abs(s) < 9007199254740992.0) return static_cast<std::int64_t>(s);
  return s;
}

// An absent list becomes null and an empty one becomes [], so a reader of the preview can tell the
// two apart.
ordered_json FormatStringsJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return ordered_json(*list);
}

void FormatJoin(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
}

// Semicolon, comma, quotes and white space are not in the set, so an accepted subtype cannot end
// the type part of a data URL early.
bool FormatTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// "image/<subtype>" and nothing more: no parameters, no white space.
bool FormatImageType(std::string_view ct) {
  // The prefix is compared without regard to ASCII case: "IMAGE/PNG" passes, "image/png; q=1"
  // fails at the semicolon, and a bare "image/" fails on its length.
  constexpr std::string_view kImage = "image/";
  if (ct.size() <= kImage.size()) return false;
  for (std::size_t i = 0; i < kImage.size(); ++i) {
    const char c = ct[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kImage[i]) return false;
  }
  for (char c : ct.substr(kImage.size())) {
    if (!FormatTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

// Gives m:ss below one hour and h:mm:ss from there on, with fractions dropped: 65.9 gives "1:05"
// and 3725 gives "1:02:05".
std::string formatDuration(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and NaN
  // The cap comes before the cast because converting a double beyond the integer's range is
  // undefined.
  if (seconds > kMaxDurationSeconds) seconds = kMaxDurationSeconds;
  const auto s = static_cast<std::int64_t>(seconds);
  const std::int64_t h = s / 3600;
  const std::int64_t m = (s % 3600) / 60;
  const std::int64_t sec = s % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

// Turns "20240131" into "2024-01-31". The length alone decides: text of another length, including
// empty text, is returned unchanged.
std::string formatUploadDate(std::string_view date) {
  if (date.size() != 8) return std::string(date);
  std::string out;
  out.reserve(10);
  out.append(date.substr(0, 4));
  out.push_back('-');
  out.append(date.substr(4, 2));
  out.push_back('-');
  out.append(date.substr(6, 2));
  return out;
}

// Builds the sections in a fixed order, description first and transcript last, and leaves out the
// ones without content. Each section brings its own leading line breaks, so none depends on which
// came before it.
std::string videoText(const videoInfo& info, std::string_view transcript) {
  std::string t = info.Description;
  if (!info.Uploader.empty()) {
    t += "\n\nUploader: ";
    t += info.Uploader;
  }
  if (info.Tags && !info.Tags->empty()) {
    t += "\nTags: ";
    FormatJoin(t, *info.Tags);
  }
  if (info.Categories && !info.Categories->empty()) {
    t += "\nCategories: ";
    FormatJoin(t, *info.Categories);
  }
  if (!info.Chapters.empty()) {
    t += "\n\nChapters:\n";
    for (const chapter& c : info.Chapters) {
      t += "  ";
      t += formatDuration(c.StartTime);
      t += ' ';
      t += c.Title;
      t += '\n';
    }
  }
  if (!info.PlaylistTitle.empty()) {
    t += "\nPlaylist: ";
    t += info.PlaylistTitle;
    // The position is shown when both numbers are known, as in " (3/12)"; with one missing, the
    // title stands alone.
    if (info.PlaylistIndex && info.PlaylistCount) t += fmt::format(" ({}/{})", *info.PlaylistIndex, *info.PlaylistCount);
  }
  if (!transcript.empty()) {
    t += "\n\nTranscript:\n";
    t += transcript;
  }
  // Trimming removes the line breaks that a section leaves at the start when the description is
  // empty, and the one after the last chapter.
  return std::string(textutil::TrimUnicodeSpace(t));
}

// Members appear in the order they are assigned here, because ordered_json keeps insertion order.
// Chapters, playlist and transcript are left out when empty; the other members are present even
// when their value is empty or null.
std::string videoPreviewJSON(const videoInfo& info, std::string_view thumbnail, std::string_view transcript) {
  ordered_json j = ordered_json::object();
  j["title"] = info.Title;
  j["uploader"] = info.Uploader;
  j["duration"] = FormatSecondsJSON(info.Duration);
  j["durationFormatted"] = formatDuration(info.Duration);
  j["uploadDate"] = formatUploadDate(info.UploadDate);
  j["viewCount"] = info.ViewCount;
  j["likeCount"] = info.LikeCount;
  j["categories"] = FormatStringsJSON(info.Categories);
  j["tags"] = FormatStringsJSON(info.Tags);
  j["description"] = info.Description;
  j["thumbnail"] = thumbnail;
  if (!info.Chapters.empty()) {
    ordered_json chapters = ordered_json::array();
    for (const chapter& c : info.Chapters) {
      ordered_json one = ordered_json::object();
      one["title"] = c.Title;
      // A chapter's start is clock text here, unlike the top-level "duration", which is a number
      // with its text in "durationFormatted".
      one["startTime"] = formatDuration(c.StartTime);
      chapters.push_back(std::move(one));
    }
    j["chapters"] = std::move(chapters);
  }
  if (!info.PlaylistTitle.empty()) {
    ordered_json playlist = ordered_json::object();
    playlist["title"] = info.PlaylistTitle;
    playlist["index"] = info.PlaylistIndex.value_or(0);
    playlist["count"] = info.PlaylistCount.value_or(0);
    j["playlist"] = std::move(playlist);
  }
  if (!transcript.empty()) j["transcript"] = transcript;
  j["webpageUrl"] = info.WebpageURL;
  // Compact output with non-ASCII text kept as it is. The replace handler puts U+FFFD in place of
  // invalid UTF-8; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Creates the client on first use, once for all threads. A failed creation is not tried again:
// client_ stays null and later calls return the same error.
Result<platform::http::Client> YtdlpExtractor::thumbnailClient() const {
  std::call_once(clientOnce_, [this] {
    platform::http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(0);  // each request sets its own
    if (auto c = platform::http::Client::New(options)) client_ = std::make_unique<platform::http::Client>(*c);
  });
  if (!client_) return Fail("no HTTP client");
  return *client_;
}

// Returns a data URL, or an empty string on any failure, so a missing thumbnail does not become an
// error for the caller.
std::string YtdlpExtractor::downloadThumbnail(const CancelToken& cancel, const std::string& url) const {
  if (url.empty()) return {};
  const std::chrono::milliseconds timeout = internal::optTimeout(currentConfig()->options);
  auto client = thumbnailClient();
  if (!client) return {};
  // The same timeout bounds the token and the request, and the token also ends the download when
  // the caller cancels.
  CancelSource deadline = CancelSource::WithTimeout(cancel, timeout);
  platform::http::Request req;
  req.url = url;
  req.max_body = kThumbnailLimit;
  req.max_error_body = 0;
  req.timeout = timeout;
  auto resp = client->Do(deadline.token(), req);
  // A body over the limit is dropped whole, since a cut image would be of no use.
  if (!resp || resp->status != 200 || resp->body_too_large) return {};
  std::string_view type = resp->ContentType();
  // An answer without a content type is taken as JPEG; one with an unsuitable type is refused
  // below.
  if (type.empty()) type = "image/jpeg";
  // The type goes into a data URL shown by the web application: only a
  // plain image type is embedded.
  if (!FormatImageType(type)) return {};
  std::string out = "data:";
  out += type;
  out += ";base64,";
  out += EncodeBase64(resp->body);
  return out;
}

}  // namespace vesko::server::extractor::ytdlp
