// Error values and results.
//
// Operations return Result<T> instead of throwing. An Error carries its full
// text (short, lower-case, the cause's text appended after ": " when it wraps
// one), an optional code, and the chain of causes so callers can ask whether
// an error stands for a given sentinel anywhere in that chain.
#ifndef VESKO_BASE_ERROR_H_
#define VESKO_BASE_ERROR_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesko {

class Error {
 public:
  // An error whose text is `text`.
  explicit Error(std::string text);
  // An error with a code, e.g. a validation or HTTP error code.
  Error(std::string text, std::string code);

  // A sentinel: an error with an identity of its own. Copies share the
  // identity; Is() finds it through any number of wraps. Define sentinels
  // once, e.g. `inline const Error ErrNotFound = Error::Sentinel("not found");`
  static Error Sentinel(std::string text, std::string code = {});

  // "<context>: <cause text>", keeping `cause` in the chain.
  [[gnu::cold]] static Error Wrap(std::string_view context, Error cause);
  // An error with exactly `text` whose chain continues with `cause`; for
  // texts where the cause does not simply follow a colon.
  [[gnu::cold]] static Error WithCause(std::string text, Error cause);
  // An error with exactly `text` that stands for `sentinel` itself and whose
  // chain continues with `cause`, so that Is() finds both: for failures
  // that carry two causes.
  [[gnu::cold]] static Error WithSentinel(std::string text, const Error& sentinel, Error cause);

  // The full text, causes included.
  const std::string& text() const { return text_; }
  const std::string& code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain is `sentinel`
  // (same sentinel identity). For non-sentinel errors this compares nothing
  // and returns false.
  bool Is(const Error& sentinel) const;

  // The first error in the chain (this one included) that carries a code,
  // or nullptr.
  const Error* FindCode() const;

 private:
  std::string text_;
  std::string code_;
  std::uint64_t id_ = 0;  // non-zero for sentinels
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail("bad input");`.
//
// Failing is the rare way out of every function that can fail. Marked cold
// and kept out of line, the branches that reach these calls (and the error
// texts formatted for them) are laid out apart from the code around them, so
// the code that runs does not share its cache lines with code that does not.
[[gnu::cold, gnu::noinline]] std::unexpected<Error> Fail(Error e);
[[gnu::cold, gnu::noinline]] std::unexpected<Error> Fail(std::string text);
[[gnu::cold, gnu::noinline]] std::unexpected<Error> FailWrap(std::string_view context, Error cause);

// Success value for Status.
inline Status Ok() { return {}; }

}  // namespace vesko

// Propagates the error of a Result/Status expression.
#define VESKO_RETURN_IF_ERROR(expr)                                  \
  do {                                                               \
    auto vesko_status_ = (expr);                                     \
    if (!vesko_status_) return ::vesko::Fail(std::move(vesko_status_).error()); \
  } while (0)

// Propagates the error of a Result expression, wrapped with a context.
#define VESKO_RETURN_IF_ERROR_WRAP(expr, context)                    \
  do {                                                               \
    auto vesko_status_ = (expr);                                     \
    if (!vesko_status_) return ::vesko::FailWrap((context), std::move(vesko_status_).error()); \
  } while (0)

#define VESKO_CONCAT_INNER_(a, b) a##b
#define VESKO_CONCAT_(a, b) VESKO_CONCAT_INNER_(a, b)

// `VESKO_ASSIGN_OR_RETURN(auto x, Compute());` declares or assigns the value,
// or returns the error.
#define VESKO_ASSIGN_OR_RETURN(lhs, expr) \
  VESKO_ASSIGN_OR_RETURN_IMPL_(VESKO_CONCAT_(vesko_result_, __LINE__), lhs, expr)
#define VESKO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                             \
  if (!tmp) return ::vesko::Fail(std::move(tmp).error());        \
  lhs = std::move(tmp).value()

#endif  // VESKO_BASE_ERROR_H_
