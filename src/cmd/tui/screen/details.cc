/*
 * Builds the text of the details pane. Title, URL, facts, label, description and body are gathered
 * as blocks, and each block is then sanitised, wrapped to the pane's width and styled line by
 * line. A loaded preview comes first as the source, and the matching document of the result list
 * fills in where it can. Wrapping counts terminal cells, not bytes, and passes over escape
 * sequences whole.
 */
#include "cmd/tui/screen/details.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "cmd/tui/screen/preview.h"
#include "cmd/tui/screen/render.h"
#include "cmd/tui/screen/text.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {

namespace {

bool DetailsIsGap(char c) { return c == ' ' || c == '\t'; }

// One line (no line feed) wrapped into `lines`.
void DetailsWrapLine(std::string_view line, int w, std::vector<std::string>& lines) {
  // Reads the line as pairs of a gap and a chunk; a pair joins `cur` if it fits, else the chunk
  // starts a new line without its gap. At width 10, "alpha beta gamma" fills 5 cells, then 10; "
  // gamma" would make 16, so "alpha beta" is finished and "gamma" begins the next line.
  std::string cur;
  int cw = 0;
  bool wrapped = false;  // whether `cur` continues a line broken before
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t gap_start = i;
    while (i < line.size() && DetailsIsGap(line[i])) ++i;
    const std::string_view gap = line.substr(gap_start, i - gap_start);
    // The chunk: up to white space, or through a "/" or "-".
    const std::size_t chunk_start = i;
    int chw = 0;
    while (i < line.size() && !DetailsIsGap(line[i])) {
      if (line[i] == '\x1b') {
        // An escape sequence stays in the chunk but adds nothing to its width.
        i += platform::terminal::EscapeLength(line, i);
        continue;
      }
      int cell = 0;
      const char c = line[i];
      i += platform::terminal::NextCluster(line, i, &cell);
      chw += cell;
      if (c == '/' || c == '-') break;
    }
    const std::string_view chunk = line.substr(chunk_start, i - chunk_start);
    if (chunk.empty()) break;  // white space at the end of the line
    // Indentation at the start of the original line counts and is kept if it fits; a continuation
    // line that has no cells yet takes no gap. A tab counts as one cell.
    const int gw = (cw == 0 && wrapped) ? 0 : static_cast<int>(gap.size());
    if (cw + gw + chw <= w) {
      if (gw > 0) cur.append(gap);
      cur.append(chunk);
      cw += gw + chw;
      continue;
    }
    // Nothing is pushed while `cur` has no width. An indented first chunk that does not fit
    // therefore loses its indentation instead of leaving a blank line above it.
    if (cw > 0) {
      lines.push_back(std::move(cur));
      cur.clear();
      cw = 0;
    }
    wrapped = true;
    if (chw <= w) {
      cur.assign(chunk);
      cw = chw;
      continue;
    }
    // Longer than a whole line: cut into pieces of the width.
    for (std::size_t k = 0; k < chunk.size();) {
      if (chunk[k] == '\x1b') {
        const std::size_t n = platform::terminal::EscapeLength(chunk, k);
        cur.append(chunk.substr(k, n));
        k += n;
        continue;
      }
      int cell = 0;
      const std::size_t n = platform::terminal::NextCluster(chunk, k, &cell);
      // The test for cw > 0 gives a two-cell character at width 1 a line of its own, without an
      // empty line before it. A chunk of 25 single-cell characters at width 10 leaves pieces of 10
      // and 10, and the last 5 stay in `cur`, where the next chunk may join them.
      if (cw > 0 && cw + cell > w) {
        lines.push_back(std::move(cur));
        cur.clear();
        cw = 0;
      }
      cur.append(chunk.substr(k, n));
      cw += cell;
      k += n;
    }
  }
  // Pushed even when empty, so a blank line of the text stays a line.
  lines.push_back(std::move(cur));
}

std::string DetailsMetaString(const client::JSONMap& meta, const char* key) {
  const auto it = meta.find(key);
  // A missing key and a value that is not a string both count as empty, so odd metadata is left
  // out instead of making get_ref throw.
  if (it == meta.end() || !it->second.is_string()) return {};
  return std::string(TrimASCIISpace(it->second.get_ref<const std::string&>()));
}

// A block of the pane: its text (not yet sanitised) and the style of each
// of its wrapped lines.
struct DetailsBlock {
  std::string text;
  // Null marks a blank separator line. Otherwise it points into the model's styles or at a local
  // of ResultDetailsContent, so a block must not outlive either.
  const term::Style* style = nullptr;
};

}  // namespace

std::string wrapDetailsText(std::string_view text, int width) {
  // Room for at least one cell, however narrow the pane is.
  const int w = std::max(width, 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // Each line feed is kept as a break: "a\n" gives "a" and an empty second line.
    DetailsWrapLine(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), w, lines);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> previewFacts(const Model& m, const client::Document* doc, const client::JSONMap& meta) {
  std::vector<std::string> facts;
  for (const char* key : {"author", "published", "type", "site_name"}) {
    std::string v = DetailsMetaString(meta, key);
    if (v.empty()) continue;
    facts.push_back(std::string_view(key) == "published" ? formatPreviewDate(v) : std::move(v));
  }
  // The document stands in only when the metadata gave no fact at all; a single author is enough
  // to leave domain, language and type out.
  if (facts.empty() && doc != nullptr) {
    if (!doc->Domain.empty()) facts.push_back(doc->Domain);
    if (!doc->Language.empty()) facts.push_back("language " + doc->Language);
    facts.push_back(fmt::format("type {}", client::String(doc->Type)));
  }
  std::int64_t added = 0;
  // A loaded preview decides the time by itself; the document's time is used only without a
  // preview.
  if (m.DetailsPreview) {
    added = m.DetailsPreview->Added;
  } else if (doc != nullptr) {
    added = doc->Added;
  }
  // An empty age, for a time that cannot be told, leaves the fact out.
  if (const std::string age = relativeTime(added); !age.empty()) facts.push_back("indexed " + age + " ago");
  const std::int64_t versions = m.DetailsPreview ? m.DetailsPreview->VersionCount : 0;
  if (versions > 0) facts.push_back(fmt::format("{} previous version(s)", versions));
  return facts;
}

std::string ResultDetailsContent(const Model& m) {
  const std::string url = m.DetailsURL.empty() ? m.GetSelectedURL() : m.DetailsURL;
  std::string title = m.DetailsPreview && !m.DetailsPreview->Title.empty() ? m.DetailsPreview->Title : m.DetailsHintTitle;
  if (title.empty()) title = url;
  const std::string clean_url = sanitizeTerminalText(url);

  const client::Document* doc = nullptr;
  for (const client::Document* d : m.VisibleDocuments()) {
    // The match is made on the sanitised URL, so a document is found only if its URL equals that
    // form.
    if (d->URL == clean_url) {
      doc = d;
      break;
    }
  }
  // Static, so the reference below has something lasting to refer to when there is no preview.
  static const client::JSONMap kNoMeta;
  const client::JSONMap& meta = m.DetailsPreview ? m.DetailsPreview->Meta : kNoMeta;

  // A copy, because the calls below change the style and the model's own must stay as it is.
  // body_style is copied after Italic(false) and so is not italic either.
  term::Style description_style = m.Styles.sec_text;
  description_style.Italic(false);
  term::Style body_style = description_style;
  body_style.Faint(false);

  std::vector<DetailsBlock> blocks;
  auto blank = [&] { blocks.push_back({{}, nullptr}); };
  blocks.push_back({title, &m.Styles.title});
  blocks.push_back({url, &m.Styles.url});
  if (const std::vector<std::string> facts = previewFacts(m, doc, meta); !facts.empty()) {
    blank();
    std::string line;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      if (i > 0) line += "  ·  ";
      line += facts[i];
    }
    blocks.push_back({std::move(line), &m.Styles.gray});
  }
  if (doc != nullptr && !doc->Label.empty()) blocks.push_back({"label: " + doc->Label, &m.Styles.sugg_term});
  if (std::string description = DetailsMetaString(meta, "description"); !description.empty()) {
    blank();
    blocks.push_back({std::move(description), &description_style});
  }
  blank();
  blocks.push_back({"Content", &m.Styles.help_header});
  blank();

  std::string body;
  // The order decides what shows: loading hides an earlier error or preview, and an error comes
  // before a preview.
  if (m.DetailsLoading) {
    body = "Loading readable preview…";
  } else if (m.DetailsErr) {
    body = "Readable preview unavailable: " + m.DetailsErr->text();
    // The document's own text still follows the error message, so the pane is not left with the
    // error alone.
    if (doc != nullptr && !IsBlankASCII(doc->Text)) body += "\n\n" + std::string(TrimASCIISpace(doc->Text));
  } else if (m.DetailsPreview) {
    body = previewPlainText(m.DetailsPreview->Template, m.DetailsPreview->Content);
  } else if (doc != nullptr) {
    body = std::string(TrimASCIISpace(doc->Text));
  }
  // Also catches a preview whose content turns out empty as plain text.
  if (body.empty()) body = "No readable content is available for this result.";
  blocks.push_back({std::move(body), &body_style});

  const SplitWidths split = SearchSplit(m);
  const int pane = split.docked ? split.details : std::max(m.Width - 1, 1);
  // Two cells less than the pane. Undocked at a screen width of 80, the pane is 79 and the text
  // wraps at 77.
  const int width = std::max(pane - 2, 1);
  std::string out;
  bool first = true;
  for (const DetailsBlock& b : blocks) {
    if (!first) out += '\n';
    first = false;
    // The line feed above is already written, so a blank block comes out as one empty line.
    if (b.style == nullptr) continue;
    // Sanitised before wrapping, so widths are measured on the text that is shown; styled after
    // it, so the escape codes of a style take no part in the measuring.
    const std::string wrapped = wrapDetailsText(sanitizeTerminalText(b.text), width);
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = wrapped.find('\n', start);
      const std::string_view line =
          std::string_view(wrapped).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (start > 0) out += '\n';
      // Each line is rendered by itself, so no style runs across a line break, and empty lines get
      // no escape codes.
      if (!line.empty()) out += b.style->Render(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace vesko::cmd::tui::screen
