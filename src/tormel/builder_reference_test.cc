// The builder against a frozen copy of its earlier, plainer self: both must
// write the same bytes for word lists taken from the system's documentation,
// over many sizes, output shapes and registry settings, fresh and reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tormel/builder.h"
#include "tormel/format.h"
#include "tormel/writer.h"

namespace tormel::reference {

// Writing version-1 transducer nodes, header and footer.




// A transition of a node under construction.
struct BuilderTransition {
  std::uint64_t out = 0;
  std::uint64_t addr = 0;  // target address, already written (or 0)
  std::uint8_t in = 0;
};

// A node under construction; transitions in ascending input order.
struct BuilderNode {
  std::uint64_t final_output = 0;
  std::vector<BuilderTransition> trans;
  bool final = false;

  void Reset() {
    final_output = 0;
    trans.clear();
    final = false;
  }
};

// Writes nodes in the version-1 byte format through a buffered writer.
class EncoderV1 {
 public:
  explicit EncoderV1(Output* out) : w_(out) {}

  // Writes the header (version 1, type 0).
  vesko::Status Start();
  // Writes `node` in the smallest form that fits and returns its address; a
  // final node without transitions and final output 0 is not written and
  // has address 0. `last_addr` is the address of the node written last.
  vesko::Result<std::uint64_t> EncodeState(const BuilderNode& node, std::uint64_t last_addr);
  // Writes the footer and flushes the output.
  vesko::Status Finish(std::uint64_t len, std::uint64_t root);
  // Points the encoder at another stream; the position starts again at 0.
  void Reset(Output* out) { w_.Reset(out); }

 private:
  vesko::Result<std::uint64_t> EncodeOne(const BuilderNode& node, std::uint64_t last_addr);
  vesko::Result<std::uint64_t> EncodeMany(const BuilderNode& node);

  Writer w_;
  std::vector<std::uint64_t> deltas_;  // scratch for many-transition nodes
};

// The encoder of a registered format version; "no encoder for version %d
// registered" for any other.
vesko::Result<std::unique_ptr<EncoderV1>> LoadReferenceEncoder(int version, Output* out);







#define REFERENCE_TRY(expr)                                             \
  do {                                                               \
    if (auto tormel_st_ = (expr); !tormel_st_) return vesko::Fail(std::move(tormel_st_).error()); \
  } while (0)

vesko::Status EncoderV1::Start() {
  std::uint8_t header[kHeaderSize] = {};
  header[0] = static_cast<std::uint8_t>(kVersion);  // version 1, type 0, both u64 LE
  auto n = w_.Write(vesko::Bytes(reinterpret_cast<const std::byte*>(header), sizeof header));
  if (!n) return vesko::Fail(n.error());
  if (*n < kHeaderSize) return vesko::Fail(fmt::format("short write of header {}/{}", *n, kHeaderSize));
  return vesko::Ok();
}

vesko::Status EncoderV1::Finish(std::uint64_t len, std::uint64_t root) {
  std::uint8_t footer[kFooterSize];
  for (int i = 0; i < 8; ++i) {
    footer[i] = static_cast<std::uint8_t>(len >> (8 * i));
    footer[8 + i] = static_cast<std::uint8_t>(root >> (8 * i));
  }
  auto n = w_.Write(vesko::Bytes(reinterpret_cast<const std::byte*>(footer), sizeof footer));
  if (!n) return vesko::Fail(n.error());
  if (*n < kFooterSize) return vesko::Fail(fmt::format("short write of footer {}/{}", *n, kFooterSize));
  return w_.Flush();
}

namespace {

// Where a node's bytes go: straight into room the writer made for all of
// them, or through its checked calls.
struct InPlace {
  std::uint8_t* p;
  vesko::Status Byte(std::uint8_t b) {
    *p++ = b;
    return vesko::Ok();
  }
  // The `n` low bytes of `v`, least significant first; the room holds 8.
  vesko::Status Packed(std::uint64_t v, int n) {
    std::uint64_t le = v;
    if constexpr (std::endian::native == std::endian::big) le = __builtin_bswap64(le);
    std::memcpy(p, &le, 8);
    p += n;
    return vesko::Ok();
  }
};

struct Checked {
  Writer& w;
  vesko::Status Byte(std::uint8_t b) { return w.WriteByte(b); }
  vesko::Status Packed(std::uint64_t v, int n) { return w.WritePackedUintIn(v, n); }
};

// Writes a node through `emit`, given an InPlace where the writer has
// `room` bytes for it, else a Checked.
template <class Emit>
vesko::Status WriteNode(Writer& w, std::size_t room, const Emit& emit) {
  if (std::uint8_t* const at = w.Room(room)) {
    InPlace o{at};
    (void)emit(o);
    w.Commit(static_cast<std::size_t>(o.p - at));
    return vesko::Ok();
  }
  Checked o{w};
  return emit(o);
}

// A one-transition node whose target is not the node written last.
template <class Out>
vesko::Status EmitOne(Out& o, const BuilderTransition& t, std::uint8_t code, std::uint64_t delta, int tsize) {
  int osize = 0;
  if (t.out != 0) {
    osize = PackedSize(t.out);
    REFERENCE_TRY(o.Packed(t.out, osize));
  }
  REFERENCE_TRY(o.Packed(delta, tsize));
  REFERENCE_TRY(o.Byte(EncodePackSize(tsize, osize)));
  if (code == 0) REFERENCE_TRY(o.Byte(t.in));
  return o.Byte(static_cast<std::uint8_t>(0x80 | code));
}

template <class Out>
vesko::Status EmitMany(Out& o, const BuilderNode& node, const std::vector<std::uint64_t>& deltas, int tsize,
                       int osize) {
  const std::size_t n = node.trans.size();
  if (node.final && osize > 0) REFERENCE_TRY(o.Packed(node.final_output, osize));
  if (osize > 0) {
    for (std::size_t i = n; i-- > 0;) REFERENCE_TRY(o.Packed(node.trans[i].out, osize));
  }
  for (std::size_t i = n; i-- > 0;) REFERENCE_TRY(o.Packed(deltas[i], tsize));
  for (std::size_t i = n; i-- > 0;) REFERENCE_TRY(o.Byte(node.trans[i].in));
  REFERENCE_TRY(o.Byte(EncodePackSize(tsize, osize)));
  std::uint8_t flag = node.final ? 0x40 : 0x00;
  if (n >= 1 && n < 64) {
    flag |= static_cast<std::uint8_t>(n);
  } else {
    // Count byte: 0 for none, the count for 64..255, 1 for all 256.
    REFERENCE_TRY(o.Byte(n == 256 ? 1 : static_cast<std::uint8_t>(n)));
  }
  return o.Byte(flag);
}

}  // namespace

vesko::Result<std::uint64_t> EncoderV1::EncodeState(const BuilderNode& node, std::uint64_t last_addr) {
  if (node.trans.empty() && node.final && node.final_output == 0) return kFinalLeafAddress;
  if (node.trans.size() == 1 && !node.final) return EncodeOne(node, last_addr);
  return EncodeMany(node);
}

vesko::Result<std::uint64_t> EncoderV1::EncodeOne(const BuilderNode& node, std::uint64_t last_addr) {
  const BuilderTransition& t = node.trans[0];
  const std::uint8_t code = EncodeCommon(t.in);
  if (t.out == 0 && t.addr == last_addr) {
    // The target ends right below: input (if not common) and flag only.
    if (code == 0) REFERENCE_TRY(w_.WriteByte(t.in));
    REFERENCE_TRY(w_.WriteByte(static_cast<std::uint8_t>(0xC0 | code)));
    return static_cast<std::uint64_t>(w_.Counter() - 1);
  }
  const auto p = static_cast<std::uint64_t>(w_.Counter());
  const std::uint64_t delta = t.addr == kFinalLeafAddress ? 0 : p - t.addr;
  const int tsize = PackedSize(delta);
  // Output and target take 8 bytes of room each, the rest three.
  REFERENCE_TRY(WriteNode(w_, 8 + 8 + 3, [&](auto& o) { return EmitOne(o, t, code, delta, tsize); }));
  return static_cast<std::uint64_t>(w_.Counter() - 1);
}

vesko::Result<std::uint64_t> EncoderV1::EncodeMany(const BuilderNode& node) {
  const auto p = static_cast<std::uint64_t>(w_.Counter());
  const std::size_t n = node.trans.size();
  deltas_.resize(n);
  int tsize = 0;
  bool any_out = node.final && node.final_output != 0;
  int osize = node.final ? PackedSize(node.final_output) : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const BuilderTransition& t = node.trans[i];
    const std::uint64_t d = t.addr == kFinalLeafAddress ? 0 : p - t.addr;
    deltas_[i] = d;
    tsize = std::max(tsize, PackedSize(d));
    if (t.out != 0) {
      any_out = true;
      osize = std::max(osize, PackedSize(t.out));
    }
  }
  if (!any_out) osize = 0;

  // Each output and target takes 8 bytes of room, each input one, and the
  // sizes, count and flag three.
  REFERENCE_TRY(WriteNode(w_, 8 * (2 * n + 1) + n + 3, [&](auto& o) { return EmitMany(o, node, deltas_, tsize, osize); }));
  return static_cast<std::uint64_t>(w_.Counter() - 1);
}

vesko::Result<std::unique_ptr<EncoderV1>> LoadReferenceEncoder(int version, Output* out) {
  // The registry of encoders: version 1 is the only format there is.
  if (version != kVersion) return vesko::Fail(fmt::format("no encoder for version {} registered", version));
  return std::make_unique<EncoderV1>(out);
}

// Building a transducer from keys in ascending order.




// "values not inserted in lexicographic order"


// Turns (key, value) pairs given in ascending bytewise key order into a
// transducer written to an output stream as the keys arrive. Only the path
// of the last key is kept in memory; a bounded registry of recently written
// nodes lets equal suffixes share one node. One thread at a time.
class Builder {
 public:
  // Makes a builder and writes the header; "no encoder for version %d
  // registered" for an unknown encoder version.
  static vesko::Result<std::unique_ptr<Builder>> New(Output* out, std::optional<BuilderOpts> opts = std::nullopt);

  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Adds one key. A key below the previous one fails with
  // ErrInsertOutOfOrder and changes nothing; a key equal to the previous
  // one keeps the value given first (the key count still grows).
  vesko::Status Insert(std::string_view key, std::uint64_t value);

  // Writes what is left, the root and the footer, and flushes.
  vesko::Status Close();

  // Readies the builder for a new transducer on `out`, keeping its memory.
  vesko::Status Reset(Output* out);

 private:
  // The nodes of the last key's path live in the stack itself, one per
  // depth, and keep their memory from key to key: a key's new nodes are
  // the ones the previous keys used at the same depths, still in the cache.
  struct Unfinished {
    BuilderNode node;
    std::uint64_t last_out = 0;
    std::uint8_t last_in = 0;
    bool has_last_t = false;
  };
  // One registry cell. Nodes with at most one transition (most of them)
  // are kept inline, so that a lookup touches only the table; larger nodes
  // are kept as they are, owned by the cell.
  struct Cell {
    std::uint64_t hash = 0;  // compared before the node is
    std::uint64_t addr = 0;
    BuilderNode* node = nullptr;  // the kept node when not inline
    std::uint64_t final_output = 0;
    BuilderTransition trans;
    bool occupied = false;
    bool final = false;
    bool has_trans = false;
  };

  explicit Builder(const BuilderOpts& opts);

  BuilderNode* GetNode();
  void PutNode(BuilderNode* n);

  // Readies the node of the next depth and returns it.
  Unfinished& Push();
  // One more depth than the stack has held so far.
  [[gnu::noinline]] void Grow();
  void PushEmpty(bool final);
  void AddOutputPrefix(Unfinished& u, std::uint64_t prefix);
  vesko::Status CompileFrom(std::size_t p);
  vesko::Result<std::uint64_t> Compile(const BuilderNode& node);
  void AddSuffix(std::string_view suffix, std::uint64_t out);
  // Registry lookup: true with the address on a hit; on a miss `*cell` is
  // the cell that now stands for `node` (or nullptr when sharing is off).
  bool RegistryEntry(const BuilderNode& node, Cell** cell, std::uint64_t* addr);
  bool CellHolds(const Cell& c, const BuilderNode& node, std::uint64_t h) const;
  void StoreInCell(Cell& c, const BuilderNode& node, std::uint64_t h);
  void ClearCell(Cell& c);
  void ClearRegistry();

  BuilderOpts opts_;
  std::unique_ptr<EncoderV1> encoder_;
  // The path's nodes are stack_[0, depth_); the ones above keep their
  // memory for later keys.
  std::vector<Unfinished> stack_;
  std::size_t depth_ = 0;
  std::vector<Cell> table_;
  // Cells that hold a node, so that Reset touches only those: one builder
  // is reset for every field of a segment.
  std::vector<std::size_t> used_cells_;
  std::uint64_t table_size_ = 0;
  std::uint64_t mru_size_ = 0;
  std::vector<std::unique_ptr<BuilderNode>> nodes_;  // owns every kept node
  // The pool's free nodes. Kept outside the nodes so that returning one does
  // not touch it (registry evictions would otherwise miss the cache).
  std::vector<BuilderNode*> free_;
  std::string last_;
  bool has_last_ = false;
  std::uint64_t len_ = 0;
  std::uint64_t last_addr_ = 1;
  bool closed_ = false;
};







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
  last_.reserve(64);
}

Builder::~Builder() = default;

vesko::Result<std::unique_ptr<Builder>> Builder::New(Output* out, std::optional<BuilderOpts> opts) {
  const BuilderOpts o = opts.value_or(BuilderOpts{});
  auto enc = LoadReferenceEncoder(o.encoder, out);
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
  if (has_last_ && key < std::string_view(last_)) return vesko::Fail(tormel::ErrInsertOutOfOrder);
  if (key.empty()) {
    len_ = 1;
    stack_[0].node.final = true;
    stack_[0].node.final_output = value;
    return vesko::Ok();
  }

  // Walk the prefix shared with the last key, keeping on each pending
  // transition only the part of its output that this key shares too.
  std::size_t i = 0;
  std::uint64_t out = value;
  while (i < key.size() && i < depth_) {
    Unfinished& s = stack_[i];
    if (!s.has_last_t || s.last_in != static_cast<std::uint8_t>(key[i])) break;
    const std::uint64_t common = std::min(s.last_out, out);
    const std::uint64_t extra = s.last_out - common;
    s.last_out = common;
    if (extra != 0) AddOutputPrefix(stack_[i + 1], extra);
    out -= common;
    ++i;
  }

  ++len_;
  if (auto st = CompileFrom(i); !st) return st;
  last_.assign(key);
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
  ClearCell(c);
  c.occupied = true;
  c.hash = h;
  if (node.trans.size() <= 1) {
    c.final = node.final;
    c.final_output = node.final_output;
    c.has_trans = !node.trans.empty();
    if (c.has_trans) c.trans = node.trans[0];
    return;
  }
  // The path's node is used again for the next key: the cell keeps a copy.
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
  StoreInCell(last, node, h);
  const Cell moved = last;
  std::copy_backward(base, base + mru_size_ - 1, base + mru_size_);
  base[0] = moved;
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
  last_.clear();
  has_last_ = false;
  len_ = 0;
  last_addr_ = kDeadAddress;
  closed_ = false;
  encoder_->Reset(out);
  return encoder_->Start();
}


#undef REFERENCE_TRY

}  // namespace tormel::reference

namespace tormel {
namespace {

// The words of the licence texts and of every package's copyright file:
// runs of letters and digits plus any byte above 0x7f, kept as they are
// (mixed case, UTF-8), sorted and distinct.
const std::vector<std::string>& DocWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> files;
    std::error_code ec;
    for (const char* dir : {"/usr/share/common-licenses"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path().string());
    }
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/doc", ec)) {
      files.push_back((e.path() / "copyright").string());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> w;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string text = ss.str();
      std::string cur;
      for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c >= 0x80) {
          cur.push_back(ch);
        } else if (!cur.empty()) {
          w.push_back(cur);
          cur.clear();
        }
      }
      if (!cur.empty()) w.push_back(cur);
    }
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }();
  return words;
}

// Every `step`-th word, up to `n` of them.
std::vector<std::string> Pick(const std::vector<std::string>& all, std::size_t n, std::size_t step) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size() && out.size() < n; i += step) out.push_back(all[i]);
  return out;
}

// The words spelt backwards, sorted: long shared suffixes become shared
// prefixes and the reverse.
std::vector<std::string> Reversed(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& s : all) out.emplace_back(s.rbegin(), s.rend());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Output of key `i` in each shape the segments use or could: ordinals,
// none, large, few distinct values, and lengths (shared by many keys).
std::uint64_t Value(int shape, std::size_t i, const std::string& key) {
  switch (shape) {
    case 0: return i;
    case 1: return 0;
    case 2: return (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL) >> (i % 40);
    case 3: return i % 3;
    default: return key.size() * 1000 + static_cast<std::uint64_t>(static_cast<unsigned char>(key[0]));
  }
}

template <class B>
std::string Build(B& b, std::string* out, const std::vector<std::string>& keys, int shape, bool dup) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(b.Insert(keys[i], Value(shape, i, keys[i])));
    if (dup && i % 7 == 0) {
      EXPECT_TRUE(b.Insert(keys[i], 5));
    }
  }
  EXPECT_TRUE(b.Close());
  return *out;
}

TEST(BuilderReference, DocWordsGiveTheSameBytes) {
  const auto& all = DocWords();
  if (all.size() < 1000) GTEST_SKIP() << "too few documentation files here";
  const std::vector<std::string> rev = Reversed(all);
  std::vector<std::vector<std::string>> sets = {
      Pick(all, 1, 1),   Pick(all, 2, 1),     Pick(all, 17, 3),   Pick(all, 300, 1), Pick(all, 5000, 7),
      Pick(all, all.size(), 1), Pick(rev, 20000, 3), Pick(rev, rev.size(), 1),
  };
  sets.push_back({""});
  sets.push_back({"", "a", "ab", "abc", "b"});
  std::vector<BuilderOpts> opts(5);
  opts[1].registry_table_size = 0;
  opts[2].registry_table_size = 7;
  opts[2].registry_mru_size = 1;
  opts[3].registry_table_size = 101;
  opts[3].registry_mru_size = 3;
  opts[4].registry_mru_size = 0;

  std::string got_out;
  std::string want_out;
  StringOutput got_sink(&got_out);
  StringOutput want_sink(&want_out);
  for (std::size_t o = 0; o < opts.size(); ++o) {
    // One builder of each kind is reset from set to set, as the segment writer does.
    auto kept = Builder::New(&got_sink, opts[o]);
    auto kept_ref = reference::Builder::New(&want_sink, opts[o]);
    ASSERT_TRUE(kept && kept_ref);
    bool first = true;
    for (std::size_t s = 0; s < sets.size(); ++s) {
      for (int shape = 0; shape < 5; ++shape) {
        // The largest sets only with the default registry and without one,
        // and in three output shapes, to keep the test quick.
        if (sets[s].size() > 10000 && (o > 1 || shape % 2 == 1)) continue;
        const bool dup = (s + static_cast<std::size_t>(shape)) % 2 == 0;
        SCOPED_TRACE(fmt::format("opts {} set {} ({} keys) shape {}", o, s, sets[s].size(), shape));
        std::string fresh_out;
        StringOutput fresh_sink(&fresh_out);
        auto fresh = Builder::New(&fresh_sink, opts[o]);
        ASSERT_TRUE(fresh);
        const std::string got = Build(**fresh, &fresh_out, sets[s], shape, dup);
        std::string fresh_ref_out;
        StringOutput fresh_ref_sink(&fresh_ref_out);
        auto fresh_ref = reference::Builder::New(&fresh_ref_sink, opts[o]);
        ASSERT_TRUE(fresh_ref);
        const std::string fresh_want = Build(**fresh_ref, &fresh_ref_out, sets[s], shape, dup);

        got_out.clear();
        want_out.clear();
        if (!first) {
          ASSERT_TRUE((*kept)->Reset(&got_sink));
          ASSERT_TRUE((*kept_ref)->Reset(&want_sink));
        }
        first = false;
        const std::string reset_got = Build(**kept, &got_out, sets[s], shape, dup);
        const std::string want = Build(**kept_ref, &want_out, sets[s], shape, dup);
        ASSERT_EQ(got.size(), fresh_want.size());
        ASSERT_TRUE(got == fresh_want);
        ASSERT_EQ(reset_got.size(), want.size());
        ASSERT_TRUE(reset_got == want);
      }
    }
  }
}

// A key is refused exactly when it sorts below the last one bytewise
// (bytes above 0x7f after the ASCII ones, a prefix before its extensions),
// as the earlier builder refused it; a refused key changes nothing.
TEST(BuilderReference, OrderIsCheckedBytewise) {
  const std::vector<std::string> keys = {
      "",         "a",        "ab",        "abc",       "abcdefgh",  "abcdefghi", "abcdefgi",
      "abcdefgh\x80", "b",   "\x7f",      "\x80",     "\xc3\xa9", "\xff",     "zzzzzzzzzzzzzzzzz",
      "zzzzzzzzzzzzzzzzy", "zzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzzz\x01",
  };
  for (const auto& first : keys) {
    for (const auto& second : keys) {
      SCOPED_TRACE(fmt::format("{:?} then {:?}", first, second));
      std::string got_out;
      std::string want_out;
      StringOutput got_sink(&got_out);
      StringOutput want_sink(&want_out);
      auto got = Builder::New(&got_sink);
      auto want = reference::Builder::New(&want_sink);
      ASSERT_TRUE(got && want);
      ASSERT_TRUE((*got)->Insert(first, 3));
      ASSERT_TRUE((*want)->Insert(first, 3));
      const auto g = (*got)->Insert(second, 9);
      const auto w = (*want)->Insert(second, 9);
      ASSERT_EQ(g.has_value(), w.has_value());
      EXPECT_EQ(g.has_value(), !(std::string_view(second) < std::string_view(first)));
      if (!g) {
        EXPECT_TRUE(g.error().Is(ErrInsertOutOfOrder));
      }
      // The builder goes on from the first key as if the refused one had not come.
      ASSERT_TRUE((*got)->Insert("\xff\xff\xff", 1));
      ASSERT_TRUE((*want)->Insert("\xff\xff\xff", 1));
      ASSERT_TRUE((*got)->Close());
      ASSERT_TRUE((*want)->Close());
      EXPECT_TRUE(got_out == want_out);
    }
  }
}

}  // namespace
}  // namespace tormel
