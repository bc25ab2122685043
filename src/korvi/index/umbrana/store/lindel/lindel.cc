/*
 * Keeps the sorted contents in a tree of immutable nodes and installs a new root for each batch
 * that succeeds. A writer passes its batch to Store::ExecuteBatch, which builds the new tree
 * beside the old one and publishes it by assigning root_. Readers copy that root under mu_ and
 * from then on read without the lock, since nodes do not change after Make. Shared pointers decide
 * lifetime: a version's root is freed once the store, the readers and the iterators have let go of
 * it.
 */
#include "korvi/index/umbrana/store/lindel/lindel.h"

#include <utility>
#include <vector>

#include "korvi/registry/registry.h"

namespace korvi::umbrana::store::lindel {

struct Item {
  std::string key;
  std::string value;
};

// A treap node: ordered by key, a max-heap on priority. Nodes share their
// items and subtrees between versions.
struct Node {
  // Held by pointer so that copying a path of nodes does not copy key and value bytes.
  std::shared_ptr<const Item> item;
  std::uint64_t priority;
  NodePtr left, right;
};

namespace {

NodePtr Make(std::shared_ptr<const Item> item, std::uint64_t priority, NodePtr left, NodePtr right) {
  return std::make_shared<const Node>(Node{std::move(item), priority, std::move(left), std::move(right)});
}
NodePtr WithLeft(const Node& n, NodePtr left) { return Make(n.item, n.priority, std::move(left), n.right); }
NodePtr WithRight(const Node& n, NodePtr right) { return Make(n.item, n.priority, n.left, std::move(right)); }

// The result belongs to the tree and is valid only while some root still reaches it.
const Item* Find(const Node* t, std::string_view key) {
  while (t != nullptr) {
    const int c = key.compare(t->item->key);
    if (c == 0) return t->item.get();
    t = c < 0 ? t->left.get() : t->right.get();
  }
  return nullptr;
}

// Splits t into the keys below `key` and those above it (`key` is absent).
std::pair<NodePtr, NodePtr> Split(const NodePtr& t, std::string_view key) {
  if (!t) return {nullptr, nullptr};
  // This node and its left subtree fall below `key`, so only the right side needs splitting.
  // Splitting root c (children a and e) at d gives c with a on its left, and e alone. Nodes off
  // the search path are reused as they are.
  if (t->item->key < key) {
    auto [l, r] = Split(t->right, key);
    return {WithRight(*t, std::move(l)), std::move(r)};
  }
  auto [l, r] = Split(t->left, key);
  return {std::move(l), WithLeft(*t, std::move(r))};
}

// Every key of a is below every key of b.
NodePtr Join(const NodePtr& a, const NodePtr& b) {
  if (!a) return b;
  if (!b) return a;
  // The root with the higher priority stays on top, which keeps the heap order; on a tie b's root
  // wins.
  if (a->priority > b->priority) return WithRight(*a, Join(a->right, b));
  return WithLeft(*b, Join(a, b->left));
}

// Replaces the item of an existing key (the node keeps its priority).
NodePtr Replace(const NodePtr& t, std::shared_ptr<const Item> item) {
  // The key must be in t, since the descent has no null check; Upsert makes sure with Find first.
  const int c = std::string_view(item->key).compare(t->item->key);
  if (c == 0) return Make(std::move(item), t->priority, t->left, t->right);
  if (c < 0) return WithLeft(*t, Replace(t->left, std::move(item)));
  return WithRight(*t, Replace(t->right, std::move(item)));
}

// Inserts an absent key.
NodePtr InsertNew(const NodePtr& t, std::shared_ptr<const Item> item, std::uint64_t priority) {
  // The new node takes the place of the first subtree root it outranks, and that subtree is split
  // around it. With priority 50 it passes a root of 80 and displaces a child of 30. An empty
  // subtree splits into two nulls, which makes a leaf.
  if (!t || priority > t->priority) {
    auto [l, r] = Split(t, item->key);
    return Make(std::move(item), priority, std::move(l), std::move(r));
  }
  if (item->key < t->item->key) return WithLeft(*t, InsertNew(t->left, std::move(item), priority));
  return WithRight(*t, InsertNew(t->right, std::move(item), priority));
}

NodePtr Upsert(const NodePtr& t, std::string_view key, std::string_view value, std::uint64_t priority) {
  auto item = std::make_shared<const Item>(Item{std::string(key), std::string(value)});
  // An existing key keeps its node's priority and the tree its shape; the priority passed in then
  // goes unused.
  if (Find(t.get(), key) != nullptr) return Replace(t, std::move(item));
  return InsertNew(t, std::move(item), priority);
}

NodePtr Remove(const NodePtr& t, std::string_view key) {
  if (!t) return t;
  const int c = key.compare(t->item->key);
  if (c == 0) return Join(t->left, t->right);
  if (c < 0) {
    NodePtr l = Remove(t->left, key);
    // An unchanged child pointer means the key was absent, so the same node is returned all the
    // way up and nothing is copied.
    return l == t->left ? t : WithLeft(*t, std::move(l));
  }
  NodePtr r = Remove(t->right, key);
  return r == t->right ? t : WithRight(*t, std::move(r));
}

// Walks one version in ascending key order with an explicit stack of the
// nodes whose items are still to come; the top is the current item.
class Iterator final : public KVIterator {
 public:
  Iterator(NodePtr root, std::optional<std::string> prefix, std::optional<std::string> start,
           std::optional<std::string> end)
      : root_(std::move(root)), prefix_(std::move(prefix)), start_(std::move(start)), end_(std::move(end)) {}

  vesko::Status Close() override {
    stack_.clear();
    root_.reset();
    return vesko::Ok();
  }

  std::optional<std::pair<std::string_view, std::string_view>> Current() const override {
    if (stack_.empty()) return std::nullopt;
    const Item& it = *stack_.back()->item;
    // Bounds are tested here and not in Next, which may step past them. Matching keys are
    // contiguous, so moving forward from the first key beyond a bound stays invalid.
    if (prefix_ && !std::string_view(it.key).starts_with(*prefix_)) return std::nullopt;
    if (end_ && std::string_view(it.key) >= *end_) return std::nullopt;
    return std::pair<std::string_view, std::string_view>(it.key, it.value);
  }
  std::string_view Key() const override {
    auto c = Current();
    return c ? c->first : std::string_view();
  }
  std::string_view Value() const override {
    auto c = Current();
    return c ? c->second : std::string_view();
  }
  bool Valid() const override { return Current().has_value(); }

  void Next() override {
    if (stack_.empty()) return;
    const Node* n = stack_.back();
    stack_.pop_back();
    // The next key is the leftmost node of the right subtree. If there is none, it is the ancestor
    // already waiting below on the stack.
    for (const Node* c = n->right.get(); c != nullptr; c = c->left.get()) stack_.push_back(c);
  }

  void Seek(std::string_view key) override {
    std::string_view k = key;
    if (start_ && k < *start_) k = *start_;
    if (prefix_ && !k.starts_with(*prefix_)) {
      if (k < *prefix_) {
        k = *prefix_;
      } else {
        // Kept in a member because k becomes a view of it and is still read by StartAt after this
        // block ends. With prefix "ab", Seek("b") starts at "ac", where the prefix test fails.
        successor_ = PrefixSuccessor(*prefix_);
        if (!successor_) {
          stack_.clear();
          return;
        }
        k = *successor_;
      }
    }
    StartAt(k);
  }

  void StartAt(std::string_view k) {
    stack_.clear();
    for (const Node* t = root_.get(); t != nullptr;) {
      // A node at or after k waits on the stack while smaller candidates are sought on its left; a
      // node below k is skipped with its whole left subtree. The smallest match ends on top.
      if (std::string_view(t->item->key) >= k) {
        stack_.push_back(t);
        t = t->left.get();
      } else {
        t = t->right.get();
      }
    }
  }

 private:
  NodePtr root_;  // keeps the version alive
  std::optional<std::string> prefix_, start_, end_;
  std::optional<std::string> successor_;
  std::vector<const Node*> stack_;
};

class Reader final : public KVReader {
 public:
  explicit Reader(NodePtr root) : root_(std::move(root)) {}

  vesko::Status Close() override { return vesko::Ok(); }

  vesko::Result<std::optional<std::string>> Get(std::string_view key) override {
    const Item* it = Find(root_.get(), key);
    if (it == nullptr) return std::optional<std::string>();
    return std::optional<std::string>(it->value);
  }

  vesko::Result<std::vector<std::optional<std::string>>> MultiGet(std::span<const std::string_view> keys) override {
    // Qualified because the plain name would find this member function.
    return store::MultiGet(*this, keys);
  }

  std::unique_ptr<KVIterator> PrefixIterator(std::string_view prefix) override {
    // The iterator takes its own copies of the root and the prefix, so it depends on neither the
    // reader nor the caller's bytes afterwards.
    auto it = std::make_unique<Iterator>(root_, std::string(prefix), std::nullopt, std::nullopt);
    it->StartAt(prefix);
    return it;
  }

  std::unique_ptr<KVIterator> RangeIterator(std::string_view start, std::optional<std::string_view> end) override {
    std::optional<std::string> e;
    // An end of "" is a real bound that admits no key, unlike an absent end.
    if (end) e.emplace(*end);
    auto it = std::make_unique<Iterator>(root_, std::nullopt, std::string(start), std::move(e));
    it->StartAt(start);
    return it;
  }

 private:
  NodePtr root_;
};

class Writer final : public KVWriter {
 public:
  // The store is borrowed, not owned, so it must outlive the open writer.
  explicit Writer(Store* s) : s_(s) {}
  vesko::Status Close() override {
    s_ = nullptr;
    return vesko::Ok();
  }
  vesko::Status ExecuteBatch(KVBatch& batch) override {
    if (s_ == nullptr) return vesko::Fail("writer is closed");
    return s_->ExecuteBatch(batch);
  }
  std::unique_ptr<KVBatch> NewBatch() override { return std::make_unique<EmulatedBatch>(Operator()); }
  vesko::Result<KVBatchEx> NewBatchEx(const KVBatchOptions& options) override {
    return NewEmulatedBatchEx(Operator(), options);
  }

 private:
  std::shared_ptr<const MergeOperator> Operator() const { return s_ ? s_->Operator() : nullptr; }
  Store* s_;
};

}  // namespace

Store::Store(std::shared_ptr<MergeOperator> mo) : mo_(std::move(mo)), rng_(std::random_device{}()) {}

vesko::Result<std::unique_ptr<KVStore>> Store::New(std::shared_ptr<MergeOperator> mo, const registry::Config& config) {
  auto path = ConfigString(config, "path");
  if (!path) return vesko::Fail(ErrMustSpecifyPath);
  if (!path->empty()) return vesko::Fail(ErrInvalidArgument);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<KVStore>(new Store(std::move(mo)));
}

vesko::Result<std::unique_ptr<KVReader>> Store::Reader() {
  // Guards the copy of root_ against a batch assigning it at the same moment.
  std::lock_guard l(mu_);
  return std::unique_ptr<KVReader>(new lindel::Reader(root_));
}

vesko::Result<std::unique_ptr<KVWriter>> Store::Writer() { return std::unique_ptr<KVWriter>(new lindel::Writer(this)); }

vesko::Status Store::ExecuteBatch(KVBatch& batch) {
  auto* b = dynamic_cast<EmulatedBatch*>(&batch);
  if (b == nullptr) return vesko::Fail(ErrWrongBatch);
  // Held for the whole batch, so batches run one after another and none loses another's update.
  // FullMerge runs under this lock too: a merge operator must not call back into Reader or
  // ExecuteBatch of this store, as the mutex is not recursive.
  std::lock_guard l(mu_);
  NodePtr t = root_;
  for (const auto& [key, operands] : b->Merges()) {
    const Item* cur = Find(t.get(), key);
    std::optional<std::string_view> existing;
    // Each key occurs once in the map, so this is its value from before the batch.
    if (cur != nullptr) existing = cur->value;
    auto merged = b->Operator().FullMerge(key, existing, operands);
    if (!merged) return vesko::Fail(ErrMergeFailed);  // the current version stays
    t = Upsert(t, key, *merged, rng_());
  }
  for (std::size_t i = 0; i < b->NumOps(); ++i) {
    const EmulatedBatch::Op op = b->OpAt(i);
    t = op.value ? Upsert(t, op.key, *op.value, rng_()) : Remove(t, op.key);
  }
  // The only point where the batch becomes visible; the early returns above leave root_ untouched.
  // The batch is not emptied, so executing it again applies it again.
  root_ = std::move(t);
  return vesko::Ok();
}

vesko::Status Register() {
  return registry::RegisterOnce([] { return registry::RegisterKVStore(kName, &Store::New); });
}

}  // namespace korvi::umbrana::store::lindel
