/*
 * Turns Org text into HTML in two stages: the source is first flattened into a list of lines, with
 * included files taken in and the title gathered, and then a line-by-line pass picks the handling
 * for each element. The handlers for blocks, tables and lists take the index of their first line
 * and return the index after their last, which is how the pass moves on. Text inside elements goes
 * through a recursive inline scanner. Body, contents and footnotes are collected apart and joined
 * at the end, since the contents come before the body and the footnotes after it.
 */
#include "platform/org/org.h"

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesko::platform::org {

namespace {

// The source itself is depth 0. Directives at depths 0 to 7 are followed; one found in a file at
// depth 8 fails, which is what ends a file that includes itself.
constexpr int kMaxIncludeDepth = 8;

// A fixed set, so the locale has no say and a char with a negative value needs no cast.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only `s` is folded, so `prefix` must already be in lower case or it can't match.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

// Appends to `out`. The single quote is left alone, so attribute values built with this must stand
// in double quotes.
void Escape(std::string& out, std::string_view s) {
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

// The name is written without its backslash and matched with case, so "sigma" and "Sigma" are
// separate rows. The html goes out as it is, without Escape.
struct Entity {
  std::string_view name;
  std::string_view html;
};
constexpr Entity kEntities[] = {
    {"alpha", "&alpha;"}, {"beta", "&beta;"},   {"gamma", "&gamma;"}, {"delta", "&delta;"}, {"pi", "&pi;"},
    {"lambda", "&lambda;"}, {"mu", "&mu;"},     {"sigma", "&sigma;"}, {"Sigma", "&Sigma;"}, {"Delta", "&Delta;"},
    {"nbsp", "&nbsp;"},   {"mdash", "&mdash;"}, {"ndash", "&ndash;"}, {"rarr", "&rarr;"},  {"larr", "&larr;"},
    {"to", "&rarr;"},     {"gt", "&gt;"},       {"lt", "&lt;"},       {"amp", "&amp;"},    {"deg", "&deg;"},
    {"times", "&times;"}, {"copy", "&copy;"},   {"eacute", "&eacute;"}, {"hellip", "&hellip;"}, {"infin", "&infin;"},
    {"euro", "&euro;"},   {"pm", "&plusmn;"},   {"le", "&le;"},       {"ge", "&ge;"},      {"ne", "&ne;"},
};

// A marker added here also needs a place in the index chain and in kTags in Inline; otherwise it
// falls through to the last index and is shown as code.
bool IsMarker(char c) { return c == '*' || c == '/' || c == '_' || c == '+' || c == '=' || c == '~'; }
// What may stand before an opening marker or a bare URL. '\0' stands for the start of the text. A
// letter or digit is refused, which keeps "2*3*4" plain.
bool PreOK(char c) { return IsSpace(c) || c == '(' || c == '{' || c == '\'' || c == '"' || c == '-' || c == '\0'; }
// What may follow a closing marker, with '\0' for the end of the text.
bool PostOK(char c) {
  return IsSpace(c) || c == '-' || c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '\'' ||
         c == ')' || c == '}' || c == '[' || c == '"' || c == '\0';
}

// Expects s[i] to be '<' or '['. Sets `end` to one past the closing bracket, and only when it
// returns true.
bool IsTimestamp(std::string_view s, std::size_t i, std::size_t& end) {
  const char open = s[i];
  const char close = open == '<' ? '>' : ']';
  // The bracket and ten date characters take i to i + 10, so at least one more must exist for the
  // closing bracket: "[2026-01-02]" with its 12 characters just passes.
  if (i + 11 >= s.size()) return false;
  for (int k = 1; k <= 10; ++k) {
    const char c = s[i + k];
    // Offsets 5 and 8 are the dashes of "2026-01-02", the others digits. Only the shape is
    // checked, not the range of month or day.
    if ((k == 5 || k == 8) ? c != '-' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  const std::size_t e = s.find(close, i + 11);
  if (e == std::string_view::npos || s.substr(i, e - i).find('\n') != std::string_view::npos) return false;
  end = e + 1;
  return true;
}

class Renderer {
 public:
  explicit Renderer(const ReadFileFunc& read) : read_(read) {}

  Result<Document> Run(std::string_view src) {
    // Must finish first: Blocks looks ahead in lines_, and the title may come from any line, even
    // one in a setup file.
    VESKO_RETURN_IF_ERROR(Load(src, 0));
    Document doc;
    doc.title = title_;
    // First pass: headlines for the table of contents.
    std::string body;
    std::string toc;
    // Also fills footnotes_, so this has to run before the footnote section below is written.
    Blocks(body, toc);
    std::string out;
    if (!title_.empty()) {
      out += "<h1 class=\"title\">";
      out += Inline(title_);
      out += "</h1>\n";
    }
    if (!toc.empty()) out += "<nav>\n<h2>Table of Contents</h2>\n<ul>\n" + toc + "</ul>\n</nav>\n";
    out += body;
    if (!footnotes_.empty()) {
      out += "<div class=\"footnotes\">\n<hr>\n";
      // Footnotes appear in the order of their definitions in the text, not of the references to
      // them.
      for (const auto& [name, text] : footnotes_) {
        out += fmt::format("<div class=\"footnote\" id=\"footnote-{0}\"><sup>{0}</sup> ", name);
        out += Inline(text);
        out += "</div>\n";
      }
      out += "</div>\n";
    }
    doc.html = std::move(out);
    return doc;
  }

 private:
  // Splits the source into lines, taking in included files and the
  // settings of setup files.
  Status Load(std::string_view src, int depth) {
    while (!src.empty()) {
      const std::size_t nl = src.find('\n');
      std::string_view line = src.substr(0, nl);
      // A newline at the very end leaves nothing in `src`, so it doesn't add an empty last line.
      src = nl == std::string_view::npos ? std::string_view() : src.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view t = Trim(line);
      const bool include = StartsWithFold(t, "#+include:");
      const bool setup = StartsWithFold(t, "#+setupfile:");
      if (include || setup) {
        std::string_view path = Trim(t.substr(t.find(':') + 1));
        // Keeps what lies between the quotes. If the second quote is missing, find gives npos and
        // the count is cut to the rest of the path.
        if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.find('"', 1) - 1);
        if (!read_) return Fail("cannot read referenced file");
        if (depth >= kMaxIncludeDepth) return Fail("referenced files nest too deeply");
        VESKO_ASSIGN_OR_RETURN(std::string content, read_(path));
        // Marks where the lines of the referenced file begin, so that a setup file's lines can be
        // filtered without touching earlier ones.
        const std::size_t before = lines_.size();
        VESKO_RETURN_IF_ERROR(Load(content, depth + 1));
        if (setup) {  // only the settings of a setup file count
          std::vector<std::string> kept;
          for (std::size_t i = before; i < lines_.size(); ++i) {
            // Lines that the setup file itself included have been flattened into the same range
            // and are filtered too. Its title needs no care here, as the nested Load has already
            // added it to title_.
            if (Trim(lines_[i]).starts_with("#+")) kept.push_back(lines_[i]);
          }
          lines_.resize(before);
          for (auto& k : kept) lines_.push_back(std::move(k));
        }
        // The directive is replaced by the content it named and doesn't become a line itself.
        continue;
      }
      if (StartsWithFold(t, "#+title:")) {
        const std::string_view v = Trim(t.substr(8));
        // Several title lines are joined by a space: "A" and then "B" give "A B".
        if (!title_.empty() && !v.empty()) title_ += ' ';
        title_ += v;
      }
      // Setting lines, the title among them, are kept here and dropped later by Blocks.
      lines_.emplace_back(line);
    }
    return Ok();
  }

  // Counts the stars at the start of the untrimmed line and returns 0 if it isn't a headline. "**
  // Two" gives 2; "*bold*" gives 0, since no space follows its star.
  static int HeadlineLevel(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '*') ++n;
    if (n == 0 || n >= line.size() || line[n] != ' ') return 0;
    return static_cast<int>(n);
  }

  // `indent` is written in any case, but `ordered` and `textStart` only when the result is true.
  static bool IsListItem(std::string_view line, std::size_t& indent, bool& ordered, std::size_t& textStart) {
    indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::string_view rest = line.substr(indent);
    // "* " counts as a bullet only when indented, because at the start of the line it is a
    // headline.
    if ((rest.starts_with("- ") || rest.starts_with("+ ") || (indent > 0 && rest.starts_with("* "))) || rest == "-") {
      ordered = false;
      // A lone "-" has one character, so the minimum keeps `textStart` at the end of the line
      // rather than past it.
      textStart = indent + std::min<std::size_t>(2, rest.size());
      return true;
    }
    std::size_t d = 0;
    while (d < rest.size() && std::isdigit(static_cast<unsigned char>(rest[d]))) ++d;
    if (d > 0 && d + 1 < rest.size() && (rest[d] == '.' || rest[d] == ')') && rest[d + 1] == ' ') {
      ordered = true;
      // Skips the digits, the '.' or ')' and the space: for "  1. y" that is 2 + 1 + 2 = 5, the
      // index of "y".
      textStart = indent + d + 2;
      return true;
    }
    return false;
  }

  // The order of the checks matters, as the first one that fits takes the line. Each branch must
  // move `i` forward. The string views point into lines_, which must not change during the pass.
  void Blocks(std::string& out, std::string& toc) {
    std::size_t i = 0;
    int tocLevel = 0;
    int headlines = 0;
    while (i < lines_.size()) {
      const std::string_view line = lines_[i];
      const std::string_view t = Trim(line);
      if (const int level = HeadlineLevel(line); level > 0) {
        std::string_view text = Trim(line.substr(level));
        // Tags at the end: ":a:b:".
        std::vector<std::string_view> tags;
        if (text.ends_with(':')) {
          const std::size_t sp = text.find_last_of(" \t");
          std::string_view cand = sp == std::string_view::npos ? text : text.substr(sp + 1);
          // For "One :a:b:" the candidate is ":a:b:", which splits into "a" and "b" and leaves
          // "One" as the text. More than two characters are needed, so "::" is not a tag.
          if (cand.size() > 2 && cand.front() == ':' && cand.find(' ') == std::string_view::npos) {
            std::string_view rest = cand.substr(1, cand.size() - 2);
            for (std::size_t p; (p = rest.find(':')) != std::string_view::npos; rest.remove_prefix(p + 1)) {
              tags.push_back(rest.substr(0, p));
            }
            tags.push_back(rest);
            text = sp == std::string_view::npos ? std::string_view() : Trim(text.substr(0, sp));
          }
        }
        bool noexport = false;
        for (auto tag : tags) noexport = noexport || tag == "noexport";
        // Tested before the headline is numbered, so a skipped one uses up no id. The skip ends at
        // the next headline of the same or a higher rank, meaning as many stars or fewer.
        if (noexport) {
          ++i;
          while (i < lines_.size() && (HeadlineLevel(lines_[i]) == 0 || HeadlineLevel(lines_[i]) > level)) ++i;
          continue;
        }
        std::string_view keyword;
        for (std::string_view kw : {"TODO", "DONE"}) {
          if (text == kw || (text.starts_with(kw) && text.size() > kw.size() && text[kw.size()] == ' ')) {
            keyword = kw;
            text = Trim(text.substr(kw.size()));
          }
        }
        char priority = 0;
        if (text.size() >= 4 && text.starts_with("[#") && text[3] == ']') {
          priority = text[2];
          text = Trim(text.substr(4));
        }
        const std::string id = fmt::format("headline-{}", ++headlines);
        // h1 is left to the document title: level 1 becomes h2, and level 5 and deeper all become
        // h6.
        const int h = std::min(level + 1, 6);
        // Rendered once and used for both the heading and its entry in the contents.
        std::string title = Inline(text);
        out += fmt::format("<h{} id=\"{}\">", h, id);
        if (!keyword.empty()) out += fmt::format("<span class=\"{}\">{}</span> ", keyword == "TODO" ? "todo" : "done", keyword);
        if (priority != 0) out += fmt::format("<span class=\"priority\">[{}]</span> ", priority);
        out += title;
        if (!tags.empty()) {
          out += "&#xa0;&#xa0;&#xa0;<span class=\"tags\">";
          for (std::size_t k = 0; k < tags.size(); ++k) {
            if (k > 0) out += "&#xa0;";
            out += "<span class=\"tag\">";
            Escape(out, tags[k]);
            out += "</span>";
          }
          out += "</span>";
        }
        out += fmt::format("</h{}>\n", h);
        // The table of contents nests by level.
        while (tocLevel < level) {
          // The first level opens no list because Run writes the outermost one. Going from level 1
          // to level 3 opens two.
          if (tocLevel > 0) toc += "<ul>\n";
          ++tocLevel;
        }
        while (tocLevel > level) {
          toc += "</ul>\n";
          --tocLevel;
        }
        toc += fmt::format("<li><a href=\"#{}\">", id);
        if (!keyword.empty()) toc += std::string(keyword) + " ";
        toc += title + "</a></li>\n";
        ++i;
        continue;
      }
      if (t.empty() || (t.starts_with("#") && !t.starts_with("#+")) ) {
        ++i;
        continue;
      }
      // Must come before the check for settings, which would otherwise swallow the opening line of
      // the block.
      if (StartsWithFold(t, "#+begin_")) {
        i = Block(out, i);
        continue;
      }
      if (t.starts_with("#+")) {  // settings
        ++i;
        continue;
      }
      if (t.starts_with(":") && t.ends_with(":") && t.size() > 2 && t.find(' ') == std::string_view::npos) {
        // A drawer: skipped up to its :END:.
        std::size_t j = i + 1;
        while (j < lines_.size() && Lower(Trim(lines_[j])) != ":end:") ++j;
        // Without an :END: only the opening line is dropped, so the rest of the text isn't lost.
        i = j < lines_.size() ? j + 1 : i + 1;
        continue;
      }
      if (t.size() >= 5 && t.find_first_not_of('-') == std::string_view::npos) {
        out += "<hr>\n";
        ++i;
        continue;
      }
      if (t.starts_with("|")) {
        i = Table(out, i);
        continue;
      }
      // A definition must start in the first column. For "[fn:1] text" the name is "1". Without a
      // closing bracket the line goes on to become a paragraph.
      if (line.starts_with("[fn:")) {
        const std::size_t close = line.find(']');
        if (close != std::string_view::npos) {
          std::string text(Trim(line.substr(close + 1)));
          for (++i; i < lines_.size() && !Trim(lines_[i]).empty() && HeadlineLevel(lines_[i]) == 0 &&
                    !lines_[i].starts_with("[fn:");
               ++i) {
            text += '\n';
            text += Trim(lines_[i]);
          }
          footnotes_.emplace_back(std::string(line.substr(4, close - 4)), std::move(text));
          continue;
        }
      }
      std::size_t indent;
      bool ordered;
      std::size_t start;
      if (IsListItem(line, indent, ordered, start)) {
        i = List(out, i, indent);
        continue;
      }
      // A paragraph: up to a blank line or another element.
      std::string text;
      // Whatever ends a paragraph here has its own branch above, so the first line is always taken
      // and `i` advances. A new stop condition without such a branch would make the outer loop
      // spin forever.
      while (i < lines_.size()) {
        const std::string_view l = lines_[i];
        const std::string_view lt = Trim(l);
        if (lt.empty() || HeadlineLevel(l) > 0 || lt.starts_with("#+") || lt.starts_with("|") ||
            IsListItem(l, indent, ordered, start)) {
          break;
        }
        if (!text.empty()) text += '\n';
        text += lt;
        ++i;
      }
      out += "<p>\n" + Inline(text) + "\n</p>\n";
    }
    // Stops at 1, as Run closes the outermost list.
    while (tocLevel > 1) {
      toc += "</ul>\n";
      --tocLevel;
    }
  }

  // Returns the index after the closing line, or the number of lines if the block is never closed;
  // it then takes in all that is left.
  std::size_t Block(std::string& out, std::size_t i) {
    const std::string_view t = Trim(lines_[i]);
    // "#+begin_" has 8 characters, so "#+BEGIN_SRC cpp" leaves "SRC cpp": kind "src", parameters
    // "cpp". The closing line must name the same kind, in either case.
    std::string_view head = t.substr(8);
    const std::size_t sp = head.find_first_of(" \t");
    const std::string kind = Lower(head.substr(0, sp));
    const std::string_view params = sp == std::string_view::npos ? std::string_view() : Trim(head.substr(sp));
    const std::string end = "#+end_" + kind;
    std::size_t j = i + 1;
    while (j < lines_.size() && Lower(Trim(lines_[j])) != end) ++j;
    std::string content;
    for (std::size_t k = i + 1; k < j; ++k) {
      content += lines_[k];
      content += '\n';
    }
    if (kind == "src" || kind == "example" || kind == "export") {
      if (kind == "export") {
        // Export text for html is copied as it stands; for other targets nothing is written.
        if (Lower(params) == "html") out += content;
      } else if (kind == "src") {
        const std::string_view lang = params.substr(0, params.find(' '));
        out += "<pre><code";
        if (!lang.empty()) {
          out += " class=\"language-";
          Escape(out, lang);
          out += '"';
        }
        out += ">";
        Escape(out, content);
        out += "</code></pre>\n";
      } else {
        out += "<pre class=\"example\">\n";
        Escape(out, content);
        out += "</pre>\n";
      }
    } else {
      // Quote, center, verse and the rest hold Org text of their own.
      Renderer inner(read_);
      // The lines are handed over directly and not through Load, since directives were already
      // followed when the outer text was loaded.
      for (std::size_t k = i + 1; k < j; ++k) inner.lines_.push_back(lines_[k]);
      std::string body;
      // Headlines inside a block are rendered but don't enter the contents.
      std::string ignoredToc;
      inner.Blocks(body, ignoredToc);
      // Handed to the outer renderer, because only Run writes footnotes and it isn't called on the
      // inner one.
      for (auto& f : inner.footnotes_) footnotes_.push_back(std::move(f));
      if (kind == "quote") {
        out += "<blockquote>\n" + body + "</blockquote>\n";
      } else {
        out += "<div class=\"" + kind + "-block\">\n" + body + "</div>\n";
      }
    }
    return j < lines_.size() ? j + 1 : j;
  }

  std::size_t Table(std::string& out, std::size_t i) {
    std::vector<std::vector<std::string>> rows;
    std::size_t headerRows = 0;
    for (; i < lines_.size() && Trim(lines_[i]).starts_with("|"); ++i) {
      std::string_view t = Trim(lines_[i]);
      if (t.starts_with("|-")) {
        // The first rule line below at least one row makes the rows above it the header; later
        // rules change nothing.
        if (headerRows == 0 && !rows.empty()) headerRows = rows.size();
        continue;
      }
      t.remove_prefix(1);
      // The last pipe is dropped so that "|a|b|" gives two cells and not an empty third.
      if (t.ends_with('|')) t.remove_suffix(1);
      std::vector<std::string> cells;
      for (std::size_t p; (p = t.find('|')) != std::string_view::npos; t.remove_prefix(p + 1)) {
        cells.push_back(Inline(Trim(t.substr(0, p))));
      }
      cells.push_back(Inline(Trim(t)));
      rows.push_back(std::move(cells));
    }
    // A rule with no rows after it isn't a header rule, so all rows become body rows.
    if (headerRows == rows.size()) headerRows = 0;
    out += "<table>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r == 0 && headerRows > 0) out += "<thead>\n";
      // With no header rows this is true for the first row, so the body is opened exactly once in
      // either case.
      if (r == headerRows) out += "<tbody>\n";
      out += "<tr>";
      const char* cell = r < headerRows ? "th" : "td";
      for (const auto& c : rows[r]) out += fmt::format("<{0}>{1}</{0}>", cell, c);
      out += "</tr>\n";
      if (r + 1 == headerRows) out += "</thead>\n";
    }
    if (!rows.empty()) out += "</tbody>\n";
    out += "</table>\n";
    return i;
  }

  // The list whose first item is at line i with `indent`; nested lists are
  // items indented further.
  std::size_t List(std::string& out, std::size_t i, std::size_t indent) {
    std::size_t ind;
    bool ordered = false;
    std::size_t start;
    // The caller guarantees that this line is an item at `indent`; the call is made to learn
    // whether it is numbered.
    IsListItem(lines_[i], ind, ordered, start);
    // The first item decides the kind of the whole list. Later items at the same indent stay in it
    // even if their bullet differs.
    const bool listOrdered = ordered;
    out += listOrdered ? "<ol>\n" : "<ul>\n";
    while (i < lines_.size()) {
      if (!IsListItem(lines_[i], ind, ordered, start) || ind != indent) break;
      // Copied because the lookahead below overwrites `start`, `ind` and `ordered`.
      const std::size_t itemStart = start;
      std::string text(Trim(std::string_view(lines_[i]).substr(itemStart)));
      std::string nested;
      ++i;
      while (i < lines_.size()) {
        const std::string_view l = lines_[i];
        if (Trim(l).empty()) {
          // A blank line ends the item unless more of the list follows.
          if (i + 1 < lines_.size() && IsListItem(lines_[i + 1], ind, ordered, start) && ind >= indent) {
            ++i;
            continue;
          }
          break;
        }
        std::size_t lead = 0;
        while (lead < l.size() && l[lead] == ' ') ++lead;
        // A line no deeper than the bullet is either the next item, which the outer loop takes, or
        // the end of the list.
        if (lead <= indent) break;
        if (IsListItem(l, ind, ordered, start)) {
          // An item here is indented further than this list, so the recursion consumes at least
          // that line and returns where the deeper list ends.
          i = List(nested, i, ind);
          continue;
        }
        text += '\n';
        text += Trim(l);
        ++i;
      }
      // Checkboxes and "term :: description" items.
      std::string_view tv = text;
      std::string item;
      if (tv.starts_with("[ ] ") || tv.starts_with("[X] ") || tv.starts_with("[-] ")) {
        item += tv[1] == 'X' ? "<code>[X]</code> " : tv[1] == '-' ? "<code>[-]</code> " : "<code>[&#xa0;]</code> ";
        tv.remove_prefix(4);
      }
      // For "term :: desc" the split is at 4, and skipping the four characters of the separator
      // leaves "desc". Numbered lists keep the text as it is.
      if (const std::size_t dd = tv.find(" :: "); !listOrdered && dd != std::string_view::npos) {
        item += "<strong>" + Inline(tv.substr(0, dd)) + "</strong>: " + Inline(tv.substr(dd + 4));
      } else {
        item += Inline(tv);
      }
      // Nested lists go inside the item, after its text.
      out += "<li>" + item + nested + "</li>\n";
    }
    out += listOrdered ? "</ol>\n" : "</ul>\n";
    return i;
  }

  std::string Inline(std::string_view s) {
    std::string out;
    Inline(out, s);
    return out;
  }

  // Tries each construct at position i; one that fits writes its output, moves i past itself and
  // continues. Otherwise one character is written as plain text. An unclosed construct therefore
  // shows up literally.
  void Inline(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const char c = s[i];
      const char prev = i == 0 ? '\0' : s[i - 1];
      // [[target][description]] and [[target]]
      if (s.substr(i).starts_with("[[")) {
        const std::size_t end = s.find("]]", i + 2);
        if (end != std::string_view::npos) {
          std::string_view inner = s.substr(i + 2, end - i - 2);
          std::string_view target = inner;
          std::string_view desc;
          // In "[[u][d]]" the inner text is "u][d", giving target "u" and description "d".
          if (const std::size_t mid = inner.find("]["); mid != std::string_view::npos) {
            target = inner.substr(0, mid);
            desc = inner.substr(mid + 2);
          }
          Link(out, target, desc);
          i = end + 2;
          continue;
        }
      }
      if (s.substr(i).starts_with("[fn:")) {
        const std::size_t end = s.find(']', i);
        if (end != std::string_view::npos) {
          const std::string_view name = s.substr(i + 4, end - i - 4);
          out += "<sup><a class=\"footref\" href=\"#footnote-";
          Escape(out, name);
          out += "\">";
          Escape(out, name);
          out += "</a></sup>";
          i = end + 1;
          continue;
        }
      }
      std::size_t tsEnd;
      // Must come before the plain case, which would escape the '<'. tsEnd is read only after
      // IsTimestamp has set it.
      if ((c == '<' || c == '[') && IsTimestamp(s, i, tsEnd)) {
        out += "<span class=\"timestamp\">";
        Escape(out, s.substr(i, tsEnd - i));
        out += "</span>";
        i = tsEnd;
        continue;
      }
      if (PreOK(prev) && (s.substr(i).starts_with("http://") || s.substr(i).starts_with("https://"))) {
        std::size_t end = i;
        while (end < s.size() && !IsSpace(s[end]) && s[end] != '<' && s[end] != '>' && s[end] != ']') ++end;
        while (end > i && (s[end - 1] == '.' || s[end - 1] == ',' || s[end - 1] == ')' || s[end - 1] == ';')) --end;
        Link(out, s.substr(i, end - i), {});
        i = end;
        continue;
      }
      // The name is the longest run of letters, so "\alphax" is not alpha and stays as written.
      if (c == '\\' && i + 1 < s.size() && std::isalpha(static_cast<unsigned char>(s[i + 1]))) {
        std::size_t end = i + 1;
        while (end < s.size() && std::isalpha(static_cast<unsigned char>(s[end]))) ++end;
        const std::string_view name = s.substr(i + 1, end - i - 1);
        bool found = false;
        for (const Entity& e : kEntities) {
          if (e.name == name) {
            out += e.html;
            found = true;
          }
        }
        if (found) {
          i = end;
          // "{}" ends a name that letters follow, and is dropped: "\alpha{}x" gives "&alpha;x".
          if (s.substr(i).starts_with("{}")) i += 2;
          continue;
        }
      }
      if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\\' && (i + 2 == s.size() || s[i + 2] == '\n')) {
        out += "<br>";
        i += 2;
        continue;
      }
      if (IsMarker(c) && PreOK(prev) && i + 1 < s.size() && !IsSpace(s[i + 1])) {
        std::size_t end = s.find(c, i + 1);
        // Passes over markers that can't close. In "*a *b*" the second star follows a space, so
        // the third one closes and the inner text is "a *b".
        while (end != std::string_view::npos && (IsSpace(s[end - 1]) || !PostOK(end + 1 < s.size() ? s[end + 1] : '\0'))) {
          end = s.find(c, end + 1);
        }
        // An empty pair such as "**" is refused and stays plain.
        if (end != std::string_view::npos && end > i + 1 &&
            s.substr(i + 1, end - i - 1).find("\n\n") == std::string_view::npos) {
          const std::string_view inner = s.substr(i + 1, end - i - 1);
          static constexpr std::string_view kTags[] = {"b", "i", "span style=\"text-decoration: underline;\"", "del",
                                                       "code", "code"};
          // The index must agree with the order of kTags.
          const int k = c == '*' ? 0 : c == '/' ? 1 : c == '_' ? 2 : c == '+' ? 3 : c == '=' ? 4 : 5;
          const std::string_view tag = kTags[k];
          out += "<" + std::string(tag) + ">";
          // The two code markers take their content literally, so "=*x*=" shows the stars.
          if (k >= 4) {
            Escape(out, inner);
          } else {
            Inline(out, inner);
          }
          // The closing tag takes only the name before the first space, so the span's style isn't
          // repeated.
          out += "</" + std::string(tag.substr(0, tag.find(' '))) + ">";
          i = end + 1;
          continue;
        }
      }
      // Bytes of a multi-byte UTF-8 character pass through one at a time, unchanged.
      Escape(out, std::string_view(&s[i], 1));
      ++i;
    }
  }

  void Link(std::string& out, std::string_view target, std::string_view desc) {
    std::string_view href = target;
    if (href.starts_with("file:")) href.remove_prefix(5);
    // An image link without a description is shown as the image itself. The endings are matched
    // with case, so ".PNG" gives an ordinary link.
    const bool image = desc.empty() && (href.ends_with(".png") || href.ends_with(".jpg") || href.ends_with(".jpeg") ||
                                        href.ends_with(".gif") || href.ends_with(".svg"));
    if (image) {
      out += "<img src=\"";
      Escape(out, href);
      out += "\" alt=\"\">";
      return;
    }
    out += "<a href=\"";
    Escape(out, href);
    out += "\">";
    if (desc.empty()) {
      // Written without inline parsing, so slashes and underscores in an address aren't taken for
      // emphasis. It shows the target as given, "file:" included.
      Escape(out, target);
    } else {
      Inline(out, desc);
    }
    out += "</a>";
  }

  // Held by reference, so the hook must outlive the renderer. Render meets this by using a
  // temporary within its own call.
  const ReadFileFunc& read_;
  // Owned copies, because the content of an included file is gone once its Load returns.
  std::vector<std::string> lines_;
  std::string title_;
  // Name and unrendered text of each definition; Run renders the text.
  std::vector<std::pair<std::string, std::string>> footnotes_;
};

}  // namespace

Result<Document> Render(std::string_view src, const ReadFileFunc& read_file) {
  return Renderer(read_file).Run(src);
}

}  // namespace vesko::platform::org
