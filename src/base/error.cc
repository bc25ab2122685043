/*
 * Builds errors and walks their chains of causes. A sentinel is known by a numeric id that copies
 * keep, and a wrapped cause is held through a shared pointer to a const error, so copying an error
 * shares its chain.
 */
#include "base/error.h"

#include <atomic>

namespace vesko {

namespace {
// Starts at 1 because id 0 marks an error that is no sentinel. Constant initialization makes it
// ready before sentinels defined at namespace scope in other files draw their ids.
std::atomic<std::uint64_t> next_sentinel_id{1};
}  // namespace

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, std::string code) : text_(std::move(text)), code_(std::move(code)) {}

Error Error::Sentinel(std::string text, std::string code) {
  Error e(std::move(text), std::move(code));
  // Only distinct values matter, not their order against other memory, so relaxed is enough.
  e.id_ = next_sentinel_id.fetch_add(1, std::memory_order_relaxed);
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text_.size());
  text.append(context);
  text.append(": ");
  text.append(cause.text_);
  // The text is complete by now, so the cause can be moved from.
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithSentinel(std::string text, const Error& sentinel, Error cause) {
  Error e = WithCause(std::move(text), std::move(cause));
  // Standing for the sentinel, the error carries its code too.
  e.id_ = sentinel.id_;
  e.code_ = sentinel.code_;
  return e;
}

bool Error::Is(const Error& sentinel) const {
  // Without this, any two plain errors would match, both having id 0.
  if (sentinel.id_ == 0) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == sentinel.id_) return true;
  }
  return false;
}

const Error* Error::FindCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->code_.empty()) return e;
  }
  return nullptr;
}

std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
std::unexpected<Error> FailWrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

}  // namespace vesko
