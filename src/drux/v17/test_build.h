// Building in-memory segments from test documents, for the tests that read
// or merge them.
#ifndef DRUX_V17_TEST_BUILD_H_
#define DRUX_V17_TEST_BUILD_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "drux/v17/segment_base.h"
#include "drux/v17/test_docs.h"

namespace drux::v17::testing {

// Options of a stored, indexed text field with locations.
inline constexpr std::uint32_t kBody = kIS | korvi::FieldIndexingOptions::kIncludeTermVectors;

// The segment of `docs`; null, and a failed expectation, when it cannot be built.
inline std::unique_ptr<SegmentBase> Build(const std::vector<TestDoc*>& docs) {
  std::vector<korvi::Document*> in(docs.begin(), docs.end());
  auto r = New(in);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(r->first) : nullptr;
}

}  // namespace drux::v17::testing

#endif  // DRUX_V17_TEST_BUILD_H_
