/*
 * Parses HTML into a tree of Nodes and implements reading, searching and editing that tree.
 * Document::Parse and ParseFragment both go through ParseInto, which bounds the input, runs Gumbo
 * in a temporary arena with SIGABRT caught, and copies the result into the document's DocState
 * before the arena goes. Names, values and text are views of bytes held by DocState or by Gumbo's
 * constant tables, so a node is usable only as long as its document's state. Edits relink nodes
 * within one document, and Import brings in a copy of a node from another.
 */
#include "platform/html/dom.h"

#include <fmt/format.h>
#include <gumbo.h>
#include <setjmp.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "platform/html/bound.h"
#include "platform/html/internal.h"
#include "platform/html/selector.h"

namespace vesko::platform::html {

using internal::DocState;

namespace {

// The parser keeps source offsets in 32 bits.
constexpr std::size_t kMaxInput = std::numeric_limits<unsigned int>::max() - 1;

// The result points into the pool of `st` and lives as long as that does, so the source bytes may
// go away afterwards. Empty input allocates nothing.
std::string_view LowerCopy(DocState& st, std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(st.pool.allocate(s.size(), 1));
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = internal::AsciiLower(s[i]);
  return {p, s.size()};
}

Namespace FromGumbo(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG:
      return Namespace::kSVG;
    case GUMBO_NAMESPACE_MATHML:
      return Namespace::kMathML;
    default:
      return Namespace::kHTML;
  }
}

// Takes the name from the source text where that says more than the parser's tag number. Elements
// the parser adds by itself, such as an implied body, have no source text and get their name from
// the number. Names returned without a copy are constants of the library, not arena memory, so
// they outlive the parse.
std::string_view ElementName(DocState& st, const GumboElement& e) {
  GumboStringPiece piece = e.original_tag;
  // Cuts the source of the whole start tag down to its name, so a clippath tag with attributes
  // becomes just "clippath", which the SVG lookup below turns into "clipPath".
  if (piece.length > 0) gumbo_tag_from_original_text(&piece);
  const std::string_view original(piece.data == nullptr ? "" : piece.data, piece.data == nullptr ? 0 : piece.length);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && !original.empty()) {
    // SVG keeps mixed-case names such as "clipPath".
    if (const char* fixed = gumbo_normalize_svg_tagname(&piece); fixed != nullptr) return fixed;
    return LowerCopy(st, original);
  }
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  return LowerCopy(st, original);
}

// The parser splits known foreign attributes into a namespace and a local name; this joins them
// again. A source "xlink:href" arrives as "href" in the XLINK namespace and becomes "xlink:href".
// A plain "xmlns" is in the XMLNS namespace too but has no prefix in the source, so it is left as
// it is.
std::string_view AttributeName(DocState& st, const GumboAttribute& a) {
  const std::string_view name(a.name);
  std::string_view prefix;
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      prefix = "xlink:";
      break;
    case GUMBO_ATTR_NAMESPACE_XML:
      prefix = "xml:";
      break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      if (name != "xmlns") prefix = "xmlns:";
      break;
    default:
      break;
  }
  if (prefix.empty()) return st.Copy(name);
  char* p = static_cast<char*>(st.pool.allocate(prefix.size() + name.size(), 1));
  std::memcpy(p, prefix.data(), prefix.size());
  std::memcpy(p + prefix.size(), name.data(), name.size());
  return {p, prefix.size() + name.size()};
}

// Converts one node without its children; ConvertChildren adds those. Text and attribute strings
// are copied because the parser's own lie in the arena, which is reset after the conversion.
// Returns null for a node type that has no counterpart here.
Node* Convert(DocState& st, const GumboNode* g) {
  switch (g->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA: {
      Node* n = st.NewNode(NodeKind::kText);
      DocState::SetData(n, st.Copy(g->v.text.text));
      return n;
    }
    case GUMBO_NODE_COMMENT: {
      Node* n = st.NewNode(NodeKind::kComment);
      DocState::SetData(n, st.Copy(g->v.text.text));
      return n;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = g->v.element;
      Node* n = st.NewNode(NodeKind::kElement);
      DocState::SetTag(n, ElementName(st, e), FromGumbo(e.tag_namespace));
      if (e.attributes.length > 0) {
        Attribute* attrs = st.NewAttrs(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          attrs[i] = Attribute{AttributeName(st, *a), st.Copy(a->value)};
        }
        DocState::SetAttrs(n, attrs, e.attributes.length);
      }
      return n;
    }
    default:
      return nullptr;
  }
}

// Null means the node type cannot have children, as with text and comments; an element without
// children gives an empty vector instead.
const GumboVector* ChildrenOf(const GumboNode* g) {
  if (g->type == GUMBO_NODE_DOCUMENT) return &g->v.document.children;
  if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) return &g->v.element.children;
  return nullptr;
}

// Copies the children of `from` below `to`, without recursion: pages can nest
// deeper than the stack allows.
void ConvertChildren(DocState& st, const GumboNode* from, Node* to) {
  struct Frame {
    const GumboVector* kids;
    unsigned next;
    Node* parent;
  };
  // Each frame remembers the next child to convert, so the work resumes there once a subtree is
  // done. For a p holding "a", a b element and "c", the frame of p waits at index 2 while the
  // children of b are converted, and "c" follows after that.
  std::vector<Frame> stack;
  stack.push_back(Frame{ChildrenOf(from), 0, to});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.kids == nullptr || f.next >= f.kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* g = static_cast<const GumboNode*>(f.kids->data[f.next++]);
    Node* n = Convert(st, g);
    if (n == nullptr) continue;
    // Linking as soon as a node is made keeps siblings in document order. This is also the last
    // use of `f`: the push_back below may move the frames and leave the reference dangling.
    DocState::Link(f.parent, n);
    const GumboVector* kids = ChildrenOf(g);
    if (kids != nullptr && kids->length > 0) stack.push_back(Frame{kids, 0, n});
  }
}

// The parser's memory: it makes about twenty small allocations for every
// element with an attribute and frees few of them before the tree goes, so
// its blocks are cut from an arena and all of them go at once when the parse
// ends (also when an abort cut it short), without a walk over its tree.
// Its blocks hold pointers, sizes and enums, nothing wider.
void* ArenaAlloc(void* arena, std::size_t size) {
  return static_cast<internal::Arena*>(arena)->allocate(size, alignof(void*));
}
// Single blocks cannot be given back to the arena, so buffers the parser outgrows stay there until
// the whole arena is reset.
void ArenaFree(void*, void*) {}

// ---- guarded parsing --------------------------------------------------------
//
// The system's parser library is built with its internal assertions on, and a
// few malformed inputs (some dozens of bytes) trip them and abort the process.
// A page must never take the process down, so a parse runs with SIGABRT
// caught: the handler jumps back out of the parser, and the parser's memory,
// all of it in the parse's arena, goes with the arena.
// Aborts outside a parse keep their previous disposition.

thread_local sigjmp_buf* t_parse_jump = nullptr;
// Filled once, when the handler is installed, and read by the handler for aborts that do not come
// from a parse.
struct sigaction g_previous_abort;

// abort() raises the signal on the thread that called it, so the thread-local pointer seen here is
// that thread's own. Parses can therefore run on several threads at once, and an abort on a thread
// that is not parsing finds a null pointer.
extern "C" void OnAbortDuringParse(int sig) {
  if (sigjmp_buf* jump = t_parse_jump; jump != nullptr) {
    // Cleared before the jump, so that a later abort on this thread is not taken for one from the
    // parser and sent into a frame that has returned.
    t_parse_jump = nullptr;
    siglongjmp(*jump, 1);
  }
  // Not raised by the parser: restore the previous disposition; the signal,
  // raised again, is delivered once this handler returns.
  sigaction(SIGABRT, &g_previous_abort, nullptr);
  raise(sig);
}

void InstallAbortHandler() {
  static std::once_flag once;
  // The handler must be installed only once. A second sigaction would store OnAbortDuringParse
  // itself as the previous disposition, and an abort outside a parse would then come back to it
  // without end.
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnAbortDuringParse;
    sigemptyset(&sa.sa_mask);
    // Without SA_NODEFER, SIGABRT stays blocked on the thread while the handler runs. That delays
    // the signal raised again there, and it is why RunParser has the signal mask saved.
    sa.sa_flags = 0;
    sigaction(SIGABRT, &sa, &g_previous_abort);
  });
}

// Runs the parser; false when it aborted. Nothing with a destructor lives in
// this frame, so jumping back into it skips no clean-up.
[[gnu::noinline]] bool RunParser(const GumboOptions* options, std::string_view html, GumboOutput** out) {
  sigjmp_buf jump;
  // Returns 0 on the direct call and 1 when the handler jumps back. The second argument saves the
  // signal mask, which the jump restores; otherwise SIGABRT would stay blocked on this thread
  // after leaving the handler that way.
  if (sigsetjmp(jump, 1) != 0) return false;
  // Set only after sigsetjmp has filled the buffer, since the handler jumps as soon as it sees a
  // pointer here.
  t_parse_jump = &jump;
  *out = gumbo_parse_with_options(options, html.data(), html.size());
  // The buffer lives in this frame, so the pointer must be gone before the function returns.
  t_parse_jump = nullptr;
  return true;
}

// Holds the checks that need no owner; InsertBefore compares the documents itself. The null test
// has to come first, as the later ones read `child`.
Status CheckInsert(const Node* parent, const Node* child) {
  if (child == nullptr) return Fail("html: cannot insert a null node");
  if (parent->kind() != NodeKind::kElement && parent->kind() != NodeKind::kDocument) {
    return Fail("html: only elements and the document node can have children");
  }
  if (child->kind() == NodeKind::kDocument) return Fail("html: the document node cannot be inserted");
  // Starts at the parent itself, so inserting a node into itself fails on the first step. Letting
  // an ancestor in would make a cycle, and walks over the tree would not end. The cost grows with
  // the depth of the parent.
  for (const Node* p = parent; p != nullptr; p = p->parent()) {
    if (p == child) return Fail("html: cannot insert a node into itself or its descendant");
  }
  return Ok();
}

}  // namespace

// ---- DocState ---------------------------------------------------------------

Node* DocState::Import(const Node* src) {
  // Within one document the copies can share the strings, because edits put a new view in place
  // and do not write into the old bytes. From another document everything is copied, since that
  // one may be destroyed first. The attribute array is new in both cases, so editing one node's
  // attributes leaves the other's alone.
  const bool same = src->owner_ == this;
  auto copy_one = [&](const Node* s) {
    Node* d = NewNode(s->kind_);
    d->ns_ = s->ns_;
    d->tag_ = same ? s->tag_ : Copy(s->tag_);
    d->data_ = same ? s->data_ : Copy(s->data_);
    if (s->attr_count_ > 0) {
      Attribute* attrs = NewAttrs(s->attr_count_);
      for (std::uint32_t i = 0; i < s->attr_count_; ++i) {
        attrs[i] = same ? s->attrs_[i] : Attribute{Copy(s->attrs_[i].name), Copy(s->attrs_[i].value)};
      }
      SetAttrs(d, attrs, s->attr_count_);
    }
    return d;
  };
  Node* top = copy_one(src);
  const Node* s = src;
  Node* d = top;
  // `s` walks the source in document order while `d` stays on its copy, without recursion. For a
  // div with children p and b, where p holds "x": div, p and "x" are copied going down, then both
  // pointers climb to p, and b is linked below the parent of p's copy.
  for (;;) {
    if (s->first_child_ != nullptr) {
      s = s->first_child_;
      Node* c = copy_one(s);
      Link(d, c);
      d = c;
      continue;
    }
    // Stopping at `src` keeps the walk from going on to the siblings of the node being copied.
    while (s != src && s->next_ == nullptr) {
      s = s->parent_;
      d = d->parent_;
    }
    if (s == src) break;
    s = s->next_;
    Node* c = copy_one(s);
    Link(d->parent_, c);
    d = c;
  }
  return top;
}

// ---- Node: navigation -------------------------------------------------------

Node* Node::parent_element() const {
  // Null also for a child of the document node, which is a parent but not an element.
  return (parent_ != nullptr && parent_->kind_ == NodeKind::kElement) ? parent_ : nullptr;
}

Node* Node::first_element_child() const {
  for (Node* c = first_child_; c != nullptr; c = c->next_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

Node* Node::last_element_child() const {
  for (Node* c = last_child_; c != nullptr; c = c->prev_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

Node* Node::next_element_sibling() const {
  for (Node* c = next_; c != nullptr; c = c->next_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

Node* Node::prev_element_sibling() const {
  for (Node* c = prev_; c != nullptr; c = c->prev_) {
    if (c->IsElement()) return c;
  }
  return nullptr;
}

// ---- Node: attributes -------------------------------------------------------

std::optional<std::string_view> Node::Attr(std::string_view name) const {
  // Names are compared byte for byte, so "ID" does not find "id". An attribute with an empty value
  // gives an empty view, which is not the same as nullopt.
  for (std::uint32_t i = 0; i < attr_count_; ++i) {
    if (attrs_[i].name == name) return attrs_[i].value;
  }
  return std::nullopt;
}

std::string_view Node::AttrOr(std::string_view name, std::string_view fallback) const {
  // The fallback stands in for a missing attribute only; one that is present but empty gives the
  // empty value.
  auto v = Attr(name);
  return v ? *v : fallback;
}

// Compares whole words between HTML spaces, with case. In " a  bc " the words are "a" and "bc", so
// "b" does not match.
bool Node::HasClass(std::string_view name) const {
  if (name.empty()) return false;
  auto classes = Attr("class");
  if (!classes) return false;
  const std::string_view s = *classes;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && internal::IsHTMLSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !internal::IsHTMLSpace(s[j])) ++j;
    if (j > i && s.substr(i, j - i) == name) return true;
    i = j;
  }
  return false;
}

Status Node::SetAttr(std::string_view name, std::string_view value) {
  if (kind_ != NodeKind::kElement) return Fail("html: only elements have attributes");
  if (name.empty()) return Fail("html: empty attribute name");
  // These characters would end or split the name if it were written out as markup.
  for (char c : name) {
    if (internal::IsHTMLSpace(c) || c == '\0' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '/' ||
        c == '=') {
      return Fail(fmt::format("html: invalid attribute name {}", Quote(name)));
    }
  }
  // An existing attribute keeps its position and gets a new value.
  for (std::uint32_t i = 0; i < attr_count_; ++i) {
    if (attrs_[i].name == name) {
      attrs_[i].value = owner_->Copy(value);
      return Ok();
    }
  }
  // Capacity goes from 0 to 4 and then doubles, so the fifth attribute on a node that began with
  // none moves to an array of 8. Nothing frees the outgrown array here, and doubling keeps such
  // arrays few.
  if (attr_count_ == attr_capacity_) {
    const std::uint32_t cap = attr_capacity_ == 0 ? 4 : attr_capacity_ * 2;
    Attribute* grown = owner_->NewAttrs(cap);
    std::copy(attrs_, attrs_ + attr_count_, grown);
    attrs_ = grown;
    attr_capacity_ = cap;
  }
  attrs_[attr_count_++] = Attribute{owner_->Copy(name), owner_->Copy(value)};
  return Ok();
}

bool Node::RemoveAttr(std::string_view name) {
  for (std::uint32_t i = 0; i < attr_count_; ++i) {
    if (attrs_[i].name == name) {
      // Moves the later attributes down by one, which keeps their order; the capacity stays for
      // later additions.
      std::copy(attrs_ + i + 1, attrs_ + attr_count_, attrs_ + i);
      --attr_count_;
      return true;
    }
  }
  return false;
}

Status Node::SetText(std::string_view text) {
  if (kind_ != NodeKind::kText) return Fail("html: only text nodes have text to set");
  data_ = owner_->Copy(text);
  return Ok();
}

// ---- Node: text -------------------------------------------------------------

void Node::AppendTextContent(std::string& out) const {
  // A comment gives its own text when asked directly, but comments below an element are skipped by
  // the loop. Text inside script and style elements is included, as only the node kind is looked
  // at.
  if (kind_ == NodeKind::kText || kind_ == NodeKind::kComment) {
    out.append(data_);
    return;
  }
  for (const Node* n = internal::NextInSubtree(this, this); n != nullptr; n = internal::NextInSubtree(n, this)) {
    if (n->kind_ == NodeKind::kText) out.append(n->data_);
  }
}

std::string Node::TextContent() const {
  std::string out;
  AppendTextContent(out);
  return out;
}

std::string Node::CollapsedText() const {
  std::string out;
  // Kept outside the lambda so that a run of spaces spanning two text nodes still becomes one: "a
  // " followed by " b" gives "a b". Element borders add no space, so "a" and "b" in neighbouring
  // elements give "ab".
  bool pending_space = false;
  auto add = [&](std::string_view s) {
    for (char c : s) {
      if (internal::IsHTMLSpace(c)) {
        pending_space = true;
        continue;
      }
      // A space is written only when a character follows it and something came before, so neither
      // end of the result has one.
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out.push_back(c);
    }
  };
  if (kind_ == NodeKind::kText || kind_ == NodeKind::kComment) {
    add(data_);
    return out;
  }
  for (const Node* n = internal::NextInSubtree(this, this); n != nullptr; n = internal::NextInSubtree(n, this)) {
    if (n->kind_ == NodeKind::kText) add(n->data_);
  }
  return out;
}

// ---- Node: selectors --------------------------------------------------------

bool Node::Matches(const Selector& selector) const { return selector.Matches(*this); }

// Gives the first match below this node. The cast lets callers edit what they find through a const
// node.
Node* Node::Find(const Selector& selector) const {
  for (const Node* n = internal::NextInSubtree(this, this); n != nullptr; n = internal::NextInSubtree(n, this)) {
    if (n->kind_ == NodeKind::kElement && selector.Matches(*n)) return const_cast<Node*>(n);
  }
  return nullptr;
}

std::vector<Node*> Node::FindAll(const Selector& selector) const {
  std::vector<Node*> out;
  for (const Node* n = internal::NextInSubtree(this, this); n != nullptr; n = internal::NextInSubtree(n, this)) {
    if (n->kind_ == NodeKind::kElement && selector.Matches(*n)) out.push_back(const_cast<Node*>(n));
  }
  return out;
}

Node* Node::Closest(const Selector& selector) const {
  // Starts with this node, so an element that matches is its own closest match.
  for (const Node* n = this; n != nullptr; n = n->parent_) {
    if (n->kind_ == NodeKind::kElement && selector.Matches(*n)) return const_cast<Node*>(n);
  }
  return nullptr;
}

std::vector<Node*> Node::ChildrenMatching(const Selector& selector) const {
  std::vector<Node*> out;
  for (Node* c = first_child_; c != nullptr; c = c->next_) {
    if (c->kind_ == NodeKind::kElement && selector.Matches(*c)) out.push_back(c);
  }
  return out;
}

// ---- Node: edits ------------------------------------------------------------

void Node::Detach() {
  // A node without a parent has nothing to unlink, so calling this again does no harm. A detached
  // node keeps its children and its memory, and can be inserted again.
  if (parent_ == nullptr) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    parent_->first_child_ = next_;
  }
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  } else {
    parent_->last_child_ = prev_;
  }
  parent_ = prev_ = next_ = nullptr;
}

Status Node::AppendChild(Node* child) { return InsertBefore(child, nullptr); }

// All checks come before the first change, so a failed call leaves the tree as it was. A null
// `ref` means the end of the child list.
Status Node::InsertBefore(Node* child, Node* ref) {
  VESKO_RETURN_IF_ERROR(CheckInsert(this, child));
  if (child->owner_ != owner_) return Fail("html: node belongs to another document");
  if (ref != nullptr && ref->parent_ != this) return Fail("html: reference node is not a child of this node");
  // Without this, detaching the child would also take `ref` out of the list, and the node would
  // then be linked to itself.
  if (child == ref) return Ok();
  // Must come before `ref->prev_` is read. When the child already stands right before `ref`, that
  // pointer is the child itself until it is detached.
  child->Detach();
  if (ref == nullptr) {
    DocState::Link(this, child);
    return Ok();
  }
  child->parent_ = this;
  child->next_ = ref;
  child->prev_ = ref->prev_;
  if (ref->prev_ != nullptr) {
    ref->prev_->next_ = child;
  } else {
    first_child_ = child;
  }
  ref->prev_ = child;
  return Ok();
}

Status Node::ReplaceWith(Node* other) {
  if (other == this) return Ok();
  if (parent_ == nullptr) return Fail("html: cannot replace a node that has no parent");
  // Inserting first means that a failure leaves this node in place. A descendant of this node is
  // accepted as `other` and is lifted out; an ancestor is refused.
  VESKO_RETURN_IF_ERROR(parent_->InsertBefore(other, this));
  Detach();
  return Ok();
}

Status Node::ReplaceWithHTML(std::string_view html) {
  if (parent_ == nullptr) return Fail("html: cannot replace a node that has no parent");
  VESKO_ASSIGN_OR_RETURN(Document fragment, Document::ParseFragment(html));
  // The fragment is a document of its own that ends with this call, so its nodes are imported, not
  // moved. Each goes in before this node, which keeps their order. Markup that gives no nodes
  // simply removes this one.
  for (Node* c = fragment.root()->first_child(); c != nullptr; c = c->next_sibling()) {
    VESKO_RETURN_IF_ERROR(parent_->InsertBefore(owner_->Import(c), this));
  }
  Detach();
  return Ok();
}

Status Node::WrapHTML(std::string_view html) {
  if (parent_ == nullptr) return Fail("html: cannot wrap a node that has no parent");
  VESKO_ASSIGN_OR_RETURN(Document fragment, Document::ParseFragment(html));
  const Node* first = fragment.root()->first_element_child();
  if (first == nullptr) return Fail("html: wrapping markup has no element");
  // Only the first top-level element of the markup is used. The search below then follows first
  // element children to the innermost: for a div holding a p, the wrapper is the div and this node
  // goes into the p, after anything already there.
  Node* wrapper = owner_->Import(first);
  Node* inner = wrapper;
  while (Node* e = inner->first_element_child()) inner = e;
  // The wrapper goes in while this node still marks the place; AppendChild then takes this node
  // out of its old position and into the wrapper.
  VESKO_RETURN_IF_ERROR(parent_->InsertBefore(wrapper, this));
  return inner->AppendChild(this);
}

void Node::RemoveChildren() {
  while (first_child_ != nullptr) first_child_->Detach();
}

Node* Node::Clone() const { return owner_->Import(this); }

// ---- Document ---------------------------------------------------------------

Document::Document() : state_(std::make_unique<DocState>(1024)) {}
// Nodes refer to the DocState on the heap, not to the Document, so node pointers stay valid across
// a move. The Document moved from has no state left and may only be assigned to or destroyed.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

Status ParseInto(std::string_view html, bool fragment, DocState& state) {
  // Markup past the shape limits is left out first, so that no page makes
  // the parser's work grow with the square of its size.
  const auto too_large = [](std::size_t size) {
    return Fail(fmt::format("parse html: input of {} bytes exceeds the limit of {} bytes", size, kMaxInput));
  };
  if (html.size() > kMaxInput) return too_large(html.size());
  // The parser's source offsets and tag names point into the text it was given, so this string has
  // to live until the conversion is done.
  std::string bounded;
  if (internal::BoundMarkup(html, bounded)) html = bounded;
  // Checked again because bounding can lengthen the input: each element moved out of a too-deep
  // place gets an end tag written before it.
  if (html.size() > kMaxInput) return too_large(html.size());
  internal::Arena arena(internal::kChunkBytes);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = ArenaAlloc;
  options.deallocator = ArenaFree;
  options.userdata = &arena;
  // The parser's error list is never read; recording it costs time and
  // memory that grows with the square of the nesting depth.
  options.max_errors = 0;
  if (fragment) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  InstallAbortHandler();
  GumboOutput* out = nullptr;
  if (!RunParser(&options, html, &out) || out == nullptr || out->document == nullptr) {
    arena.Reset();
    return Fail(ErrParserFailed);
  }
  Node* root = state.root;
  if (fragment) {
    // The fragment's nodes are the children of the parser's html element.
    if (out->root != nullptr) ConvertChildren(state, out->root, root);
  } else {
    const GumboDocument& d = out->document->v.document;
    // The parser keeps the doctype as fields of the document, not as a child, so its node is made
    // by hand, with the name stored as its tag. It is linked before the conversion so that it
    // comes first.
    if (d.has_doctype) {
      Node* dt = state.NewNode(NodeKind::kDoctype);
      DocState::SetTag(dt, state.Copy(d.name == nullptr ? "" : d.name), Namespace::kHTML);
      DocState::Link(root, dt);
    }
    ConvertChildren(state, out->document, root);
  }
  // Every block of the parser's output is in the arena.
  arena.Reset();
  return Ok();
}

// One and a half times the input, but at least 4096: 1,000 bytes give 4096 and 10,000 give 15,000.
std::size_t SizeHint(std::string_view html) { return std::max<std::size_t>(4096, html.size() + html.size() / 2); }

}  // namespace

Result<Document> Document::Parse(std::string_view html) {
  Document doc;
  // Replaces the small state made by the constructor with one sized for this input. On failure the
  // half-filled document is dropped and only the error is returned.
  doc.state_ = std::make_unique<DocState>(SizeHint(html));
  VESKO_RETURN_IF_ERROR(ParseInto(html, false, *doc.state_));
  return doc;
}

Result<Document> Document::ParseFragment(std::string_view html) {
  Document doc;
  doc.state_ = std::make_unique<DocState>(SizeHint(html));
  // The nodes end up directly below the root, without html, head or body around them, so Head and
  // Body give null for ordinary fragments.
  VESKO_RETURN_IF_ERROR(ParseInto(html, true, *doc.state_));
  return doc;
}

Node* Document::root() const { return state_->root; }

Node* Document::DocumentElement() const { return state_->root->first_element_child(); }

Node* Document::Head() const {
  Node* html = DocumentElement();
  if (html == nullptr || !html->Is("html")) return nullptr;
  for (Node* c : html->children()) {
    if (c->Is("head")) return c;
  }
  return nullptr;
}

Node* Document::Body() const {
  Node* html = DocumentElement();
  if (html == nullptr || !html->Is("html")) return nullptr;
  for (Node* c : html->children()) {
    if (c->Is("body")) return c;
  }
  return nullptr;
}

Result<Node*> Document::CreateElement(std::string_view tag, Namespace ns) {
  // The name must begin with an ASCII letter; the loop then refuses characters that would end the
  // name in markup.
  bool ok = !tag.empty() && ((tag[0] >= 'a' && tag[0] <= 'z') || (tag[0] >= 'A' && tag[0] <= 'Z'));
  for (char c : tag) {
    if (internal::IsHTMLSpace(c) || c == '\0' || c == '/' || c == '>' || c == '<') ok = false;
  }
  if (!ok) return Fail(fmt::format("html: invalid element name {}", Quote(tag)));
  Node* n = state_->NewNode(NodeKind::kElement);
  std::string_view name;
  // SVG names keep their case, as in "clipPath"; HTML and MathML names are lowered. The new node
  // has no parent until it is inserted.
  if (ns == Namespace::kSVG) {
    name = state_->Copy(tag);
  } else {
    name = LowerCopy(*state_, tag);
  }
  DocState::SetTag(n, name, ns);
  return n;
}

Node* Document::CreateText(std::string_view text) {
  Node* n = state_->NewNode(NodeKind::kText);
  DocState::SetData(n, state_->Copy(text));
  return n;
}

Node* Document::Import(const Node* node) { return state_->Import(node); }

}  // namespace vesko::platform::html
