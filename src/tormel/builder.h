// Building a transducer from keys in ascending order.
#ifndef TORMEL_BUILDER_H_
#define TORMEL_BUILDER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tormel/encoder.h"
#include "tormel/writer.h"

namespace tormel {

// "values not inserted in lexicographic order"
extern const vesko::Error ErrInsertOutOfOrder;

struct BuilderOpts {
  // Format version of the encoder.
  int encoder = 1;
  // Buckets of the node registry; 0 switches node sharing off.
  int registry_table_size = 10000;
  // Cells per bucket; 0 also switches node sharing off.
  int registry_mru_size = 2;
};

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
  // Room for a last key of `need` bytes, keeping the bytes held.
  [[gnu::noinline]] void GrowLast(std::size_t need);
  void AddOutputPrefix(Unfinished& u, std::uint64_t prefix);
  vesko::Status CompileFrom(std::size_t p);
  vesko::Result<std::uint64_t> Compile(const BuilderNode& node);
  void AddSuffix(std::string_view suffix, std::uint64_t out);
  // Registry lookup: true with the address on a hit; on a miss `*cell` is
  // the cell that now stands for `node` (or nullptr when sharing is off).
  bool RegistryEntry(const BuilderNode& node, Cell** cell, std::uint64_t* addr);
  bool CellHolds(const Cell& c, const BuilderNode& node, std::uint64_t h) const;
  void StoreInCell(Cell& c, const BuilderNode& node, std::uint64_t h);
  // Writes `node` into `c`, whose kept node (if any) is already given back.
  void FillCell(Cell& c, const BuilderNode& node, std::uint64_t h);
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
  // The last key's bytes, last_[0, last_len_), in a buffer of last_cap_.
  std::unique_ptr<char[]> last_;
  std::size_t last_len_ = 0;
  std::size_t last_cap_ = 0;
  bool has_last_ = false;
  std::uint64_t len_ = 0;
  std::uint64_t last_addr_ = 1;
  bool closed_ = false;
};

}  // namespace tormel

#endif  // TORMEL_BUILDER_H_
