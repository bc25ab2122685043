// Text differences and patches: the difference of two texts as a list of
// equal, deleted and inserted runs, patches made from it, their textual form
// (hunk headers "@@ -a,b +c,d @@" followed by percent-encoded lines marked
// " ", "-" and "+") and fuzzy application of patches to a text that may have
// drifted.
//
// Texts are UTF-8. Differences are computed over code points, so a run never
// splits a character; every position and length (hunk headers, match
// locations) counts bytes. Bytes that are no valid UTF-8 survive unchanged.
#ifndef VESKO_PLATFORM_DMP_DMP_H_
#define VESKO_PLATFORM_DMP_DMP_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesko::platform::dmp {

enum class Op : std::int8_t { Delete = -1, Equal = 0, Insert = 1 };

struct Diff {
  Op op = Op::Equal;
  std::string text;
  friend bool operator==(const Diff&, const Diff&) = default;
};
using Diffs = std::vector<Diff>;

struct Patch {
  Diffs diffs;
  std::int64_t start1 = 0;
  std::int64_t start2 = 0;
  std::int64_t length1 = 0;
  std::int64_t length2 = 0;
};
using Patches = std::vector<Patch>;

// The engine's settings; the defaults are the customary ones.
struct Settings {
  double diffTimeout = 1.0;  // seconds; <= 0: no limit
  int diffEditCost = 4;
  double matchThreshold = 0.5;
  int matchDistance = 1000;
  double patchDeleteThreshold = 0.5;
  int patchMargin = 4;
  int matchMaxBits = 32;
};

class Engine {
 public:
  Engine() = default;
  explicit Engine(const Settings& s) : s_(s) {}
  const Settings& settings() const { return s_; }

  // The differences that turn `a` into `b`. `checklines` allows the
  // line-level pass on long texts (faster, slightly less minimal).
  Diffs DiffMain(std::string_view a, std::string_view b, bool checklines = true) const;
  // DiffMain followed by the semantic clean-up (runs aligned to word and
  // line boundaries, short equalities absorbed).
  Diffs DiffSemantic(std::string_view a, std::string_view b, bool checklines = true) const;

  // The patches that turn `a` into the text `diffs` describe.
  Patches PatchMake(std::string_view a, const Diffs& diffs) const;
  // Applies `patches` to `text`; `applied` (when given) tells per patch
  // whether it found its place. Patches that cannot be placed are skipped.
  std::string PatchApply(const Patches& patches, std::string_view text, std::vector<bool>* applied = nullptr) const;

 private:
  Settings s_;
};

// The textual form of patches.
std::string PatchToText(const Patches& patches);
// Parses the textual form; "invalid patch string: ..." and the like.
Result<Patches> PatchFromText(std::string_view text);

// The text before (`a`) and after (`b`) the differences.
std::string DiffText1(const Diffs& diffs);
std::string DiffText2(const Diffs& diffs);
// The number of inserted, deleted or substituted bytes.
std::int64_t DiffLevenshtein(const Diffs& diffs);
// The position in the newer text of byte `loc` of the older one.
std::int64_t DiffXIndex(const Diffs& diffs, std::int64_t loc);

// Percent-encoding of patch lines: bytes outside the unreserved set and
// the marks ! ~ * ' ( ) ; / ? : @ & = + $ , # and space become %XX.
std::string EncodeLine(std::string_view text);
Result<std::string> DecodeLine(std::string_view text);

}  // namespace vesko::platform::dmp

#endif  // VESKO_PLATFORM_DMP_DMP_H_
