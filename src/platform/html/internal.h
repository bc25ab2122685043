// Internals shared by the files of this package; not part of its interface.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/html/arena.h"
#include "platform/html/dom.h"

namespace vesko::platform::html::internal {

// Owns every node and string of one document. Nodes and strings are
// trivially destructible and live until the document goes.
struct DocState {
  explicit DocState(std::size_t size_hint) : pool(size_hint) { root = NewNode(NodeKind::kDocument); }
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;

  Node* NewNode(NodeKind kind) {
    Node* n = new (pool.allocate(sizeof(Node), alignof(Node))) Node();
    n->kind_ = kind;
    n->owner_ = this;
    return n;
  }
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(pool.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  Attribute* NewAttrs(std::size_t n) {
    return static_cast<Attribute*>(pool.allocate(n * sizeof(Attribute), alignof(Attribute)));
  }
  // A detached copy of `src` and its subtree.
  Node* Import(const Node* src);
  // Appends `child`, which must be detached, as the last child of `parent`.
  static void Link(Node* parent, Node* child) {
    child->parent_ = parent;
    child->prev_ = parent->last_child_;
    child->next_ = nullptr;
    if (parent->last_child_ != nullptr) {
      parent->last_child_->next_ = child;
    } else {
      parent->first_child_ = child;
    }
    parent->last_child_ = child;
  }
  static void SetAttrs(Node* n, Attribute* attrs, std::uint32_t count) {
    n->attrs_ = attrs;
    n->attr_count_ = count;
    n->attr_capacity_ = count;
  }
  static void SetTag(Node* n, std::string_view tag, Namespace ns) {
    n->tag_ = tag;
    n->ns_ = ns;
  }
  static void SetData(Node* n, std::string_view data) { n->data_ = data; }

  // The memory of every node and string, in the form the code here uses.
  struct Pool {
    explicit Pool(std::size_t first_bytes) : arena(first_bytes) {}
    void* allocate(std::size_t size, std::size_t align) {
      void* p = arena.allocate(size, align);
      if (p == nullptr) throw std::bad_alloc();
      return p;
    }
    Arena arena;
  };
  Pool pool;
  Node* root = nullptr;
};

// The node after `n` in document order inside the subtree of `top`, or null.
inline const Node* NextInSubtree(const Node* n, const Node* top) {
  if (n->first_child() != nullptr) return n->first_child();
  while (n != top) {
    if (n->next_sibling() != nullptr) return n->next_sibling();
    n = n->parent();
  }
  return nullptr;
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace vesko::platform::html::internal
