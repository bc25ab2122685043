// Transcripts: a second yt-dlp run writes the subtitles of one language as
// WebVTT into a private directory, and the cue text becomes one line.
#include <algorithm>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <unicode/uchar.h>

#include "base/file.h"
#include "base/utf8.h"
#include "server/extractor/extractors/ytdlp/internal.h"
#include "server/extractor/extractors/ytdlp/ytdlp.h"
#include "server/extractor/textutil/textutil.h"

namespace vesko::server::extractor::ytdlp {

namespace {

// The program writes output templates with "%(field)s" expansions: a
// literal percent sign of the directory is doubled.
std::string VttOutputTemplate(const std::filesystem::path& dir) {
  const std::string path = (dir / "sub").string();
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

}  // namespace

bool absoluteWebURL(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  const boost::urls::scheme id = u->scheme_id();
  return id == boost::urls::scheme::http || id == boost::urls::scheme::https;
}

std::string YtdlpExtractor::fetchSubtitleText(const CancelToken& cancel, const videoInfo& info,
                                              std::string_view document_url) const {
  const std::string setting = internal::optSubLanguage(currentConfig()->options);
  if (setting == "auto") {
    if (info.Language.empty()) return {};
    return downloadSubtitleForLang(cancel, info, document_url, info.Language);
  }
  std::string_view rest = setting;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = textutil::TrimUnicodeSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      std::string text = downloadSubtitleForLang(cancel, info, document_url, piece);
      if (!text.empty()) return text;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

std::string YtdlpExtractor::downloadSubtitleForLang(const CancelToken& cancel, const videoInfo& info,
                                                    std::string_view document_url, std::string_view language) const {
  if (cancel.Done()) return {};
  auto count = [language](const std::map<std::string, std::size_t, std::less<>>& tracks) -> std::size_t {
    auto it = tracks.find(language);
    return it == tracks.end() ? 0 : it->second;
  };
  const bool manual = count(info.Subtitles) > 0;
  if (!manual && count(info.AutomaticCaptions) == 0) return {};

  auto dir = internal::scratchDir::Create("vesko-subs-");
  if (!dir) return {};
  const sdk::ConfigPtr cfg = currentConfig();
  const config::Value::Map& options = cfg->options;
  // The page address the program reported is used only when it is a plain
  // web address; anything else could be read as an option.
  const std::string page = absoluteWebURL(info.WebpageURL) ? info.WebpageURL : std::string(document_url);
  Status run = runJob(cancel, [&]() -> Status {
    VESKO_ASSIGN_OR_RETURN(internal::runCookies cookies, internal::runCookies::Prepare(options));
    std::vector<std::string> args = {"--skip-download", "--no-playlist", "--no-warnings", "--sub-lang",
                                     std::string(language), "--convert-subs", "vtt", "-o",
                                     VttOutputTemplate(dir->path()), manual ? "--write-sub" : "--write-auto-sub"};
    args.insert(args.end(), cookies.args().begin(), cookies.args().end());
    args.push_back("--");
    args.push_back(page);
    return internal::runProgram(cancel, internal::optTimeout(options), internal::optBinary(options),
                                std::move(args), nullptr, 0, nullptr);
  });
  if (!run) return {};

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir->path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".vtt")) files.push_back(it->path());
  }
  if (ec || files.empty()) return {};
  std::sort(files.begin(), files.end());
  auto data = ReadFile(files.front());
  if (!data) return {};
  return parseVTT(*data);
}

bool isNumeric(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(text, i, &cp);
    if (n == 0) return false;
    if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return false;
    i += n;
  }
  return true;
}

std::string stripVTTTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inTag = false;
  for (char c : text) {
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      out.push_back(c);
    }
  }
  return out;
}

std::string parseVTT(std::string_view text) {
  std::string out;
  std::unordered_set<std::string> seen;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view line = textutil::TrimUnicodeSpace(raw);
    if (line.empty() || line.starts_with("WEBVTT") || line.starts_with("NOTE") || line.starts_with("Kind:") ||
        line.starts_with("Language:") || line.find(" --> ") != std::string_view::npos || isNumeric(line)) {
      continue;
    }
    const std::string stripped = stripVTTTags(line);
    const std::string_view cue = textutil::TrimUnicodeSpace(stripped);
    if (cue.empty() || !seen.emplace(cue).second) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(cue);
  }
  return out;
}

}  // namespace vesko::server::extractor::ytdlp
