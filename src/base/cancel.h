// Cancellation with deadlines for background tasks and long operations.
//
// A CancelSource owns the right to cancel; the CancelTokens it hands out
// observe it. Tokens form a tree: a source made from a parent token is
// cancelled when the parent is, and its deadline is never later than the
// parent's. A default-constructed token never cancels and has no deadline.
#ifndef VESKO_BASE_CANCEL_H_
#define VESKO_BASE_CANCEL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace vesko {

// "context canceled"
extern const Error ErrCanceled;
// "context deadline exceeded"
extern const Error ErrDeadlineExceeded;

using SteadyTime = std::chrono::steady_clock::time_point;

namespace internal {
struct CancelState;
}

class CancelRegistration;

class CancelToken {
 public:
  CancelToken() = default;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done (the reason given to
  // Cancel when there was one); an empty result while running.
  std::optional<Error> Err() const;
  // The earliest deadline on the way to the root, if any.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until done or until `until`; returns Done().
  bool WaitUntil(SteadyTime until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  // Blocks until done (forever for a token that never cancels).
  void Wait() const;

  // Runs `fn` once when the token is cancelled (at once if it already is).
  // Deadlines do not fire callbacks: waiters check them against the clock.
  // Dropping the registration unregisters the callback.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<internal::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::CancelState> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  friend class CancelToken;
  CancelRegistration(std::weak_ptr<internal::CancelState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  void Reset();
  std::weak_ptr<internal::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelSource {
 public:
  CancelSource();
  // A child of `parent`: cancelled with it.
  explicit CancelSource(const CancelToken& parent);
  // A child of `parent` with a deadline (the earlier of this and the parent's).
  CancelSource(const CancelToken& parent, SteadyTime deadline);
  static CancelSource WithTimeout(const CancelToken& parent, std::chrono::nanoseconds timeout);

  CancelSource(CancelSource&&) noexcept = default;
  CancelSource& operator=(CancelSource&&) noexcept = default;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  // Releases the source without cancelling; tokens stay valid.
  ~CancelSource() = default;

  CancelToken token() const { return CancelToken(state_); }
  // Cancels with ErrCanceled (or `reason`); idempotent, the first reason stays.
  void Cancel();
  void Cancel(Error reason);

 private:
  std::shared_ptr<internal::CancelState> state_;
  CancelRegistration parent_link_;
};

}  // namespace vesko

#endif  // VESKO_BASE_CANCEL_H_
