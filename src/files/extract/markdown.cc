// Markdown notes: md4c parses, the renderer below writes the HTML with the
// additions of our dialect (heading IDs, definition lists, smart
// punctuation, links opening in a new browsing context).
#include <md4c.h>

#include <string>
#include <cctype>
#include <unordered_map>
#include <vector>
#include <utility>

#include "files/extract/handlers.h"
#include "platform/sanitizer/sanitizer.h"
#include "base/ascii.h"

namespace vesko::files::extract {

namespace {

// The single quote passes unchanged, so a value escaped here fits in text or between double
// quotes, but not between single quotes.
void EscapeHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// A link or image address inside a double-quoted attribute.
void EscapeURL(std::string& out, std::string_view s) {
  // A percent sign is left alone, so an address that is already encoded is not encoded twice: "a
  // b%20c" becomes "a%20b%20c".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "%22"; break;
      case '<': out += "%3C"; break;
      case '>': out += "%3E"; break;
      case ' ': out += "%20"; break;
      default: out += c;
    }
  }
}

// md4c hands an attribute over as pieces with one more offset than there are types; the last
// offset equals the size, which ends the loop and gives the last piece its length. Entities go out
// as written, since escaping their ampersand would show them literally.
void WriteAttribute(std::string& out, const MD_ATTRIBUTE& a, bool url) {
  for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view part(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
      case MD_TEXT_ENTITY: out += part; break;
      default: url ? EscapeURL(out, part) : EscapeHTML(out, part);
    }
  }
}

std::string_view AttributeText(const MD_ATTRIBUTE& a) { return {a.text, a.size}; }

// Turns md4c's callbacks into HTML. Most output goes straight to html_, but the inside of a
// heading or paragraph is collected in capture_ first, because its ID or its form as a definition
// list is known only once its whole content has been seen. An object serves one document: html_ is
// moved out at the end, while used_ids_ and the other state are not reset.
class MarkdownRenderer {
 public:
  std::string Render(std::string_view src) {
    MD_PARSER parser{};
    // Raw HTML is not switched off here, so md4c reports it as MD_TEXT_HTML and Text copies it
    // through.
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_LATEXMATHSPANS;
    // md4c is a C library and takes plain function pointers, so the lambdas capture nothing and
    // get the renderer back from the user pointer given to md_parse. The handlers return 0 because
    // any other value stops the parse.
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<MarkdownRenderer*>(u)->EnterBlock(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return static_cast<MarkdownRenderer*>(u)->LeaveBlock(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<MarkdownRenderer*>(u)->EnterSpan(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void* d, void* u) { return static_cast<MarkdownRenderer*>(u)->LeaveSpan(t, d); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
      return static_cast<MarkdownRenderer*>(u)->Text(t, std::string_view(s, n));
    };
    md_parse(src.data(), static_cast<MD_SIZE>(src.size()), &parser, this);
    return std::move(html_);
  }

 private:
  // Callbacks must ask for the target anew on each call, as it changes when a capture starts or
  // ends.
  std::string& Out() { return capturing_ ? capture_ : html_; }

  int EnterBlock(MD_BLOCKTYPE type, void* detail) {
    std::string& o = Out();
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: o += "<blockquote>\n"; break;
      case MD_BLOCK_UL: o += "<ul>\n"; break;
      case MD_BLOCK_OL: {
        const auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        // A list that begins at 3 becomes <ol start="3">; 1 is the HTML default and needs no
        // attribute.
        o += d->start == 1 ? "<ol>\n" : "<ol start=\"" + std::to_string(d->start) + "\">\n";
        break;
      }
      case MD_BLOCK_LI: o += "<li>"; break;
      case MD_BLOCK_HR: o += "<hr>\n"; break;
      case MD_BLOCK_H:
        // The level is kept for FinishHeading, because the opening tag is written only when the
        // heading ends and its ID is known.
        level_ = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        StartCapture();
        break;
      case MD_BLOCK_CODE: {
        const auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        o += "<pre><code";
        if (d->lang.size > 0) {
          o += " class=\"language-";
          WriteAttribute(o, d->lang, false);
          o += '"';
        }
        o += '>';
        break;
      }
      case MD_BLOCK_HTML: break;
      case MD_BLOCK_P:
        // Directly in a tight list the text goes into the <li> without <p> and without a capture.
        // LeaveBlock recognises this case by capturing_ being false.
        if (!tight_stack_.empty() && tight_stack_.back()) break;
        StartCapture();
        break;
      case MD_BLOCK_TABLE: o += "<table>\n"; break;
      case MD_BLOCK_THEAD: o += "<thead>\n"; break;
      case MD_BLOCK_TBODY: o += "<tbody>\n"; break;
      case MD_BLOCK_TR: o += "<tr>"; break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        o += type == MD_BLOCK_TH ? "<th" : "<td";
        switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
          case MD_ALIGN_LEFT: o += " style=\"text-align: left\""; break;
          case MD_ALIGN_CENTER: o += " style=\"text-align: center\""; break;
          case MD_ALIGN_RIGHT: o += " style=\"text-align: right\""; break;
          default: break;
        }
        o += '>';
        break;
      }
    }
    if (type == MD_BLOCK_UL) tight_stack_.push_back(static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0);
    if (type == MD_BLOCK_OL) tight_stack_.push_back(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->is_tight != 0);
    // A quote counts as loose, so that paragraphs in a quote inside a tight list still get their
    // <p>. Each push here is matched by the pop in LeaveBlock.
    if (type == MD_BLOCK_QUOTE) tight_stack_.push_back(false);
    // A block starts as if after a space: a quote mark there opens, and emphasis there is not
    // taken for intraword.
    prev_ = ' ';
    return 0;
  }

  int LeaveBlock(MD_BLOCKTYPE type, void*) {
    std::string& o = Out();
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: o += "</blockquote>\n"; break;
      case MD_BLOCK_UL: o += "</ul>\n"; break;
      case MD_BLOCK_OL: o += "</ol>\n"; break;
      case MD_BLOCK_LI: o += "</li>\n"; break;
      case MD_BLOCK_HR: break;
      case MD_BLOCK_H: FinishHeading(); break;
      case MD_BLOCK_CODE: o += "</code></pre>\n"; break;
      case MD_BLOCK_HTML: break;
      case MD_BLOCK_P:
        if (!capturing_) break;
        FinishParagraph();
        break;
      case MD_BLOCK_TABLE: o += "</table>\n"; break;
      case MD_BLOCK_THEAD: o += "</thead>\n"; break;
      case MD_BLOCK_TBODY: o += "</tbody>\n"; break;
      case MD_BLOCK_TR: o += "</tr>\n"; break;
      case MD_BLOCK_TH: o += "</th>"; break;
      case MD_BLOCK_TD: o += "</td>"; break;
    }
    if (type == MD_BLOCK_UL || type == MD_BLOCK_OL || type == MD_BLOCK_QUOTE) tight_stack_.pop_back();
    return 0;
  }

  int EnterSpan(MD_SPANTYPE type, void* detail) {
    std::string& o = Out();
    // The alt attribute is still open while an image is being read, so spans inside it write no
    // tags. Nested images are only counted, to find the end of the outermost one.
    if (image_ > 0) {
      if (type == MD_SPAN_IMG) ++image_;
      return 0;
    }
    if (type == MD_SPAN_EM || type == MD_SPAN_STRONG) {
      // Markers inside a word do not emphasise: they stay as written.
      const bool intraword = std::isalnum(static_cast<unsigned char>(prev_)) != 0;
      // Pushed for every emphasis span, literal or not, so that LeaveSpan can pop one entry per
      // span and close it the way it was opened. In "foo*bar*" prev_ is 'o', so both markers come
      // out as asterisks.
      literal_.push_back(intraword);
      if (intraword) {
        o += type == MD_SPAN_EM ? "*" : "**";
        return 0;
      }
    }
    switch (type) {
      case MD_SPAN_EM: o += "<em>"; break;
      case MD_SPAN_STRONG: o += "<strong>"; break;
      case MD_SPAN_U: o += "<u>"; break;
      case MD_SPAN_DEL: o += "<del>"; break;
      case MD_SPAN_CODE: o += "<code>"; break;
      case MD_SPAN_A: {
        const auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        o += "<a href=\"";
        // Without a scheme a browser would resolve the destination as a path relative to the page,
        // hence the prefixes. The tests look at the raw text, before any escaping.
        if (AttributeText(d->href).find("://") == std::string_view::npos && AttributeText(d->href).find('@') != std::string_view::npos &&
            !AttributeText(d->href).starts_with("mailto:")) {
          o += "mailto:";  // a bare e-mail address
        } else if (AttributeText(d->href).starts_with("www.")) {
          o += "http://";
        }
        WriteAttribute(o, d->href, true);
        o += '"';
        if (d->title.size > 0) {
          o += " title=\"";
          WriteAttribute(o, d->title, false);
          o += '"';
        }
        o += " target=\"_blank\">";
        break;
      }
      case MD_SPAN_IMG: {
        const auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        o += "<img src=\"";
        WriteAttribute(o, d->src, true);
        o += "\" alt=\"";
        // The tag stays open after alt=" and the text callbacks that follow fill the value in. The
        // title has to wait in image_title_ until LeaveSpan has closed the alt value.
        image_title_.clear();
        if (d->title.size > 0) WriteAttribute(image_title_, d->title, false);
        image_ = 1;
        break;
      }
      // The \( and \[ delimiters are written into the span along with the formula, and LeaveSpan
      // adds their counterparts.
      case MD_SPAN_LATEXMATH: o += "<span class=\"math inline\">\\("; break;
      case MD_SPAN_LATEXMATH_DISPLAY: o += "<span class=\"math display\">\\["; break;
      case MD_SPAN_WIKILINK: break;
    }
    return 0;
  }

  int LeaveSpan(MD_SPANTYPE type, void*) {
    std::string& o = Out();
    if (image_ > 0) {
      // The count drops only for image spans, thanks to the order of the test. With one image
      // inside another it runs 1, 2, 1, 0, and the tag is closed at 0.
      if (type == MD_SPAN_IMG && --image_ == 0) {
        o += '"';
        if (!image_title_.empty()) o += " title=\"" + image_title_ + "\"";
        o += '>';
      }
      return 0;
    }
    if (type == MD_SPAN_EM || type == MD_SPAN_STRONG) {
      const bool intraword = !literal_.empty() && literal_.back();
      if (!literal_.empty()) literal_.pop_back();
      if (intraword) {
        o += type == MD_SPAN_EM ? "*" : "**";
        return 0;
      }
    }
    switch (type) {
      case MD_SPAN_EM: o += "</em>"; break;
      case MD_SPAN_STRONG: o += "</strong>"; break;
      case MD_SPAN_U: o += "</u>"; break;
      case MD_SPAN_DEL: o += "</del>"; break;
      case MD_SPAN_CODE: o += "</code>"; break;
      case MD_SPAN_A: o += "</a>"; break;
      case MD_SPAN_IMG: break;
      case MD_SPAN_LATEXMATH: o += "\\)</span>"; break;
      case MD_SPAN_LATEXMATH_DISPLAY: o += "\\]</span>"; break;
      case MD_SPAN_WIKILINK: break;
    }
    return 0;
  }

  int Text(MD_TEXTTYPE type, std::string_view s) {
    std::string& o = Out();
    switch (type) {
      case MD_TEXT_NULLCHAR: o += "\xEF\xBF\xBD"; break;
      // A tag or line break has no place in an alt value, so a space stands in for it there.
      case MD_TEXT_BR: o += image_ > 0 ? " " : "<br>\n"; prev_ = ' '; break;
      case MD_TEXT_SOFTBR: o += image_ > 0 ? " " : "\n"; prev_ = ' '; break;
      case MD_TEXT_HTML: o += s; break;
      // An entity is left for the reader of the HTML to decode. It counts as a letter for what
      // follows, so the apostrophe in "&eacute;'s" becomes a closing one.
      case MD_TEXT_ENTITY: o += s; prev_ = 'a'; break;
      case MD_TEXT_CODE:
      // Code and formulas bypass Smart, which would alter their quotes and dashes.
      case MD_TEXT_LATEXMATH: EscapeHTML(o, s); break;
      default: Smart(o, s);
    }
    // Collects the text as md4c delivers it, without tags or escapes, for FinishHeading to derive
    // the ID from. Entities and raw HTML add nothing to it.
    if (capturing_ && (type == MD_TEXT_NORMAL || type == MD_TEXT_CODE)) capture_text_ += s;
    if (capturing_ && (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR)) capture_text_ += ' ';
    return 0;
  }

  // Typographic quotes, dashes ("--" en, "---" em) and fractions.
  void Smart(std::string& o, std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const char next = i + 1 < s.size() ? s[i + 1] : ' ';
      // The character before decides the direction of a quote mark. Since prev_ outlives the call,
      // this also works when a span or line break has split the text into several pieces.
      const bool opening = IsASCIISpace(prev_) || prev_ == '(' || prev_ == '[' || prev_ == '{' || prev_ == '-';
      if (c == '"') {
        o += opening ? "\u201C" : "\u201D";
      } else if (c == '\'') {
        // An apostrophe inside a word, as in "don't", follows a letter and so takes the closing
        // form.
        o += opening && !IsASCIISpace(next) ? "\u2018" : "\u2019";
      } else if (c == '-' && s.substr(i, 3) == "---") {
        // Three hyphens must be tested before two, or "---" would become an en dash and a hyphen.
        // The loop's own step skips the third character.
        o += "\u2014";
        i += 2;
      } else if (c == '-' && next == '-') {
        o += "\u2013";
        i += 1;
      } else if ((c == '1' || c == '3') && s.substr(i + 1, 2).size() == 2 && s[i + 1] == '/' &&
                 (s[i + 2] == '2' || s[i + 2] == '4') && !(c == '3' && s[i + 2] == '2') &&
                 !(std::isalnum(static_cast<unsigned char>(prev_))) &&
                 (i + 3 >= s.size() || !std::isalnum(static_cast<unsigned char>(s[i + 3])))) {
        // Only 1/2, 1/4 and 3/4 standing alone get here. "11/2" fails on the digit before and
        // "1/25" on the digit after.
        o += c == '3' ? "\u00BE" : s[i + 2] == '2' ? "\u00BD" : "\u00BC";
        i += 2;
      } else {
        switch (c) {
          case '&': o += "&amp;"; break;
          case '<': o += "&lt;"; break;
          case '>': o += "&gt;"; break;
          default: o += c;
        }
      }
      // After a dash or fraction, i already points at its last source character, so a quote mark
      // following "--" sees a hyphen and opens.
      prev_ = s[i];
    }
  }

  // One buffer is enough because headings and paragraphs hold only inline content and never nest
  // in each other.
  void StartCapture() {
    capturing_ = true;
    capture_.clear();
    capture_text_.clear();
  }

  // "{#id}" at the end of the heading names its ID; otherwise the ID comes
  // from the heading text.
  void FinishHeading() {
    capturing_ = false;
    std::string id;
    // This is a view into capture_text_, which must stay unchanged until AutoID has read it.
    std::string_view text = TrimASCIISpace(capture_text_);
    std::string body = capture_;
    if (text.ends_with('}')) {
      const std::size_t open = text.rfind("{#");
      const std::size_t inBody = body.rfind("{#");
      // The marker must also end the rendered body. In a heading that ends with the code span
      // `{#x}` the body ends in </code>, so the marker stays visible and the ID is made from the
      // text.
      if (open != std::string_view::npos && inBody != std::string::npos && TrimASCIISpace(body.substr(inBody)).ends_with('}')) {
        // The 3 covers "{#" and "}". For "Intro {#start}", size 14 and open 6 give 5 characters
        // from position 8: "start".
        id = std::string(text.substr(open + 2, text.size() - open - 3));
        body.erase(inBody);
        while (!body.empty() && IsASCIISpace(body.back())) body.pop_back();
        // An ID goes into the attribute unescaped and may not contain spaces, so one with such
        // characters is dropped and AutoID supplies another.
        if (id.find_first_of(" \t\"<>&") != std::string::npos) id.clear();
      }
    }
    if (id.empty()) id = AutoID(text);
    const std::string tag = "h" + std::to_string(level_);
    html_ += "<" + tag;
    if (!id.empty()) html_ += " id=\"" + id + "\"";
    html_ += ">" + body + "</" + tag + ">\n";
  }

  std::string AutoID(std::string_view text) {
    std::string id;
    bool dash = false;
    for (char c : text) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up are kept so that UTF-8 letters stay whole. Runs of spaces, hyphens and
      // underscores become one hyphen, none at either end, and other ASCII punctuation vanishes:
      // "Hello, big_World!" gives "hello-big-world".
      if (std::isalnum(u) || u >= 0x80) {
        if (dash && !id.empty()) id += '-';
        dash = false;
        id += static_cast<char>(std::tolower(u));
      } else if (c == ' ' || c == '-' || c == '_') {
        dash = true;
      }
    }
    if (id.empty()) id = "heading";
    // The count is kept per base ID: three headings "Intro" get "intro", "intro-1" and "intro-2".
    const int n = used_ids_[id]++;
    if (n > 0) id += "-" + std::to_string(n);
    return id;
  }

  // A paragraph whose second line starts with ": " is a definition list:
  // the first line is the term, every ": " line a definition.
  void FinishParagraph() {
    capturing_ = false;
    // The lines are views into capture_, so it must not change before they are written out;
    // appending to html_ does not disturb them.
    std::vector<std::string_view> lines;
    std::string_view rest = capture_;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      lines.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    // The remainder after the last line feed is a line too, so there is at least one even for an
    // empty paragraph.
    lines.push_back(rest);
    if (lines.size() < 2 || !lines[1].starts_with(": ")) {
      html_ += "<p>" + capture_ + "</p>\n";
      return;
    }
    html_ += "<dl>\n<dt>";
    html_ += lines[0];
    html_ += "</dt>\n";
    bool openDD = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // "Term", ": one", ": two" gives <dt>Term</dt>, <dd>one</dd> and <dd>two</dd>. A line
      // without the colon continues the definition that is open, and each new definition first
      // closes the one before.
      if (lines[i].starts_with(": ")) {
        if (openDD) html_ += "</dd>\n";
        html_ += "<dd>";
        html_ += TrimASCIISpace(lines[i].substr(2));
        openDD = true;
      } else {
        html_ += openDD ? "\n" : "";
        html_ += lines[i];
      }
    }
    if (openDD) html_ += "</dd>\n";
    html_ += "</dl>\n";
  }

  std::string html_;
  std::string capture_;
  std::string capture_text_;
  bool capturing_ = false;
  unsigned level_ = 1;
  // Depth of open image spans; above 0, output belongs to an alt value.
  int image_ = 0;
  std::string image_title_;
  char prev_ = ' ';
  // One entry per open list or quote, innermost last: true when its paragraphs are written without
  // <p>.
  std::vector<bool> tight_stack_;
  std::vector<bool> literal_;  // per open emphasis span: written as its markers
  std::unordered_map<std::string, int> used_ids_;
};

// The text after "# " on the first line that starts with it.
std::string MarkdownTitle(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // The space after the single # rules out deeper headings such as "## Part". The title is cut
    // from the source line, so inline markers stay in it.
    if (line.starts_with("# ")) return std::string(TrimASCIISpace(line.substr(2)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

class markdownFileType final : public fileTypeHandler {
 public:
  bool Match(std::string_view path) const override { return hasExtension(path, {".md", ".markdown"}); }
  Status Prepare(const CancelToken&, Result& result, std::string_view bytes) const override {
    const std::string_view trimmed = TrimASCIISpace(bytes);
    if (trimmed.empty()) return Fail("markdown file is empty");
    // Rendering uses the untrimmed bytes, because indentation on the first line has meaning in
    // Markdown. A new renderer for each call keeps heading IDs of one note from affecting the
    // next.
    result.HTML = MarkdownRenderer().Render(bytes);
    // The plain text is derived from the rendered HTML, so result.HTML has to be set first.
    result.Text = platform::sanitizer::SanitizeText(result.HTML);
    result.Title = MarkdownTitle(trimmed);
    result.Format = "markdown";
    return Ok();
  }
};

}  // namespace

std::unique_ptr<fileTypeHandler> newMarkdownFileType() { return std::make_unique<markdownFileType>(); }

}  // namespace vesko::files::extract
