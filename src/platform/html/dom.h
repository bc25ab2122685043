// A small HTML document tree built from the HTML5 parser's output, with CSS
// selector search, text content, serialisation and tree edits.
//
// Nodes are owned by their Document and stay valid (also when detached) until
// the Document is destroyed. A Document is movable; moving it keeps every node
// pointer valid. A Document and its nodes may be read by any number of threads
// at once; edits need exclusive access.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesko::platform::html {

class Selector;

// The parser could not build a tree from the input (it gave up on malformed
// markup).
inline const Error ErrParserFailed = Error::Sentinel("parse html: parser failed");

enum class NodeKind : std::uint8_t { kDocument, kDoctype, kElement, kText, kComment };

// Namespace of an element: HTML, or the foreign SVG and MathML content.
enum class Namespace : std::uint8_t { kHTML, kSVG, kMathML };

// One attribute. The name is the qualified name as written in markup:
// lower case for HTML ("data-id"), adjusted case for SVG ("viewBox"),
// prefixed for the XLink, XML and XMLNS namespaces ("xlink:href").
struct Attribute {
  std::string_view name;
  std::string_view value;
};

namespace internal {
struct DocState;
}

class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeKind kind() const { return kind_; }
  bool IsElement() const { return kind_ == NodeKind::kElement; }
  bool IsText() const { return kind_ == NodeKind::kText; }

  // Element: its name, lower case for HTML and MathML elements, with SVG's
  // mixed case for SVG elements ("clipPath"). Doctype: its name ("html").
  // Other kinds: empty.
  std::string_view tag() const { return tag_; }
  Namespace ns() const { return ns_; }
  // True for an element of the HTML namespace whose name equals `name`
  // (given in lower case).
  bool Is(std::string_view name) const {
    return kind_ == NodeKind::kElement && ns_ == Namespace::kHTML && tag_ == name;
  }
  // Text and comment: their characters, with character references decoded.
  std::string_view data() const { return data_; }

  Node* parent() const { return parent_; }
  Node* first_child() const { return first_child_; }
  Node* last_child() const { return last_child_; }
  Node* next_sibling() const { return next_; }
  Node* prev_sibling() const { return prev_; }
  // The parent when it is an element (the document node is not).
  Node* parent_element() const;
  Node* first_element_child() const;
  Node* last_element_child() const;
  Node* next_element_sibling() const;
  Node* prev_element_sibling() const;

  // Iterates over the direct children: `for (Node* c : n->children())`.
  class ChildIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node*;
    using difference_type = std::ptrdiff_t;
    using pointer = Node* const*;
    using reference = Node*;
    ChildIterator() = default;
    explicit ChildIterator(Node* n) : n_(n) {}
    Node* operator*() const { return n_; }
    ChildIterator& operator++() {
      n_ = n_->next_;
      return *this;
    }
    ChildIterator operator++(int) {
      ChildIterator t = *this;
      n_ = n_->next_;
      return t;
    }
    bool operator==(const ChildIterator&) const = default;

   private:
    Node* n_ = nullptr;
  };
  struct ChildRange {
    Node* first;
    ChildIterator begin() const { return ChildIterator(first); }
    ChildIterator end() const { return ChildIterator(); }
  };
  ChildRange children() const { return ChildRange{first_child_}; }

  // Attributes of an element in source order; empty for other kinds.
  // Lookups compare names exactly.
  std::span<const Attribute> attributes() const { return {attrs_, attr_count_}; }
  std::optional<std::string_view> Attr(std::string_view name) const;
  // The attribute's value, or `fallback` when the attribute is absent.
  std::string_view AttrOr(std::string_view name, std::string_view fallback = {}) const;
  bool HasAttr(std::string_view name) const { return Attr(name).has_value(); }
  // True when the class attribute lists `name` (white-space separated,
  // compared exactly).
  bool HasClass(std::string_view name) const;

  // Text content: every text node below this node (or the node's own data for
  // a text or comment node) concatenated in document order, nothing added.
  std::string TextContent() const;
  void AppendTextContent(std::string& out) const;
  // The text content with every run of white space (space, tab, line feed,
  // form feed, carriage return) turned into one space, and trimmed.
  std::string CollapsedText() const;

  // Serialisation. Text and attribute values have <, >, & and " escaped;
  // the content of script, style and the other raw-text elements is written
  // as it is. InnerHTML is the serialised children, OuterHTML includes the
  // node itself (for the document node both are its children).
  std::string InnerHTML() const;
  std::string OuterHTML() const;
  void AppendInnerHTML(std::string& out) const;
  void AppendOuterHTML(std::string& out) const;

  // Selector search. Matches is false for nodes that are not elements.
  // Find and FindAll look at the descendants only (not the node itself), in
  // document order; the selector's ancestors may lie outside this node.
  // Closest is this element or its nearest ancestor element that matches.
  bool Matches(const Selector& selector) const;
  Node* Find(const Selector& selector) const;
  std::vector<Node*> FindAll(const Selector& selector) const;
  Node* Closest(const Selector& selector) const;
  // The direct children that are elements and match.
  std::vector<Node*> ChildrenMatching(const Selector& selector) const;

  // Edits. A detached node and its subtree stay usable and can be inserted
  // again. Inserting a node first detaches it from where it is.
  void Detach();
  Status AppendChild(Node* child);
  // Inserts `child` before `ref`, which must be a child of this node; a null
  // `ref` appends.
  Status InsertBefore(Node* child, Node* ref);
  // Puts `other` where this node is; this node is detached.
  Status ReplaceWith(Node* other);
  // Puts the nodes of `html`, parsed as a fragment of a body, where this
  // node is; this node is detached. Empty markup just removes this node.
  Status ReplaceWithHTML(std::string_view html);
  // Parses `html` as a fragment and puts its first element where this node
  // is, with this node moved into that element's innermost first element
  // (after its content). Markup without an element is an error.
  Status WrapHTML(std::string_view html);
  // Detaches every child.
  void RemoveChildren();
  // Adds the attribute or replaces its value (elements only).
  Status SetAttr(std::string_view name, std::string_view value);
  // Removes the attribute; false when it was absent.
  bool RemoveAttr(std::string_view name);
  // Replaces the characters of a text node.
  Status SetText(std::string_view text);
  // A deep copy of this node, owned by the same document and detached.
  Node* Clone() const;

 private:
  friend struct internal::DocState;
  friend class Document;
  Node() = default;

  NodeKind kind_ = NodeKind::kText;
  Namespace ns_ = Namespace::kHTML;
  std::uint32_t attr_count_ = 0;
  std::uint32_t attr_capacity_ = 0;
  Attribute* attrs_ = nullptr;
  std::string_view tag_;
  std::string_view data_;
  Node* parent_ = nullptr;
  Node* first_child_ = nullptr;
  Node* last_child_ = nullptr;
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
  internal::DocState* owner_ = nullptr;
};

class Document {
 public:
  // Parses a whole page with the HTML5 parsing rules. Malformed markup is
  // repaired as browsers do; only input beyond the parser's size limit
  // (4 GiB - 1 byte) or a parser failure (ErrParserFailed) gives an error.
  // While a parse runs, an abort raised inside the parser is caught: this
  // package installs a SIGABRT handler that passes every other abort on to
  // the disposition it replaced.
  //
  // So that no page can make a parse slow, markup is kept within limits far
  // above what real pages use (pages within them parse as they stand):
  // attributes after the 256th of one tag are left out; an element that
  // would open more than 512 deep opens beside the deepest open element
  // instead, as browsers flatten such trees; and of more than 128
  // formatting elements (b, i, font, a, ...) open at once in one table
  // cell or outside cells, the later ones lose their tags but not their
  // content.
  static Result<Document> Parse(std::string_view html);
  // Parses a fragment as the content of a body element; the fragment's
  // nodes become the children of the document node.
  static Result<Document> ParseFragment(std::string_view html);

  // An empty document (a document node without children).
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document node.
  Node* root() const;
  // The first element child of the document node (the html element of a
  // page), and the page's head and body elements; null when absent.
  Node* DocumentElement() const;
  Node* Head() const;
  Node* Body() const;

  Node* Find(const Selector& selector) const { return root()->Find(selector); }
  std::vector<Node*> FindAll(const Selector& selector) const { return root()->FindAll(selector); }
  // The whole document serialised.
  std::string HTML() const { return root()->InnerHTML(); }

  // New detached nodes owned by this document. Tag names are taken in
  // lower case for HTML; a name that markup could not carry is an error.
  Result<Node*> CreateElement(std::string_view tag, Namespace ns = Namespace::kHTML);
  Node* CreateText(std::string_view text);
  // A deep copy of `node`, which may belong to any document, owned by this
  // document and detached. A copied document node cannot be inserted; its
  // children can.
  Node* Import(const Node* node);

 private:
  std::unique_ptr<internal::DocState> state_;
};

// Appends `text` with <, >, & and " written as character references.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

}  // namespace vesko::platform::html
