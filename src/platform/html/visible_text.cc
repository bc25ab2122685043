/*
 * Turns a node tree into the text a reader would see. VisibleText walks the subtree of `top` in
 * document order, calling Open on the way in and Close on the way out, and Open decides whether
 * the children are visited at all. The writer holds line breaks around blocks and collapsed white
 * space as pending until content follows, which merges neighbouring ones. Finish trims both ends
 * of the result.
 */
#include "platform/html/visible_text.h"

#include <algorithm>
#include <string_view>

#include "platform/html/internal.h"

namespace vesko::platform::html {

namespace {

// Elements whose content a reader never sees.
bool VisibleTextSkipped(const Node* n) {
  if (n->ns() == Namespace::kSVG) return n->tag() == "svg";
  if (n->ns() != Namespace::kHTML) return false;
  static constexpr std::string_view kSkipped[] = {"head",   "script", "style", "noscript", "template", "iframe",
                                                  "frame",  "object", "embed", "canvas",   "select",   "title"};
  if (std::find(std::begin(kSkipped), std::end(kSkipped), n->tag()) != std::end(kSkipped)) return true;
  // The attribute's presence is enough, whatever its value; aria-hidden has to be "true".
  if (n->HasAttr("hidden")) return true;
  const auto aria = n->Attr("aria-hidden");
  return aria.has_value() && internal::EqualsIgnoreCase(*aria, "true");
}

// The line breaks around an element: 2 for a blank line, 1 for a line
// break, 0 for inline content.
int VisibleTextBreaks(const Node* n) {
  if (n->ns() != Namespace::kHTML) return 0;
  static constexpr std::string_view kParagraphs[] = {"p", "dl", "blockquote"};
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "aside",  "caption", "center",  "dd",     "details", "dialog",  "dir",
      "div",     "dt",      "fieldset", "figcaption", "figure", "footer", "form", "h1",      "h2",
      "h3",      "h4",      "h5",     "h6",      "header",  "hgroup", "hr",      "legend",  "li",
      "listing", "main",    "menu",   "nav",     "ol",      "plaintext", "pre",  "section", "summary",
      "table",   "tbody",   "tfoot",  "thead",   "tr",      "ul",     "xmp"};
  const std::string_view tag = n->tag();
  if (std::find(std::begin(kParagraphs), std::end(kParagraphs), tag) != std::end(kParagraphs)) return 2;
  if (std::find(std::begin(kBlocks), std::end(kBlocks), tag) != std::end(kBlocks)) return 1;
  return 0;
}

bool VisibleTextPreformatted(const Node* n) {
  return n->Is("pre") || n->Is("listing") || n->Is("xmp") || n->Is("plaintext") || n->Is("textarea");
}

// Close must be called for just those nodes for which Open returned true, or pre_ gets out of
// balance and later text is wrongly kept as preformatted or collapsed.
class VisibleTextWriter {
 public:
  // Returns whether the walk goes into the node's children.
  bool Open(const Node* n) {
    if (n->IsText()) {
      Text(n->data());
      return false;
    }
    if (n->kind() == NodeKind::kDocument) return true;
    if (!n->IsElement() || VisibleTextSkipped(n)) return false;
    if (n->Is("br")) {
      Breaks();
      out_.push_back('\n');
      space_ = false;
      return false;
    }
    // Puts a blank between cells, so two of them read "A B". In the first cell of a row the row's
    // own line break cancels it.
    if (n->Is("td") || n->Is("th")) space_ = true;
    Want(VisibleTextBreaks(n));
    if (VisibleTextPreformatted(n)) ++pre_;
    return true;
  }

  void Close(const Node* n) {
    if (!n->IsElement()) return;
    Want(VisibleTextBreaks(n));
    if (VisibleTextPreformatted(n)) --pre_;
  }

  std::string Finish() {
    std::size_t end = out_.size();
    while (end > 0 && internal::IsHTMLSpace(out_[end - 1])) --end;
    std::size_t start = 0;
    while (start < end && internal::IsHTMLSpace(out_[start])) ++start;
    out_.resize(end);
    out_.erase(0, start);
    return std::move(out_);
  }

 private:
  // Neighbouring requests don't add up: the end of a p (2) and the start of a div (1) together
  // give 2.
  void Want(int breaks) { breaks_ = std::max(breaks_, breaks); }

  // Writes the pending line breaks (none at the very start).
  void Breaks() {
    if (out_.empty()) {
      breaks_ = 0;
      return;
    }
    if (breaks_ == 0) return;
    int have = 0;
    // Line ends already written count. When a p starts after "A<br>", one is there and 2 are
    // wanted, so one more is added.
    for (std::size_t i = out_.size(); i > 0 && have < breaks_ && out_[i - 1] == '\n'; --i) ++have;
    for (; have < breaks_; ++have) out_.push_back('\n');
    breaks_ = 0;
    space_ = false;
  }

  // Before content: the pending breaks, else the pending blank.
  void Lead() {
    // Has to come first: writing breaks clears space_, so that a new line doesn't begin with a
    // blank.
    Breaks();
    if (space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
    space_ = false;
  }

  void Text(std::string_view s) {
    if (s.empty()) return;
    if (pre_ > 0) {
      Lead();
      out_.append(s);
      return;
    }
    std::size_t i = 0;
    while (i < s.size()) {
      if (internal::IsHTMLSpace(s[i])) {
        // The flag outlives the call, so white space at the end of one text node still separates
        // it from the next.
        space_ = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && !internal::IsHTMLSpace(s[j])) ++j;
      Lead();
      out_.append(s.substr(i, j - i));
      i = j;
    }
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
  int pre_ = 0;
};

}  // namespace

std::string VisibleText(const Node* top) {
  VisibleTextWriter w;
  if (top == nullptr) return {};
  const Node* n = top;
  while (true) {
    const bool opened = w.Open(n);
    if (opened && n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    if (opened) w.Close(n);
    // Up to the next sibling, closing the elements left behind.
    while (true) {
      // Tested before the siblings, so that the walk doesn't leave the subtree of `top`.
      if (n == top) return w.Finish();
      if (n->next_sibling() != nullptr) {
        n = n->next_sibling();
        break;
      }
      n = n->parent();
      // The walk went below this node because Open returned true for it, so this Close has its
      // matching Open.
      w.Close(n);
    }
  }
}

}  // namespace vesko::platform::html
