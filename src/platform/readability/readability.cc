/*
 * Parses a web page, gathers its metadata and cuts the tree down to the node that holds the
 * article, which can then be rendered as text or HTML. FromHTML drives the steps in a fixed order:
 * metadata is read while scripts and meta tags are still present, then junk and boilerplate are
 * detached, blocks of text score their ancestors, and the best ancestor moves with fitting
 * siblings into a new container that is cleaned once more. Scores and StatsCache are shared by the
 * later steps and keyed by node address. TextWriter turns the result, or a node handed to
 * InnerText, into lines.
 */
#include "platform/readability/readability.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include "platform/html/dom.h"
#include "platform/html/selector.h"

namespace vesko::platform::readability {

namespace {

using html::Node;

// Shorter articles are not worth keeping over the whole page text.
constexpr std::size_t kMinArticleChars = 140;
// Blocks of text shorter than this are not scored.
constexpr std::size_t kMinBlockChars = 25;
// How many ancestors of a block share its score.
constexpr int kAncestorLevels = 5;

// Compares with ASCII characters only, so the result does not depend on the locale and no byte of
// a multi-byte UTF-8 character counts as white space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Visits the subtree of `root` in document order without recursion (pages
// nest as deep as the parser allows). `enter` returns whether to visit the
// node's children; `leave` follows every entered node after its children.
// Neither may detach nodes: collect them and detach after the walk.
template <class N, class Enter, class Leave>
void Walk(N* root, Enter&& enter, Leave&& leave) {
  N* n = root;
  for (;;) {
    // leave also runs for a node whose enter returned false, so callbacks that keep a count or a
    // stack must handle that node in both.
    if (enter(n) && n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    for (;;) {
      leave(n);
      // Tested before the siblings, otherwise the walk would run on into nodes beside or above
      // root.
      if (n == root) return;
      if (n->next_sibling() != nullptr) {
        n = n->next_sibling();
        break;
      }
      n = n->parent();
    }
  }
}

bool IsCodeContainer(const html::Node* n) { return n->Is("pre") || n->Is("code") || n->Is("table"); }

// White space collapsed to single spaces, trimmed; the no-break space
// counts as white space.
std::string Collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool nbsp = c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0';
    if (IsSpace(c) || nbsp) {
      if (nbsp) ++i;
      // The space is only noted here and written before the next visible byte, so leading and
      // trailing runs vanish: "  a   b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool ContainsAny(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (hay.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Class and id words that mark boilerplate, and those that vouch for
// content even when a boilerplate word also appears.
bool Unlikely(std::string_view s) {
  return ContainsAny(s, {"-ad-", "banner", "breadcrumb", "combx", "comment", "community", "cookie", "disqus",
                         "extra", "footer", "gdpr", "header", "legends", "menu", "navbar", "navheader", "navfooter",
                         "nav-", "-nav", "related", "remark", "replies", "rss", "share", "shoutbox", "sidebar",
                         "skyscraper", "social", "sponsor", "supplemental", "pagination", "pager", "popup",
                         "newsletter", "subscribe", "signup", "agegate"});
}
// Whole class or id words that mark navigation.
bool NavigationWord(std::string_view s) {
  // Words end at white space or an underscore, not at a hyphen. Matching whole words matters for
  // short names: a substring test for "toc" would also hit "stock".
  std::size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && (IsSpace(s[p]) || s[p] == '_')) ++p;
    std::size_t e = p;
    while (e < s.size() && !IsSpace(s[e]) && s[e] != '_') ++e;
    const std::string_view w = s.substr(p, e - p);
    if (w == "nav" || w == "navigation" || w == "toc" || w == "menu" || w == "breadcrumbs") return true;
    p = e;
  }
  return false;
}
bool MaybeContent(std::string_view s) {
  return ContainsAny(s, {"article", "body", "column", "content", "main", "shadow"});
}
bool Positive(std::string_view s) {
  return ContainsAny(s, {"article", "body", "content", "entry", "hentry", "h-entry", "main", "page", "post", "text",
                         "blog", "story", "chapter", "section"});
}
bool Negative(std::string_view s) {
  return ContainsAny(s, {"-ad-", "hidden", "banner", "combx", "comment", "com-", "contact", "foot", "footnote",
                         "gdpr", "masthead", "media", "meta", "outbrain", "promo", "related", "scroll", "share",
                         "shoutbox", "sidebar", "skyscraper", "sponsor", "shopping", "tags", "widget", "nav"});
}

// Each attribute can add 25, take 25 or do both, so the result lies between -50 and 50. The class
// "post-comment" matches both lists and ends at 0; the class "sidebar" with the id "footer" gives
// -50.
int ClassWeight(const Node* n) {
  int w = 0;
  for (std::string_view attr : {"class", "id"}) {
    const std::string v = Lower(n->AttrOr(attr));
    if (v.empty()) continue;
    if (Negative(v)) w -= 25;
    if (Positive(v)) w += 25;
  }
  return w;
}

bool IsBlockTag(std::string_view t) {
  // The array size has to match the list: with fewer names the rest would be empty strings, and an
  // empty tag would pass as a block.
  static constexpr std::array<std::string_view, 31> kBlocks = {
      "address", "article", "aside", "blockquote", "dd", "div", "dl", "dt", "figcaption", "figure", "footer",
      "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol", "p", "pre",
      "section", "table", "tr", "ul", "td"};
  return std::find(kBlocks.begin(), kBlocks.end(), t) != kBlocks.end();
}

bool HasBlockChild(const Node* n) {
  for (Node* c : n->children()) {
    if (c->IsElement() && IsBlockTag(c->tag())) return true;
  }
  return false;
}

// Counts without overlap. what must not be empty, because the search would then never move
// forward.
std::size_t CountChar(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// Text length, link text and element counts of every subtree, computed in
// one pass and kept up to date as subtrees are removed, so that the scoring
// does not walk the same subtrees again for every ancestor.
struct NodeStats {
  double text = 0;  // characters, white-space runs counted once
  double link = 0;  // of them inside links (same-page links weigh less)
  double commas = 0;
  double p = 0, img = 0, li = 0, input = 0, code = 0;  // descendants

  NodeStats& operator+=(const NodeStats& o) {
    text += o.text, link += o.link, commas += o.commas;
    p += o.p, img += o.img, li += o.li, input += o.input, code += o.code;
    return *this;
  }
  NodeStats& operator-=(const NodeStats& o) {
    text -= o.text, link -= o.link, commas -= o.commas;
    p -= o.p, img -= o.img, li -= o.li, input -= o.input, code -= o.code;
    return *this;
  }
};

// Figures are computed on first request and then kept. An entry covers what lies below a node,
// without the node's own tag; Self adds that when the figures go to the parent. While the figures
// are still needed, nodes must be removed through Detach, or those of the ancestors go stale.
class StatsCache {
 public:
  const NodeStats& Of(const Node* n) {
    auto it = map_.find(n);
    if (it == map_.end()) {
      // A node first asked for on its own may sit inside a link, so the weight of the nearest
      // enclosing link is looked up for its text.
      Compute(n, LinkWeightAbove(n));
      it = map_.find(n);
    }
    return it->second;
  }
  // The share of the node's text that sits inside links.
  double LinkDensity(const Node* n) {
    const NodeStats& s = Of(n);
    // A node without text has density 0, which also avoids a division by zero. 100 characters with
    // 50 of them in a same-page link give 50 * 0.3 / 100 = 0.15.
    return s.text <= 0 ? 0 : s.link / s.text;
  }
  // Detaches `n`, taking its share out of its ancestors' figures.
  void Detach(Node* n) {
    NodeStats gone = Of(n);
    gone += Self(n);
    // Has to run before n->Detach() cuts the parent link. Ancestors without an entry are skipped;
    // theirs is computed from the smaller tree if it is asked for later.
    for (Node* a = n->parent(); a != nullptr; a = a->parent()) {
      auto it = map_.find(a);
      if (it != map_.end()) it->second -= gone;
    }
    n->Detach();
  }

 private:
  static double LinkWeight(const Node* a) { return a->AttrOr("href").starts_with("#") ? 0.3 : 1.0; }
  static double LinkWeightAbove(const Node* n) {
    for (const Node* a = n->parent_element(); a != nullptr; a = a->parent_element()) {
      if (a->Is("a")) return LinkWeight(a);
    }
    return 0;
  }
  // What an element adds to its ancestors' counts by itself.
  static NodeStats Self(const Node* n) {
    NodeStats s;
    if (!n->IsElement()) return s;
    s.p = n->Is("p");
    s.img = n->Is("img");
    s.li = n->Is("li");
    s.input = n->Is("input");
    s.code = n->Is("pre") || n->Is("code");
    return s;
  }
  // The figures of `root` as its parent counts them; every element below
  // gets its own entry.
  NodeStats Compute(const Node* root, double link_weight) {
    struct Frame {
      NodeStats acc;
      double weight;
    };
    std::vector<Frame> stack;
    NodeStats result;
    auto sink = [&]() -> NodeStats& { return stack.empty() ? result : stack.back().acc; };
    auto weight = [&] { return stack.empty() ? link_weight : stack.back().weight; };
    Walk(
        root,
        [&](const Node* n) {
          if (n->IsText()) {
            NodeStats t = TextStats(n->data());
            t.link = t.text * weight();
            sink() += t;
            return false;
          }
          // A link sets the weight for its text, and its descendants inherit it. Outside links the
          // weight is 0, so that text adds nothing to link.
          stack.push_back({{}, n->Is("a") ? LinkWeight(n) : weight()});
          return true;
        },
        [&](const Node* n) {
          if (n->IsText()) return;
          NodeStats acc = stack.back().acc;
          stack.pop_back();
          // Stored before Self is added: the entry excludes the node's own tag, while the parent
          // receives it included.
          map_[n] = acc;
          acc += Self(n);
          sink() += acc;
        });
    return result;
  }

  // Works on bytes, so a character of three UTF-8 bytes adds 3. A run of white space adds 1, also
  // at either end: " a,  b " gives 6 with one comma.
  static NodeStats TextStats(std::string_view d) {
    NodeStats s;
    bool space = false;
    for (char c : d) {
      if (IsSpace(c)) {
        space = true;
        continue;
      }
      if (space) s.text += 1;
      space = false;
      s.text += 1;
      if (c == ',') s.commas += 1;
    }
    if (space) s.text += 1;
    return s;
  }

  // Rehashing an unordered_map leaves references to its elements valid, which callers rely on when
  // they hold one result of Of while asking for another.
  std::unordered_map<const Node*, NodeStats> map_;
};

void RemoveAll(Node* root, const html::Selector& sel) {
  for (Node* n : root->FindAll(sel)) n->Detach();
}

void RemoveComments(Node* root) {
  std::vector<Node*> comments;
  Walk(
      root,
      [&](Node* n) {
        if (n->kind() == html::NodeKind::kComment) comments.push_back(n);
        return n->IsElement() || n->kind() == html::NodeKind::kDocument;
      },
      [](Node*) {});
  for (Node* c : comments) c->Detach();
}

bool Hidden(const Node* n) {
  if (n->HasAttr("hidden")) return true;
  std::string style = Lower(n->AttrOr("style"));
  style.erase(std::remove_if(style.begin(), style.end(), IsSpace), style.end());
  return style.find("display:none") != std::string::npos || style.find("visibility:hidden") != std::string::npos;
}

bool Unwanted(const Node* c, bool inside_code) {
  const std::string_view tag = c->tag();
  // Hidden elements, landmark tags and roles are dropped even inside code and tables; only the
  // class and id words below are exempt there.
  if (Hidden(c) || tag == "nav" || tag == "aside" || tag == "footer" || tag == "header") return true;
  const std::string role = Lower(c->AttrOr("role"));
  if (role == "navigation" || role == "menu" || role == "menubar" || role == "complementary" || role == "dialog" ||
      role == "alertdialog" || role == "banner" || role == "contentinfo") {
    return true;
  }
  if (tag == "body" || tag == "a" || tag == "article" || tag == "main" || inside_code) return false;
  // The space keeps a word from forming across the end of the class and the start of the id.
  // "comment-body" hits the boilerplate list through "comment" but stays, because "body" vouches
  // for it.
  const std::string match = Lower(c->AttrOr("class")) + " " + Lower(c->AttrOr("id"));
  return (Unlikely(match) || NavigationWord(match)) && !MaybeContent(match);
}

// Drops boilerplate before scoring: hidden elements, navigation landmarks
// and elements whose class or id reads as boilerplate (not inside code or
// tables, where such names describe the content).
void RemoveUnlikely(Node* root) {
  std::vector<Node*> drop;
  int code_depth = 0;
  Walk(
      root,
      [&](Node* n) {
        if (!n->IsElement()) return false;
        // The root is exempt, so a class on the body element cannot empty the page.
        if (n != root && Unwanted(n, code_depth > 0)) {
          drop.push_back(n);
          return false;
        }
        if (IsCodeContainer(n)) ++code_depth;
        return true;
      },
      [&](Node* n) {
        // A dropped container never raised code_depth. Its leave call follows its enter at once,
        // so it is then still the last entry of drop and is left out here too.
        if (n->IsElement() && IsCodeContainer(n) && (drop.empty() || drop.back() != n)) --code_depth;
      });
  for (Node* n : drop) n->Detach();
}

struct Scores {
  std::unordered_map<const Node*, double> score;

  double& Init(const Node* n) {
    // try_emplace reports whether the node is new, so the starting value is given once and later
    // calls just return the running score. A div with the class "article-body" starts at 5 + 25 =
    // 30, a ul with the id "related" at -3 - 25 = -28.
    auto [it, fresh] = score.try_emplace(n, 0.0);
    if (fresh) {
      const std::string_view t = n->tag();
      double s = 0;
      if (t == "div" || t == "article" || t == "section" || t == "main") {
        s = 5;
      } else if (t == "pre" || t == "td" || t == "blockquote") {
        s = 3;
      } else if (t == "address" || t == "ol" || t == "ul" || t == "dl" || t == "dd" || t == "dt" || t == "li" ||
                 t == "form") {
        s = -3;
      } else if (t == "h1" || t == "h2" || t == "h3" || t == "h4" || t == "h5" || t == "h6" || t == "th") {
        s = -5;
      }
      it->second = s + ClassWeight(n);
    }
    return it->second;
  }
  const double* Find(const Node* n) const {
    auto it = score.find(n);
    return it == score.end() ? nullptr : &it->second;
  }
};

// Scores every block of text into its ancestors and returns the best one,
// or null.
Node* TopCandidate(Node* body, Scores& scores, StatsCache& stats) {
  static const auto kBlocks = html::Selector::Parse("p, pre, td, blockquote, dd, div, section").value();
  (void)stats.Of(body);  // one pass over the whole body
  for (Node* b : body->FindAll(kBlocks)) {
    // Such a box is left to the blocks inside it; scoring it too would count the same text twice.
    if ((b->Is("div") || b->Is("section") || b->Is("td") || b->Is("dd")) && HasBlockChild(b)) continue;
    const NodeStats& bs = stats.Of(b);
    if (bs.text < kMinBlockChars) continue;
    // A block of 250 characters with 4 commas scores 1 + 4 + 2.5 = 7.5, before wide commas. The
    // length part stops at 3, so beyond 300 characters only commas add more.
    double s = 1 + bs.commas;
    if (bs.text > 200) {
      // Wide commas of CJK text count as commas too.
      s += static_cast<double>(CountChar(b->TextContent(), "\xEF\xBC\x8C"));
    }
    s += std::min(bs.text / 100.0, 3.0);
    int level = 0;
    for (Node* a = b->parent_element(); a != nullptr && level < kAncestorLevels; a = a->parent_element(), ++level) {
      if (a->Is("html")) break;
      // The divisors by level are 1, 2, 6, 9 and 12, so 7.5 points give the parent 7.5, the
      // grandparent 3.75 and the next ancestor 1.25.
      const double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
      scores.Init(a) += s / divider;
    }
  }
  Node* top = nullptr;
  double best = 0;
  // s is a reference: the score lowered by link density is what Gather and CleanConditionally read
  // afterwards. The scaling must happen once per node, after all blocks have been added.
  for (auto& [node, s] : scores.score) {
    s *= 1 - stats.LinkDensity(node);
    if (top == nullptr || s > best) {
      top = const_cast<Node*>(node);
      best = s;
    }
  }
  if (top == nullptr || best <= 0) return nullptr;
  return top;
}

bool LooksLikeSentence(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.find(". ") != std::string_view::npos);
}

// The top candidate with those of its siblings that look like they belong
// to the same article, moved into a new container.
Node* Gather(html::Document& doc, Node* top, const Scores& scores, StatsCache& stats) {
  Node* container = doc.CreateElement("div").value();
  Node* parent = top->parent();
  if (parent == nullptr) {
    container->AppendChild(top).value();
    return container;
  }
  const double top_score = scores.Find(top) ? *scores.Find(top) : 0;
  // With a top score of 80 both the threshold and the bonus for sharing the top's class are 16, so
  // a scored sibling of that class passes unless its score is negative. With 30 the floor of 10
  // applies, the bonus is 6 and such a sibling needs 4.
  const double threshold = std::max(10.0, top_score * 0.2);
  const std::string_view top_class = top->AttrOr("class");
  std::vector<Node*> keep;
  for (Node* s : parent->children()) {
    if (!s->IsElement()) continue;
    if (s == top) {
      keep.push_back(s);
      continue;
    }
    double bonus = 0;
    if (!top_class.empty() && s->AttrOr("class") == top_class) bonus = top_score * 0.2;
    const double* sc = scores.Find(s);
    if (sc != nullptr && *sc + bonus >= threshold) {
      keep.push_back(s);
    } else if (s->Is("p")) {
      const std::string text = s->CollapsedText();
      const double ld = stats.LinkDensity(s);
      // Paragraphs without enough score have a second way in: more than 80 bytes with under a
      // quarter of link text, or a short text without links that reads as a sentence.
      if ((text.size() > 80 && ld < 0.25) || (!text.empty() && text.size() <= 80 && ld == 0 && LooksLikeSentence(text))) {
        keep.push_back(s);
      }
    }
  }
  // Moved only after the loop, since taking children out of parent would disturb the list being
  // walked. keep is in document order, so the article is too.
  for (Node* n : keep) container->AppendChild(n).value();
  return container;
}

bool IsDataTable(const Node* t) {
  static const auto kData = html::Selector::Parse("th, caption, thead").value();
  return t->Find(kData) != nullptr;
}

// Removes the lists, tables and boxes of the article that read as
// navigation or clutter: mostly links, or images without text.
void CleanConditionally(Node* container, const Scores& scores, StatsCache& stats) {
  static const auto kBoxes = html::Selector::Parse("div, section, ul, ol, table, form, fieldset").value();
  // The boxes in document order, leaving out those inside code and tables.
  std::vector<Node*> boxes;
  int code_depth = 0;
  Walk(
      container,
      [&](Node* n) {
        if (!n->IsElement()) return false;
        if (n != container && code_depth == 0 && n->Matches(kBoxes)) boxes.push_back(n);
        if (IsCodeContainer(n)) ++code_depth;
        return true;
      },
      [&](Node* n) {
        if (n->IsElement() && IsCodeContainer(n)) --code_depth;
      });
  // Backwards in document order, inner boxes come before the boxes around them. Detach lowers the
  // outer figures, so an outer box is judged by what is left of it.
  for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
    Node* n = *it;
    if (n->parent() == nullptr) continue;
    const NodeStats& ns = stats.Of(n);
    if (ns.code > 0) continue;
    if (n->Is("table") && IsDataTable(n)) continue;
    const int weight = ClassWeight(n);
    const double* sc = scores.Find(n);
    // A box without a score of its own is judged by its class and id alone.
    if (weight + (sc ? *sc : 0) < 0) {
      stats.Detach(n);
      continue;
    }
    if (ns.commas >= 10) continue;
    const double p = ns.p;
    const double img = ns.img;
    // List items count only beyond the first 100: 130 items leave 30, which drops a box that is no
    // list and has fewer than 30 paragraphs.
    const double li = ns.li - 100;
    const double input = ns.input;
    const double ld = stats.LinkDensity(n);
    const bool list = n->Is("ul") || n->Is("ol");
    // Three images with one paragraph give 1 / 3, below 0.5, and drop the box. At a link density
    // of 0.3 a plain box with weight 0 goes, while a list passes that test, as lists are allowed
    // up to 0.5; a weight of 25 or more raises the limit to 0.5 for other boxes too.
    const bool drop = (img > 1 && p / img < 0.5) || (!list && li > p) || (input > p / 3) ||
                      (ns.text < kMinBlockChars && (img == 0 || img > 2) && !list) ||
                      (weight < 25 && ld > 0.2 && !(list && ld < 0.5)) || (weight >= 25 && ld > 0.5);
    if (drop) stats.Detach(n);
  }
}

void RemoveEmptyParagraphs(Node* container) {
  static const auto kP = html::Selector::Parse("p").value();
  static const auto kMedia = html::Selector::Parse("img, embed, object, iframe, video, picture").value();
  for (Node* p : container->FindAll(kP)) {
    if (Trim(p->TextContent()).empty() && p->Find(kMedia) == nullptr) p->Detach();
  }
}

std::optional<boost::urls::url> ParseBase(std::string_view page_url) {
  if (page_url.empty()) return std::nullopt;
  // parse_uri wants a scheme, so a relative page_url gives no base and links are left as they are.
  // The result is copied into an owning url, as the parsed view points into page_url.
  auto u = boost::urls::parse_uri(page_url);
  if (!u) return std::nullopt;
  return boost::urls::url(*u);
}

std::string Resolve(const std::optional<boost::urls::url>& base, std::string_view ref) {
  ref = Trim(ref);
  // Fragments stay as they are, so that links within the article keep pointing into it.
  if (!base || ref.empty() || ref.starts_with("#") || ref.starts_with("data:")) return std::string(ref);
  auto r = boost::urls::parse_uri_reference(ref);
  // A reference that cannot be parsed is returned trimmed but otherwise unchanged, like an
  // absolute one. Against a base path of /a/b.html, c.png becomes /a/c.png.
  if (!r || r->has_scheme()) return std::string(ref);
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *r, out)) return std::string(ref);
  return std::string(out.buffer());
}

void ResolveLinks(Node* container, const std::optional<boost::urls::url>& base) {
  if (!base) return;
  static const auto kLinks = html::Selector::Parse("[href], [src]").value();
  for (Node* n : container->FindAll(kLinks)) {
    for (std::string_view attr : {"href", "src"}) {
      if (auto v = n->Attr(attr)) {
        const std::string resolved = Resolve(base, *v);
        if (resolved != *v) (void)n->SetAttr(attr, resolved);
      }
    }
  }
}

// Metadata of the page: meta tags by lower-case name or property (the first
// occurrence wins) and the article object of the page's JSON-LD.
struct Meta {
  std::map<std::string, std::string, std::less<>> tags;
  std::string ld_title, ld_author, ld_description, ld_published, ld_modified, ld_site, ld_image;

  // The order of keys is the order of preference. A tag that is present but blank is passed over,
  // so a later key can still supply the value.
  std::string First(std::initializer_list<std::string_view> keys) const {
    for (std::string_view k : keys) {
      auto it = tags.find(k);
      if (it != tags.end() && !Trim(it->second).empty()) return Collapse(it->second);
    }
    return "";
  }
};

std::string JSONText(const nlohmann::json& v) {
  if (v.is_string()) return Collapse(v.get<std::string>());
  return "";
}

// Takes a plain string, an object with a name or a list of either; a list gives its names joined
// by commas, with empty ones left out.
std::string JSONName(const nlohmann::json& v) {
  if (v.is_string()) return Collapse(v.get<std::string>());
  if (v.is_object() && v.contains("name")) return JSONText(v["name"]);
  if (v.is_array()) {
    std::string out;
    for (const auto& e : v) {
      const std::string n = JSONName(e);
      if (n.empty()) continue;
      if (!out.empty()) out += ", ";
      out += n;
    }
    return out;
  }
  return "";
}

std::string JSONImage(const nlohmann::json& v) {
  if (v.is_string()) return std::string(Trim(v.get_ref<const std::string&>()));
  if (v.is_object() && v.contains("url")) return JSONImage(v["url"]);
  if (v.is_array() && !v.empty()) return JSONImage(v[0]);
  return "";
}

bool IsArticleType(const nlohmann::json& type) {
  auto one = [](const nlohmann::json& t) {
    if (!t.is_string()) return false;
    const std::string& s = t.get_ref<const std::string&>();
    return s.find("Article") != std::string::npos || s.find("Posting") != std::string::npos ||
           s == "Report" || s == "Review";
  };
  if (type.is_array()) return std::any_of(type.begin(), type.end(), one);
  return one(type);
}

const nlohmann::json* FindArticleObject(const nlohmann::json& v, int depth = 0) {
  // Bounds the recursion: the starting value is depth 0, and anything nested more than four steps
  // down is ignored.
  if (depth > 4) return nullptr;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (const auto* f = FindArticleObject(e, depth + 1)) return f;
    }
    return nullptr;
  }
  if (!v.is_object()) return nullptr;
  // The [] of a const json requires the key to exist, so contains has to come first.
  if (v.contains("@type") && IsArticleType(v["@type"])) return &v;
  if (v.contains("@graph")) return FindArticleObject(v["@graph"], depth + 1);
  return nullptr;
}

void ReadJSONLD(const html::Document& doc, Meta& meta) {
  static const auto kScripts = html::Selector::Parse("script[type]").value();
  for (const Node* s : doc.FindAll(kScripts)) {
    if (Lower(Trim(s->AttrOr("type"))) != "application/ld+json") continue;
    std::string text = s->TextContent();
    // Some pages wrap the data in a CDATA section or a comment.
    std::string_view t = Trim(text);
    for (std::string_view pre : {"<![CDATA[", "<!--"}) {
      if (t.starts_with(pre)) t.remove_prefix(pre.size());
    }
    for (std::string_view post : {"]]>", "-->"}) {
      if (t.ends_with(post)) t.remove_suffix(post.size());
    }
    // With exceptions off, malformed JSON yields a discarded value, and the search goes on with
    // the next script.
    const nlohmann::json j = nlohmann::json::parse(t, nullptr, false);
    if (j.is_discarded()) continue;
    const nlohmann::json* a = FindArticleObject(j);
    if (a == nullptr) continue;
    if (a->contains("headline")) meta.ld_title = JSONText((*a)["headline"]);
    if (meta.ld_title.empty() && a->contains("name")) meta.ld_title = JSONText((*a)["name"]);
    if (a->contains("author")) meta.ld_author = JSONName((*a)["author"]);
    if (a->contains("description")) meta.ld_description = JSONText((*a)["description"]);
    if (a->contains("datePublished")) meta.ld_published = JSONText((*a)["datePublished"]);
    if (a->contains("dateModified")) meta.ld_modified = JSONText((*a)["dateModified"]);
    if (a->contains("publisher")) meta.ld_site = JSONName((*a)["publisher"]);
    if (a->contains("image")) meta.ld_image = JSONImage((*a)["image"]);
    // The first script with an article object settles the values; later ones are not merged in.
    return;
  }
}

Meta ReadMeta(const html::Document& doc) {
  Meta meta;
  static const auto kMeta = html::Selector::Parse("meta[content]").value();
  for (const Node* m : doc.FindAll(kMeta)) {
    const std::string_view content = m->AttrOr("content");
    for (std::string_view attr : {"property", "name", "itemprop"}) {
      const std::string_view names = m->AttrOr(attr);
      // A property attribute may list several names.
      std::size_t p = 0;
      while (p < names.size()) {
        while (p < names.size() && IsSpace(names[p])) ++p;
        std::size_t e = p;
        while (e < names.size() && !IsSpace(names[e])) ++e;
        // try_emplace keeps the first value for a name. A tag with the property "og:title
        // twitter:title" is stored under both names.
        if (e > p) meta.tags.try_emplace(Lower(names.substr(p, e - p)), std::string(content));
        p = e;
      }
    }
    if (auto eq = m->Attr("http-equiv")) meta.tags.try_emplace("http-equiv:" + Lower(*eq), std::string(content));
  }
  ReadJSONLD(doc, meta);
  return meta;
}

// The parts are views into title, which has to outlive them. There is at least one part, also for
// an empty title, so front() is valid for the caller.
std::vector<std::string_view> SplitTitle(std::string_view title) {
  std::vector<std::string_view> parts;
  static constexpr std::array<std::string_view, 8> kSeparators = {" | ", " - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ",
                                                                  " \\ ", " / ", " \xC2\xBB ", " :: "};
  std::size_t start = 0;
  for (std::size_t i = 0; i < title.size(); ++i) {
    for (std::string_view sep : kSeparators) {
      if (title.substr(i, sep.size()) == sep) {
        parts.push_back(Trim(title.substr(start, i - start)));
        start = i + sep.size();
        // The loop's ++i brings i to start: in "Title - Site" the match at 5 sets start to 8 and i
        // to 7.
        i = start - 1;
        break;
      }
    }
  }
  parts.push_back(Trim(title.substr(start)));
  return parts;
}

std::size_t WordCount(std::string_view s) {
  std::size_t n = 0;
  bool in = false;
  for (char c : s) {
    if (IsSpace(c)) {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

// The page title without the site name that pages add to it, when a
// heading of the page or the length of the parts tells which part is the
// article's.
std::string DocumentTitle(const html::Document& doc) {
  static const auto kTitle = html::Selector::Parse("title").value();
  static const auto kHeadings = html::Selector::Parse("h1, h2").value();
  const Node* t = doc.Find(kTitle);
  const std::string full = t ? t->CollapsedText() : "";
  std::vector<std::string_view> parts = SplitTitle(full);
  std::vector<std::string> headings;
  for (const Node* h : doc.FindAll(kHeadings)) headings.push_back(h->CollapsedText());
  if (full.empty()) return headings.size() == 1 ? headings[0] : "";
  if (parts.size() < 2) return full;
  // A part equal to a heading wins wherever it stands. Failing that, "How to bake bread - Site"
  // gives its first part with 4 words, while "Home - Site" stays whole because one word says too
  // little.
  for (std::string_view p : parts) {
    if (std::find(headings.begin(), headings.end(), p) != headings.end()) return std::string(p);
  }
  std::string_view first = parts.front();
  if (WordCount(first) >= 3) return std::string(first);
  return full;
}

std::string Byline(const html::Document& doc, const Meta& meta) {
  if (!meta.ld_author.empty()) return meta.ld_author;
  std::string author = meta.First({"author", "dc:creator", "dc.creator", "twitter:creator"});
  if (author.empty()) {
    const std::string a = meta.First({"article:author"});
    // This property often holds a profile link instead of a name, which is of no use as a byline.
    if (!a.starts_with("http://") && !a.starts_with("https://")) author = a;
  }
  if (!author.empty()) return author;
  static const auto kByline = html::Selector::Parse("[rel=author], [itemprop~=author], .byline, .author").value();
  for (const Node* n : doc.FindAll(kByline)) {
    const std::string text = n->CollapsedText();
    if (!text.empty() && text.size() < 100) return text;
  }
  return "";
}

Result<ZonedTime> ParseTime(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Fail(ErrNoTime);
  if (auto t = ParseRFC3339(text)) return t;
  // The lengths identify the shape: 10 is a date, 19 a time to the second, 16 one to the minute. A
  // date grows to 20 characters here, so the tests after it no longer apply. In the form of 24 the
  // sign sits at 19, and a colon inserted at 22 turns +0200 into +02:00.
  std::string s(text);
  // A date alone, or a time without zone, is read as UTC.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') s += "T00:00:00Z";
  if (s.size() == 19 && s[10] == 'T') s += 'Z';
  if (s.size() == 16 && s[10] == 'T') s += ":00Z";
  // "+0200" written without its colon.
  if (s.size() == 24 && (s[19] == '+' || s[19] == '-')) s.insert(22, ":");
  auto t = ParseRFC3339(s);
  if (!t) return Fail(Error::WithCause(t.error().text(), ErrNoTime));
  return t;
}

// The article as text: blocks on lines of their own, paragraphs apart.
class TextWriter {
 public:
  void Write(const html::Node* root) {
    Walk(
        root, [&](const html::Node* n) { return Enter(n); }, [&](const html::Node* n) { Leave(n); });
  }

 private:
  static bool Skipped(std::string_view t) {
    return t == "script" || t == "style" || t == "noscript" || t == "template" || t == "button" || t == "svg";
  }
  static bool Paragraph(std::string_view t) {
    return t == "p" || t == "pre" || t == "blockquote" || t == "table" || t == "ul" || t == "ol" || t == "dl" ||
           t == "figure" || (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6');
  }
  static bool Block(std::string_view t) { return Paragraph(t) || IsBlockTag(t) || t == "tr" || t == "th"; }

  bool Enter(const html::Node* n) {
    if (n->kind() == html::NodeKind::kText) {
      pre_ > 0 ? Raw(n->data()) : Collapsed(n->data());
      return false;
    }
    if (n->kind() != html::NodeKind::kElement) return n->kind() == html::NodeKind::kDocument;
    const std::string_view t = n->tag();
    if (Skipped(t)) return false;
    if (t == "br") {
      Break(1);
      return false;
    }
    if (Block(t)) Break(Paragraph(t) ? 2 : 1);
    if (t == "pre") ++pre_;
    return true;
  }
  void Leave(const html::Node* n) {
    if (n->kind() != html::NodeKind::kElement) return;
    const std::string_view t = n->tag();
    // Leave is called for these too although Enter turned them away, so the same test keeps both
    // sides in step.
    if (Skipped(t) || t == "br") return;
    if (t == "pre") --pre_;
    if (Block(t)) Break(Paragraph(t) ? 2 : 1);
    if (t == "td" || t == "th") Pending();
  }

 public:
  std::string Finish() {
    TrimTrailing();
    std::size_t start = 0;
    while (start < out_.size() && out_[start] == '\n') ++start;
    return out_.substr(start);
  }

 private:
  void Pending() { space_ = true; }
  void Raw(std::string_view s) {
    FlushSpace();
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') continue;
      out_ += s[i];
    }
  }
  void Collapsed(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const bool nbsp = c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0';
      if (IsSpace(c) || nbsp) {
        if (nbsp) ++i;
        space_ = true;
        continue;
      }
      FlushSpace();
      out_ += c;
    }
  }
  void FlushSpace() {
    // A pending space is written only between visible text on one line, never at the start of the
    // output or of a line.
    if (space_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
    space_ = false;
  }
  void TrimTrailing() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }
  void Break(int lines) {
    space_ = false;
    TrimTrailing();
    if (out_.empty()) return;
    // Tops up to the wanted number of newlines instead of adding them, so blocks that end together
    // do not pile up blank lines: after a paragraph's two, the enclosing div's one adds nothing.
    int have = 0;
    for (std::size_t i = out_.size(); i > 0 && out_[i - 1] == '\n'; --i) ++have;
    while (have < lines) {
      out_ += '\n';
      ++have;
    }
  }

  std::string out_;
  bool space_ = false;
  // Depth of open pre elements rather than a flag, so leaving an inner one does not end the outer
  // one.
  int pre_ = 0;
};

}  // namespace

Article::Article() = default;
Article::Article(Article&&) noexcept = default;
Article& Article::operator=(Article&&) noexcept = default;
Article::~Article() = default;

Result<ZonedTime> Article::PublishedTime() const { return ParseTime(published_); }
Result<ZonedTime> Article::ModifiedTime() const { return ParseTime(modified_); }

Result<std::string> Article::RenderText() const {
  // An Article without content reports ErrNoArticle rather than empty text, unlike InnerText,
  // which returns an empty string for null.
  if (content_ == nullptr) return Fail(ErrNoArticle);
  TextWriter w;
  w.Write(content_);
  return w.Finish();
}

std::string InnerText(const html::Node* node) {
  if (node == nullptr) return {};
  TextWriter w;
  w.Write(node);
  return w.Finish();
}

Result<std::string> Article::RenderHTML() const {
  if (content_ == nullptr) return Fail(ErrNoArticle);
  return content_->OuterHTML();
}

Result<Article> FromHTML(std::string_view input, std::string_view page_url) {
  VESKO_ASSIGN_OR_RETURN(html::Document parsed, html::Document::Parse(input));
  Article a;
  // The document lives on the heap, so moving the Article does not move it, and content_, which
  // points to a node made by it, stays valid.
  a.doc_ = std::make_unique<html::Document>(std::move(parsed));
  html::Document& doc = *a.doc_;
  const std::optional<boost::urls::url> base = ParseBase(page_url);

  // Must come before RemoveAll, which takes the script and meta elements out of the body.
  // DocumentTitle and Byline below depend on the uncut page in the same way.
  const Meta meta = ReadMeta(doc);
  a.title_ = !meta.ld_title.empty() ? meta.ld_title
                                    : meta.First({"dc:title", "dc.title", "dcterm:title", "og:title", "twitter:title"});
  if (a.title_.empty()) a.title_ = DocumentTitle(doc);
  a.title_ = Collapse(a.title_);
  a.byline_ = Byline(doc, meta);
  a.excerpt_ = !meta.ld_description.empty()
                   ? meta.ld_description
                   : meta.First({"og:description", "description", "dc:description", "dc.description",
                                 "twitter:description"});
  a.site_name_ = meta.First({"og:site_name"});
  if (a.site_name_.empty()) a.site_name_ = meta.ld_site;
  std::string image = meta.First({"og:image", "og:image:url", "og:image:secure_url", "twitter:image"});
  if (image.empty()) image = meta.ld_image;
  a.image_ = image.empty() ? "" : Resolve(base, image);
  static const auto kIcons = html::Selector::Parse("link[rel][href]").value();
  for (const Node* l : doc.FindAll(kIcons)) {
    // The spaces make this a whole-word test: "shortcut icon" matches, "apple-touch-icon" does
    // not.
    const std::string rel = " " + Lower(l->AttrOr("rel")) + " ";
    if (rel.find(" icon ") == std::string::npos) continue;
    a.favicon_ = Resolve(base, l->AttrOr("href"));
    break;
  }
  if (const Node* root = doc.DocumentElement()) a.language_ = std::string(Trim(root->AttrOr("lang")));
  if (a.language_.empty()) a.language_ = meta.First({"http-equiv:content-language", "language", "dc.language"});
  a.published_ = meta.First({"article:published_time", "og:published_time", "dc.date.issued", "dcterms.created",
                             "dc.date", "date", "pubdate", "publishdate"});
  if (a.published_.empty()) a.published_ = meta.ld_published;
  a.modified_ = meta.First({"article:modified_time", "og:updated_time", "dcterms.modified", "last-modified"});
  if (a.modified_.empty()) a.modified_ = meta.ld_modified;

  Node* body = doc.Body();
  if (body == nullptr) return Fail(ErrNoArticle);
  static const auto kJunk = html::Selector::Parse(
                                "script, style, noscript, template, iframe, object, embed, link, meta, input, "
                                "select, textarea, button, dialog")
                                .value();
  // Done before any figures are cached, because these helpers detach nodes without telling
  // StatsCache.
  RemoveAll(body, kJunk);
  RemoveComments(body);
  RemoveUnlikely(body);

  Scores scores;
  StatsCache stats;
  Node* top = TopCandidate(body, scores, stats);
  if (top == nullptr) return Fail(ErrNoArticle);
  Node* container = Gather(doc, top, scores, stats);
  CleanConditionally(container, scores, stats);
  // A heading that repeats the title is shown by the title already.
  static const auto kTitleHeadings = html::Selector::Parse("h1, h2").value();
  for (Node* h : container->FindAll(kTitleHeadings)) {
    // Both sides are collapsed the same way, so a no-break space or a line break does not hide the
    // match; title_ was collapsed above.
    if (!a.title_.empty() && Collapse(h->CollapsedText()) == a.title_) h->Detach();
  }
  RemoveEmptyParagraphs(container);
  // Measured after the cleaning, in bytes, so removed boxes and a repeated title do not help a
  // page over the limit.
  if (container->CollapsedText().size() < kMinArticleChars) return Fail(ErrNoArticle);
  ResolveLinks(container, base);
  a.content_ = container;
  if (a.excerpt_.empty()) {
    static const auto kP = html::Selector::Parse("p").value();
    if (const Node* p = container->Find(kP)) a.excerpt_ = p->CollapsedText();
  }
  return a;
}

}  // namespace vesko::platform::readability
