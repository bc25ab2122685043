/*
 * Queues batch operations in flat storage and gives the stores their shared lookup, key-bound and
 * configuration helpers. Sets and deletes become offsets into one byte buffer, which OpAt turns
 * back into views when a store executes the batch; merges go to a separate map of operands by key.
 * No order is recorded between the two, so a store can only apply them as two groups.
 */
#include "korvi/index/umbrana/store/kv.h"

#include <cstring>

namespace korvi::umbrana::store {

const vesko::Error ErrWrongBatch = vesko::Error::Sentinel("wrong type of batch");
const vesko::Error ErrMergeFailed = vesko::Error::Sentinel("merge operator returned failure");
const vesko::Error ErrMustSpecifyPath = vesko::Error::Sentinel("must specify path");
const vesko::Error ErrInvalidArgument = vesko::Error::Sentinel("invalid argument");

namespace {
// Room reserved for the operations of a new batch.
constexpr std::size_t kBatchRoom = 1000;
}  // namespace

EmulatedBatch::EmulatedBatch(std::shared_ptr<const MergeOperator> mo) : mo_(std::move(mo)) {
  ops_.reserve(kBatchRoom);
}

void EmulatedBatch::Set(std::string_view key, std::string_view value) {
  // Offsets are stored instead of views because a later append may move the buffer. On an empty
  // batch, Set("ab", "xyz") records the key at 0 with length 2 and the value at 2 with length 3;
  // the next key starts at 5.
  const std::size_t key_at = bytes_.size();
  bytes_.append(key);
  const std::size_t value_at = bytes_.size();
  bytes_.append(value);
  ops_.push_back(RawOp{key_at, key.size(), value_at, value.size(), true});
}

void EmulatedBatch::Delete(std::string_view key) {
  const std::size_t key_at = bytes_.size();
  bytes_.append(key);
  ops_.push_back(RawOp{key_at, key.size(), 0, 0, false});
}

void EmulatedBatch::Merge(std::string_view key, std::string_view operand) {
  auto it = merges_.find(key);
  if (it == merges_.end()) {
    merges_.emplace(std::string(key), std::vector<std::string>{std::string(operand)});
    return;
  }
  std::vector<std::string>& operands = it->second;
  // Just the newest operand is offered for folding, which keeps the operands in queue order: with
  // a and b unfolded, c is tried against b and otherwise appended.
  if (auto folded = mo_->PartialMerge(key, operands.back(), operand)) {
    operands.back() = std::move(*folded);
  } else {
    operands.emplace_back(operand);
  }
}

void EmulatedBatch::Reset() {
  ops_.clear();
  bytes_.clear();
}

EmulatedBatch::Op EmulatedBatch::OpAt(std::size_t i) const {
  const RawOp& r = ops_[i];
  Op op{std::string_view(bytes_).substr(r.key_at, r.key_len), std::nullopt};
  // The flag, not the length, tells a set from a delete: Set("a", "") yields an empty value here,
  // a delete none.
  if (r.has_value) op.value = std::string_view(bytes_).substr(r.value_at, r.value_len);
  return op;
}

KVBatchEx NewEmulatedBatchEx(std::shared_ptr<const MergeOperator> mo, const KVBatchOptions& options) {
  KVBatchEx out;
  // A negative total counts as zero; cast directly, -1 would become the largest size_t.
  out.size = options.TotalBytes > 0 ? static_cast<std::size_t>(options.TotalBytes) : 0;
  out.buffer = std::make_unique<char[]>(out.size);  // value-initialised: zero-filled
  out.batch = std::make_unique<EmulatedBatch>(std::move(mo));
  return out;
}

vesko::Result<std::vector<std::optional<std::string>>> MultiGet(KVReader& reader,
                                                               std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    VESKO_ASSIGN_OR_RETURN(auto value, reader.Get(key));
    out.push_back(std::move(value));
  }
  return out;
}

std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  // The last byte is now at most 0xFE, so adding one cannot wrap: "a\xFF" loses its 0xFF and gives
  // "b".
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

std::optional<std::string> ConfigString(const registry::Config& config, std::string_view key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> ConfigBool(const registry::Config& config, std::string_view key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> ConfigNumber(const registry::Config& config, std::string_view key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  // Integers pass is_number too, so a configured 3 reads as 3.0.
  if (it == config.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace korvi::umbrana::store
