// Writing version-1 transducer nodes, header and footer.
#ifndef TORMEL_ENCODER_H_
#define TORMEL_ENCODER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "tormel/writer.h"

namespace tormel {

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
vesko::Result<std::unique_ptr<EncoderV1>> LoadEncoder(int version, Output* out);

}  // namespace tormel

#endif  // TORMEL_ENCODER_H_
