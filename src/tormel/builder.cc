#include "tormel/builder.h"

#include <algorithm>
#include <cstring>

#include "tormel/format.h"

namespace tormel {

const vesko::Error ErrInsertOutOfOrder = vesko::Error::Sentinel("values not inserted in lexicographic order");

namespace {

constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

std::uint64_t HashNode(const BuilderNode& n) {
  std::uint64_t h = kFnvOffset ^ (n.final ? 1 : 0);
  h *= kFnvPrime;
  h = (h ^ n.final_output) * kFnvPrime;
  for (const BuilderTransition& t : n.trans) {
    h = (h ^ t.in) * kFnvPrime;
    h = (h ^ t.out) * kFnvPrime;
    h = (h ^ t.addr) * kFnvPrime;
  }
  return h;
}

bool Equiv(const BuilderNode& a, const BuilderNode& b) {
  if (a.final != b.final || a.final_output != b.final_output || a.trans.size() != b.trans.size()) return false;
  for (std::size_t i = 0; i < a.trans.size(); ++i) {
    const BuilderTransition& x = a.trans[i];
    const BuilderTransition& y = b.trans[i];
    if (x.in != y.in || x.addr != y.addr || x.out != y.out) return false;
  }
  return true;
}

}  // namespace

Builder::Builder(const BuilderOpts& opts) : opts_(opts) {
  if (opts.registry_table_size > 0 && opts.registry_mru_size > 0) {
    table_size_ = static_cast<std::uint64_t>(opts.registry_table_size);
    mru_size_ = static_cast<std::uint64_t>(opts.registry_mru_size);
    table_.resize(table_size_ * mru_size_);
  }
  stack_.reserve(64);
  GrowLast(64);
}

void Builder::GrowLast(std::size_t need) {
  const std::size_t cap = std::max(need, 2 * last_cap_);
  std::unique_ptr<char[]> fresh(new char[cap]);
  if (last_len_ > 0) std::memcpy(fresh.get(), last_.get(), last_len_);
  last_ = std::move(fresh);
  last_cap_ = cap;
}

Builder::~Builder() = default;

vesko::Result<std::unique_ptr<Builder>> Builder::New(Output* out, std::optional<BuilderOpts> opts) {
  const BuilderOpts o = opts.value_or(BuilderOpts{});
  auto enc = LoadEncoder(o.encoder, out);
  if (!enc) return vesko::Fail(enc.error());
  std::unique_ptr<Builder> b(new Builder(o));
  b->encoder_ = std::move(*enc);
  b->PushEmpty(false);
  if (auto st = b->encoder_->Start(); !st) return vesko::Fail(st.error());
  return b;
}

BuilderNode* Builder::GetNode() {
  if (!free_.empty()) {
    BuilderNode* n = free_.back();
    free_.pop_back();
    n->Reset();
    return n;
  }
  nodes_.push_back(std::make_unique<BuilderNode>());
  return nodes_.back().get();
}

void Builder::PutNode(BuilderNode* n) {
  if (n != nullptr) free_.push_back(n);
}

void Builder::Grow() { stack_.emplace_back(); }

inline Builder::Unfinished& Builder::Push() {
  if (depth_ == stack_.size()) [[unlikely]] Grow();
  Unfinished& u = stack_[depth_++];
  u.node.Reset();
  u.last_out = 0;
  u.last_in = 0;
  u.has_last_t = false;
  return u;
}

void Builder::PushEmpty(bool final) { Push().node.final = final; }

void Builder::AddOutputPrefix(Unfinished& u, std::uint64_t prefix) {
  if (u.node.final) u.node.final_output = prefix + u.node.final_output;
  for (BuilderTransition& t : u.node.trans) t.out = prefix + t.out;
  if (u.has_last_t) u.last_out = prefix + u.last_out;
}

vesko::Status Builder::Insert(std::string_view key, std::uint64_t value) {
  if (closed_) return vesko::Fail("insert into a closed builder");
  // The prefix shared with the last key, found before anything changes: it
  // also settles the order, so the key is compared only once.
  const std::size_t n = std::min(key.size(), last_len_);
  const char* const last = last_.get();
  std::size_t shared = 0;
  while (shared + 8 <= n) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, key.data() + shared, 8);
    std::memcpy(&y, last + shared, 8);
    if (x != y) break;
    shared += 8;
  }
  while (shared < n && key[shared] == last[shared]) ++shared;
  if (has_last_) {
    const bool below = shared < n ? static_cast<std::uint8_t>(key[shared]) < static_cast<std::uint8_t>(last[shared])
                                  : key.size() < last_len_;
    if (below) return vesko::Fail(ErrInsertOutOfOrder);
  }
  if (key.empty()) {
    len_ = 1;
    stack_[0].node.final = true;
    stack_[0].node.final_output = value;
    return vesko::Ok();
  }

  // Walk the prefix shared with the last key, keeping on each pending
  // transition only the part of its output that this key shares too.
  // The last key's path has a pending transition on each of its bytes, so
  // the walk goes over exactly the shared bytes (bounded by the path, should
  // a failed write have cut it short).
  const std::size_t walk = std::min(shared, depth_ - 1);
  std::size_t i = 0;
  std::uint64_t out = value;
  while (i < walk) {
    Unfinished& s = stack_[i];
    const std::uint64_t common = std::min(s.last_out, out);
    const std::uint64_t extra = s.last_out - common;
    s.last_out = common;
    if (extra != 0) AddOutputPrefix(stack_[i + 1], extra);
    out -= common;
    ++i;
  }

  ++len_;
  if (auto st = CompileFrom(i); !st) return st;
  if (key.size() > last_cap_) [[unlikely]] GrowLast(key.size());
  // Only the bytes after the shared prefix differ from the last key.
  for (std::size_t j = i; j < key.size(); ++j) last_[j] = key[j];
  last_len_ = key.size();
  has_last_ = true;
  AddSuffix(key.substr(i), out);
  return vesko::Ok();
}

void Builder::AddSuffix(std::string_view suffix, std::uint64_t out) {
  if (suffix.empty()) return;
  Unfinished& top = stack_[depth_ - 1];
  top.has_last_t = true;
  top.last_in = static_cast<std::uint8_t>(suffix[0]);
  top.last_out = out;
  for (std::size_t i = 1; i < suffix.size(); ++i) {
    Unfinished& u = Push();
    u.last_in = static_cast<std::uint8_t>(suffix[i]);
    u.has_last_t = true;
  }
  PushEmpty(true);
}

vesko::Status Builder::CompileFrom(std::size_t p) {
  std::uint64_t addr = kDeadAddress;
  while (p + 1 < depth_) {
    Unfinished& u = stack_[--depth_];
    // The first entry popped is the end of the last key: nothing pending.
    if (addr != kDeadAddress && u.has_last_t) u.node.trans.push_back(BuilderTransition{u.last_out, addr, u.last_in});
    auto a = Compile(u.node);
    if (!a) return vesko::Fail(a.error());
    addr = *a;
  }
  Unfinished& top = stack_[depth_ - 1];
  if (top.has_last_t) {
    top.node.trans.push_back(BuilderTransition{top.last_out, addr, top.last_in});
    top.has_last_t = false;
    top.last_out = 0;
    top.last_in = 0;
  }
  return vesko::Ok();
}

vesko::Result<std::uint64_t> Builder::Compile(const BuilderNode& node) {
  if (node.final && node.trans.empty() && node.final_output == 0) return kFinalLeafAddress;
  Cell* cell = nullptr;
  std::uint64_t found = 0;
  if (RegistryEntry(node, &cell, &found)) return found;
  auto a = encoder_->EncodeState(node, last_addr_);
  if (!a) return a;
  last_addr_ = *a;
  if (cell != nullptr) cell->addr = *a;
  return *a;
}

bool Builder::CellHolds(const Cell& c, const BuilderNode& node, std::uint64_t h) const {
  if (!c.occupied || c.hash != h) return false;
  if (c.node != nullptr) return Equiv(*c.node, node);
  if (c.final != node.final || c.final_output != node.final_output) return false;
  if (node.trans.size() != (c.has_trans ? 1u : 0u)) return false;
  if (!c.has_trans) return true;
  const BuilderTransition& t = node.trans[0];
  return t.in == c.trans.in && t.addr == c.trans.addr && t.out == c.trans.out;
}

void Builder::ClearCell(Cell& c) {
  PutNode(c.node);
  c = Cell{};
}

void Builder::StoreInCell(Cell& c, const BuilderNode& node, std::uint64_t h) {
  PutNode(c.node);
  FillCell(c, node, h);
}

inline void Builder::FillCell(Cell& c, const BuilderNode& node, std::uint64_t h) {
  c.occupied = true;
  c.hash = h;
  c.addr = 0;
  if (node.trans.size() <= 1) {
    c.node = nullptr;
    c.final = node.final;
    c.final_output = node.final_output;
    c.has_trans = !node.trans.empty();
    c.trans = c.has_trans ? node.trans[0] : BuilderTransition{};
    return;
  }
  // The path's node is used again for the next key: the cell keeps a copy.
  c.final = false;
  c.final_output = 0;
  c.has_trans = false;
  c.trans = BuilderTransition{};
  c.node = GetNode();
  c.node->final = node.final;
  c.node->final_output = node.final_output;
  c.node->trans.assign(node.trans.begin(), node.trans.end());
}

bool Builder::RegistryEntry(const BuilderNode& node, Cell** cell, std::uint64_t* addr) {
  *cell = nullptr;
  if (table_.empty()) return false;
  const std::uint64_t h = HashNode(node);
  Cell* base = table_.data() + (h % table_size_) * mru_size_;
  if (mru_size_ == 1) {
    Cell& c = base[0];
    if (CellHolds(c, node, h)) {
      *addr = c.addr;
      return true;
    }
    if (!c.occupied) used_cells_.push_back(static_cast<std::size_t>(&c - table_.data()));
    StoreInCell(c, node, h);
    *cell = &c;
    return false;
  }
  // Buckets are kept in most-recently-used order; a hit or a new node
  // moves to the front and the least recently used node falls out.
  for (std::uint64_t i = 0; i < mru_size_; ++i) {
    if (CellHolds(base[i], node, h)) {
      const Cell hit = base[i];
      std::copy_backward(base, base + i, base + i + 1);
      base[0] = hit;
      *addr = hit.addr;
      return true;
    }
  }
  Cell& last = base[mru_size_ - 1];
  if (!last.occupied) {
    // The bucket fills from the back; record the cell it will fill up to.
    used_cells_.push_back(static_cast<std::size_t>(&last - table_.data()));
  }
  // The least recently used node falls out, the others move down one, and
  // the new node is written straight into the front cell.
  PutNode(last.node);
  std::copy_backward(base, base + mru_size_ - 1, base + mru_size_);
  FillCell(base[0], node, h);
  *cell = &base[0];
  return false;
}

void Builder::ClearRegistry() {
  // A bucket's cells move around within the bucket, so clear whole buckets.
  for (const std::size_t i : used_cells_) {
    Cell* base = table_.data() + (i / mru_size_) * mru_size_;
    for (std::uint64_t j = 0; j < mru_size_; ++j) ClearCell(base[j]);
  }
  used_cells_.clear();
}

vesko::Status Builder::Close() {
  if (closed_) return vesko::Fail("builder already closed");
  if (auto st = CompileFrom(0); !st) return st;
  depth_ = 0;
  auto a = Compile(stack_[0].node);
  if (!a) return vesko::Fail(a.error());
  closed_ = true;
  return encoder_->Finish(len_, *a);
}

vesko::Status Builder::Reset(Output* out) {
  depth_ = 0;
  ClearRegistry();
  PushEmpty(false);
  last_len_ = 0;
  has_last_ = false;
  len_ = 0;
  last_addr_ = kDeadAddress;
  closed_ = false;
  encoder_->Reset(out);
  return encoder_->Start();
}

}  // namespace tormel
