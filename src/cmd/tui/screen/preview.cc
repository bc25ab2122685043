/*
 * Decodes JSON previews field by field, or pulls the visible text out of HTML, and joins the
 * pieces into paragraphs. previewPlainText picks the path from the template name; the issue and
 * video paths parse with PreviewObject, copy members out with PreviewString and only then build
 * text. One member of the wrong type gives up the whole record, while absent or null members count
 * as empty. Issue bodies and comments go back through htmlPreviewText. No state is kept between
 * calls.
 */
#include "cmd/tui/screen/preview.h"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/rfc3339.h"
#include "platform/html/dom.h"
#include "platform/html/visible_text.h"

namespace vesko::cmd::tui::screen {

namespace {

using PreviewJSON = nlohmann::json;

// The member `key` of `j` as text: absent or null is empty; false when it
// is there with another type (the record does not decode).
bool PreviewString(const PreviewJSON& j, const char* key, std::string& out) {
  // Cleared first, so a reused string holds no earlier value when the member is absent, null or of
  // another type.
  out.clear();
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Empty for malformed JSON and for valid JSON that is not an object, so callers can look up
// members without checking the type again.
std::optional<PreviewJSON> PreviewObject(std::string_view content) {
  PreviewJSON j = PreviewJSON::parse(content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

struct PreviewComment {
  std::string author, created_at, body_html;
};

// A null comment succeeds and leaves `out` as the caller made it, which here means all fields
// empty.
bool PreviewDecodeComment(const PreviewJSON& j, PreviewComment& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return PreviewString(j, "author", out.author) && PreviewString(j, "createdAt", out.created_at) &&
         PreviewString(j, "bodyHTML", out.body_html);
}

// Author "ann" with createdAt "2024-03-05T10:00:00Z" gives "ann · 5 Mar 2024", then the body on
// the next line. Without a date the separator goes too.
std::string PreviewCommentText(const PreviewComment& c) {
  std::string out = c.author.empty() ? std::string("Unknown author") : c.author;
  if (!c.created_at.empty()) out += " · " + formatPreviewDate(c.created_at);
  out += '\n';
  out += htmlPreviewText(c.body_html);
  return out;
}

std::string PreviewJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string formatPreviewDate(std::string_view text) {
  auto parsed = ParseRFC3339(text);
  if (!parsed) return std::string(text);
  using namespace std::chrono;
  // The offset is added before cutting to days, so the day is the writer's own:
  // 2024-03-05T23:30:00-02:00 is already 6 March in UTC, but less two hours it is 5 March again.
  // floor rounds towards the past, which keeps times before 1970 on the right day.
  const auto local = floor<days>(parsed->time + seconds(parsed->offset_seconds));
  const year_month_day ymd{local};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:04}", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()));
}

std::string previewPlainText(std::string_view tmpl, std::string_view content) {
  // Code is returned untrimmed, so the indentation of its first line survives. An absent text
  // member gives an empty preview, not the notice.
  if (tmpl == "code") {
    const auto j = PreviewObject(content);
    std::string text;
    if (!j || !PreviewString(*j, "text", text)) return "Code preview unavailable.";
    return text;
  }
  if (tmpl == "issue") return issuePreviewText(content);
  if (tmpl == "video") return videoPreviewText(content);
  // Text without a '<' never reaches the HTML parser, so its line breaks stay and an entity such
  // as &amp; is shown as written.
  if (content.find('<') == std::string_view::npos) return std::string(TrimASCIISpace(content));
  return htmlPreviewText(content);
}

std::string issuePreviewText(std::string_view content) {
  static constexpr const char* kUnavailable = "Issue preview unavailable.";
  const auto j = PreviewObject(content);
  if (!j) return kUnavailable;
  std::string title, number, repository, state;
  // The number is read as a string: a JSON number there makes the whole issue unavailable.
  if (!PreviewString(*j, "title", title) || !PreviewString(*j, "number", number) ||
      !PreviewString(*j, "repository", repository) || !PreviewString(*j, "state", state)) {
    return kUnavailable;
  }
  std::vector<std::string> labels;
  if (const auto it = j->find("labels"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return kUnavailable;
    for (const PreviewJSON& l : *it) {
      if (!l.is_string()) return kUnavailable;
      labels.push_back(l.get<std::string>());
    }
  }
  PreviewComment body;
  // An absent or null body leaves the fields empty, and its paragraph is still written, under
  // "Unknown author".
  if (const auto it = j->find("body"); it != j->end() && !PreviewDecodeComment(*it, body)) return kUnavailable;
  std::vector<PreviewComment> comments;
  if (const auto it = j->find("comments"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return kUnavailable;
    for (const PreviewJSON& c : *it) {
      // The entry is added before it is decoded, so a null comment still counts in the "Comments
      // (n)" line.
      if (!PreviewDecodeComment(c, comments.emplace_back())) return kUnavailable;
    }
  }

  std::vector<std::string> head = {repository};
  if (!number.empty()) head.push_back("#" + number);
  if (!state.empty()) head.push_back(state);
  std::vector<std::string> paragraphs;
  // Repository "a/b", number "12" and state "open" give "a/b #12 open". The trim removes the
  // leading space that an empty repository leaves.
  paragraphs.emplace_back(TrimASCIISpace(PreviewJoin(head, " ")));
  paragraphs.push_back(title);
  if (!labels.empty()) paragraphs.push_back("Labels: " + PreviewJoin(labels, ", "));
  paragraphs.push_back(PreviewCommentText(body));
  paragraphs.push_back(fmt::format("Comments ({}) from the saved page", comments.size()));
  for (const PreviewComment& c : comments) paragraphs.push_back(PreviewCommentText(c));
  return std::string(TrimASCIISpace(PreviewJoin(paragraphs, "\n\n")));
}

std::string videoPreviewText(std::string_view content) {
  const auto j = PreviewObject(content);
  std::string uploader, duration, upload_date, description, transcript;
  // The fallback for every decoding failure below is the content itself, not a notice as for
  // issues.
  auto raw = [&] { return std::string(TrimASCIISpace(content)); };
  if (!j || !PreviewString(*j, "uploader", uploader) || !PreviewString(*j, "durationFormatted", duration) ||
      !PreviewString(*j, "uploadDate", upload_date) || !PreviewString(*j, "description", description) ||
      !PreviewString(*j, "transcript", transcript)) {
    return raw();
  }
  std::int64_t views = 0;
  if (const auto it = j->find("viewCount"); it != j->end() && !it->is_null()) {
    // A fractional number is refused even when its value is whole, such as 12.0.
    if (!it->is_number_integer()) return raw();
    views = it->get<std::int64_t>();
  }
  std::vector<std::pair<std::string, std::string>> chapters;  // start time, title
  if (const auto it = j->find("chapters"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return raw();
    for (const PreviewJSON& c : *it) {
      // The references point into the vector and hold only until the next emplace_back, which may
      // move the elements; they are used within this pass only. A null chapter stays as an empty
      // entry.
      auto& [start, title] = chapters.emplace_back();
      if (!c.is_null() && (!c.is_object() || !PreviewString(c, "title", title) || !PreviewString(c, "startTime", start))) {
        return raw();
      }
    }
  }

  std::vector<std::string> paragraphs;
  std::vector<std::string> meta;
  // This order is the display order, for example "ann · 2024-03-05 · 4:10 · 12 views". Empty parts
  // are skipped, so no separator is left dangling, and the date is shown as received.
  for (const std::string* s : {&uploader, &upload_date, &duration}) {
    if (!s->empty()) meta.push_back(*s);
  }
  if (views > 0) meta.push_back(fmt::format("{} views", views));
  if (!meta.empty()) paragraphs.push_back(PreviewJoin(meta, " · "));
  if (!description.empty()) paragraphs.push_back(description);
  if (!chapters.empty()) {
    std::string block = "Chapters";
    for (const auto& [start, title] : chapters) block += "\n" + start + "  " + title;
    paragraphs.push_back(std::move(block));
  }
  if (!transcript.empty()) paragraphs.push_back("Transcript\n" + transcript);
  return PreviewJoin(paragraphs, "\n\n");
}

std::string htmlPreviewText(std::string_view content) {
  auto doc = platform::html::Document::Parse(content);
  if (!doc) return std::string(TrimASCIISpace(content));
  return std::string(TrimASCIISpace(platform::html::VisibleText(doc->root())));
}

}  // namespace vesko::cmd::tui::screen
