// The content-stream interpreter: a small PostScript-like machine with an
// operand stack and a dictionary stack. It carries out the dictionary
// operators that character-map programs use and hands every other operator
// to a callback.
#ifndef VESKO_PDF_INTERPRET_H_
#define VESKO_PDF_INTERPRET_H_

#include <functional>
#include <string_view>
#include <vector>

#include "pdf/value.h"

namespace pdf {

// The operand stack; its top is the last element.
class Stack {
 public:
  std::size_t Len() const { return stack_.size(); }
  void Push(Value v) { stack_.push_back(std::move(v)); }
  // Removes and returns the top value; a null Value on an empty stack.
  Value Pop() {
    if (stack_.empty()) return Value();
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }

 private:
  std::vector<Value> stack_;
};

using Operator = std::function<void(Stack&, std::string_view op)>;

// Runs `content` (a stream, or an array of streams sharing both stacks) and
// calls `op` for every operator it does not carry out itself. Every problem
// is raised as a pdf::Failure.
//
// Inline image data (between ID and EI) is skipped rather than tokenised, so
// binary image bytes cannot derail the parse; the callback still sees the
// BI, ID and EI operators.
void Interpret(const Value& content, const Operator& op);

}  // namespace pdf

#endif  // VESKO_PDF_INTERPRET_H_
