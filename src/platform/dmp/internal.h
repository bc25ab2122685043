// The code-point form the difference engine works in; shared by the files
// of this package only.
#ifndef VESKO_PLATFORM_DMP_INTERNAL_H_
#define VESKO_PLATFORM_DMP_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/dmp/dmp.h"

namespace vesko::platform::dmp::internal {

struct U32Diff {
  Op op = Op::Equal;
  std::u32string text;
};
using U32Diffs = std::vector<U32Diff>;

std::u32string ToCodePoints(std::string_view s);
std::string ToUTF8(std::u32string_view s);
Diffs ToUTF8(const U32Diffs& diffs);

// `timeout` in seconds; <= 0 for none.
U32Diffs DiffMain(std::u32string_view a, std::u32string_view b, bool checklines, double timeout);
void CleanupMerge(U32Diffs& diffs);
void CleanupSemantic(U32Diffs& diffs);
void CleanupSemanticLossless(U32Diffs& diffs);

}  // namespace vesko::platform::dmp::internal

#endif  // VESKO_PLATFORM_DMP_INTERNAL_H_
