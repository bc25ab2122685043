/*
 * Runs short content streams through Interpret and compares a log of the callbacks. Trace builds a
 * document, interprets object 2 and writes each operator with the operands on the stack at that
 * moment. A raised Failure is appended to the same log, so a case can check the calls made before
 * it as well as its message.
 */
#include "pdf/interpret.h"

#include <gtest/gtest.h>

#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::BuildDoc;
using testing::O;
using testing::OpenBytes;
using testing::Raised;

// Runs object 2 of a document whose other objects are `objs`, recording
// each callback as "op(stack from bottom)" and popping nothing.
std::string Trace(const std::vector<O>& objs, bool popAll = true) {
  auto r = OpenBytes(BuildDoc(objs));
  if (!r) return "open error: " + r.error().text();
  std::string log;
  try {
    Interpret((*r)->resolve({}, objptr{2, 0}), [&](Stack& stk, std::string_view op) {
      std::vector<std::string> args;
      // Popping yields the top operand first, so the values are kept and walked backwards, both to
      // log them and to push them back when popAll is false.
      std::vector<Value> keep;
      while (stk.Len() > 0) keep.push_back(stk.Pop());
      for (auto it = keep.rbegin(); it != keep.rend(); ++it) args.push_back(it->String());
      if (!popAll) {
        for (auto it = keep.rbegin(); it != keep.rend(); ++it) stk.Push(*it);
      }
      log += std::string(op) + "(";
      for (std::size_t i = 0; i < args.size(); ++i) log += (i ? " " : "") + args[i];
      log += ") ";
    });
  } catch (const Failure& f) {
    log += std::string("raise: ") + f.what();
  }
  return log;
}

std::vector<O> One(const std::string& content) { return {{1, "<<>>"}, {2, "", content}}; }

TEST(InterpretTest, OperatorsAndOperands) {
  struct Case {
    std::string content;
    std::string want;
  };
  // In the long BI case the first EI does not follow white space and the second is followed by
  // byte 2, so the third one ends the image. In the case that defines key 7, both operands are
  // popped but nothing is stored, because the key is not a name.
  const std::vector<Case> cases = {
      {"BT /F1 12 Tf (Hi) Tj ET", "BT() Tf(/F1 12) Tj(\"Hi\") ET() "},
      {"[(a) -20 (b)] TJ", "TJ([\"a\" -20 \"b\"]) "},
      {"<</A 1>> ] >> null x", "x(<</A 1>> <nil> <nil> <nil>) "},
      {"pop dict pop 1 2 pop q", "q(1) "},
      {"begin", "raise: cannot begin non-dict"},
      {"end", "raise: mismatched begin/end"},
      {"/X 1 def", "raise: def without open dict"},
      {"currentdict", "raise: no current dictionary"},
      {"1 dict begin /X 5 def X end X", "X(5) "},
      {"1 dict begin 7 5 def currentdict end q", "q(<<>>) "},
      {"{ 1 } Q", "{() }(1) Q() "},
      {"[1 2 R]", "raise: unexpected keyword \"R\" parsing object"},
      {"BI /W 1 /H 1 ID \x01\xff" "EI) EI\x02 EI Q", "BI() ID(/W 1 /H 1) EI() Q() "},
      {"BI ID EI", "BI() ID() EI() "},
  };
  for (const Case& c : cases) EXPECT_EQ(Trace(One(c.content)), c.want) << c.content;
}

TEST(InterpretTest, LeftOperandsStayForTheNextOperator) {
  EXPECT_EQ(Trace(One("1 a 2 b"), false), "a(1) b(1 2) ");
}

TEST(InterpretTest, ContentArraysShareTheStacks) {
  std::vector<O> objs = {{1, "<<>>"}, {2, "[3 0 R 4 0 R]"}, {3, "", "BT (x)"}, {4, "", "Tj ET"}};
  EXPECT_EQ(Trace(objs), "BT() Tj(\"x\") ET() ");
  EXPECT_EQ(Trace({{1, "<<>>"}, {2, "[]"}}), "");
}

TEST(InterpretTest, NonStreamContentFailsOnRead) {
  // Getting a reader for a dictionary does not fail by itself; the error surfaces when the first
  // byte is asked for.
  EXPECT_EQ(Trace({{1, "<<>>"}, {2, "<</A 1>>"}}), "raise: malformed PDF: reading at offset 0: stream not present");
}

}  // namespace
}  // namespace pdf
