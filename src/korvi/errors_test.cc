/*
 * Checks that the table of error codes and messages agrees with ErrorOf, ErrorMessage and
 * ErrorCodeOf, and that a code can still be read back after its error has been wrapped.
 */
#include "korvi/errors.h"

#include <gtest/gtest.h>

namespace korvi {
namespace {

TEST(ErrorsTest, CodesHaveFixedMessagesAndSurviveWrapping) {
  struct Case {
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {ErrorCode::kIndexPathExists, "cannot create new index, path already exists"},
      {ErrorCode::kIndexPathDoesNotExist, "cannot open index, path does not exist"},
      {ErrorCode::kIndexMetaMissing, "cannot open index, metadata missing"},
      {ErrorCode::kIndexMetaCorrupt, "cannot open index, metadata corrupt"},
      {ErrorCode::kIndexClosed, "index is closed"},
      {ErrorCode::kAliasMulti, "cannot perform single index operation on multiple index alias"},
      {ErrorCode::kAliasEmpty, "cannot perform operation on empty alias"},
      {ErrorCode::kUnknownIndexType, "unknown index type"},
      {ErrorCode::kEmptyID, "document ID cannot be empty"},
      {ErrorCode::kIndexReadInconsistency, "index read inconsistency detected"},
      {ErrorCode::kTwoPhaseSearchInconsistency, "2-phase search failed, likely due to an overlapping topology change"},
      {ErrorCode::kSynonymSearchNotSupported, "synonym search not supported"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the expectations below are shared by all rows.
    SCOPED_TRACE(c.message);
    const vesko::Error& err = ErrorOf(c.code);
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(ErrorMessage(c.code), c.message);
    // Wrapping adds outer context, so matching has to look through it to the inner error.
    const vesko::Error wrapped = vesko::Error::Wrap("open index", err);
    EXPECT_TRUE(wrapped.Is(err));
    // Guards the dereference below; a failure here ends the whole test, not just this row.
    ASSERT_TRUE(ErrorCodeOf(wrapped).has_value());
    EXPECT_EQ(*ErrorCodeOf(wrapped), c.code);
  }
  EXPECT_FALSE(ErrorCodeOf(vesko::Error("plain")).has_value());
  // Equal text is not enough to match: Is tells this new error apart from ErrIndexClosed.
  EXPECT_FALSE(vesko::Error("index is closed").Is(ErrIndexClosed));
}

}  // namespace
}  // namespace korvi
