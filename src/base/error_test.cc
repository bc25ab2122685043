/*
 * Covers the text, identity and code of errors along their cause chains, and the macros that pass
 * failures on to the caller. Two sentinels with the same text serve to tell comparison by identity
 * from comparison by text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vesko {
namespace {

const Error ErrSample = Error::Sentinel("sample failure");
const Error ErrOther = Error::Sentinel("sample failure");  // same text, other identity

TEST(Error, WrapBuildsTextAndKeepsChain) {
  Error e = Error::Wrap("read config file", Error::Wrap("open /x", ErrSample));
  EXPECT_EQ(e.text(), "read config file: open /x: sample failure");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "open /x: sample failure");
  EXPECT_TRUE(e.Is(ErrSample));
  EXPECT_FALSE(e.Is(ErrOther)) << "sentinels compare by identity, not by text";
}

// A copy keeps the id of its sentinel, while a plain error has id 0 and so does not even match
// itself.
TEST(Error, IsIgnoresPlainErrorsAndSurvivesCopies) {
  Error plain("sample failure");
  EXPECT_FALSE(plain.Is(ErrSample));
  EXPECT_FALSE(plain.Is(plain)) << "plain errors are not sentinels";
  Error copy = ErrSample;
  EXPECT_TRUE(copy.Is(ErrSample));
  // WithCause takes the text as given, so the sentinel is found through the chain and not through
  // the wording.
  Error custom = Error::WithCause("could not load (sample failure)", copy);
  EXPECT_EQ(custom.text(), "could not load (sample failure)");
  EXPECT_TRUE(custom.Is(ErrSample));
}

TEST(Error, CodesAreFoundThroughTheChain) {
  // The outer error has no code of its own, so FindCode must step to its cause.
  Error e = Error::Wrap("save", Error("bad value", "invalid_value"));
  ASSERT_NE(e.FindCode(), nullptr);
  EXPECT_EQ(e.FindCode()->code(), "invalid_value");
  EXPECT_EQ(Error("x").FindCode(), nullptr);
}

// An error that stands for a sentinel with a code carries that code, so
// that it reads as a failure of that kind where only codes are looked at.
TEST(Error, WithSentinelCarriesTheSentinelsCode) {
  const Error coded = Error::Sentinel("refused", "no reply");
  const Error e = Error::WithSentinel("GET x: refused", coded, Error("refused"));
  EXPECT_TRUE(e.Is(coded));
  EXPECT_EQ(e.code(), "no reply");
  EXPECT_EQ(e.text(), "GET x: refused");
  // A sentinel without a code leaves the new error without one.
  EXPECT_EQ(Error::WithSentinel("y", ErrSample, Error("z")).code(), "");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail("odd value");
  return v / 2;
}

// The first macro declares h and the second assigns to it, as the left side is pasted in
// unchanged. The line number in the name of the hidden variable keeps the two uses in one scope
// from clashing.
Result<int> Quarter(int v) {
  VESKO_ASSIGN_OR_RETURN(int h, Half(v));
  VESKO_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

// The macro drops the value and passes on only the error, so a Result<int> can be checked in a
// function returning Status.
Status CheckQuarter(int v) {
  VESKO_RETURN_IF_ERROR_WRAP(Quarter(v), "quarter");
  return Ok();
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // 6 halves to 3, so it is the second Half that fails.
  EXPECT_EQ(Quarter(6).error().text(), "odd value");
  EXPECT_TRUE(CheckQuarter(4).has_value());
  EXPECT_EQ(CheckQuarter(2).error().text(), "quarter: odd value");
}

}  // namespace
}  // namespace vesko
