// A dynamic_cast for hot paths that ask the same question of objects of a
// few classes, over and over.
#ifndef BASE_TYPE_CAST_H_
#define BASE_TYPE_CAST_H_

#include <array>
#include <cstddef>
#include <type_traits>
#include <typeinfo>

namespace vesko {

// `u` as a T, or null when it is not one, like dynamic_cast<T*>(u). A cast
// that fails on a class with several bases walks the class's whole graph of
// bases, hundreds of instructions; whether an object is a T depends only on
// its class, so each thread remembers the answer for the last few classes it
// saw, and the cast itself runs only when it succeeds.
template <class T, class U>
T* CastIfKind(U* u) {
  static_assert(std::is_polymorphic_v<U>, "the object must carry its class");
  if (u == nullptr) return nullptr;
  struct Seen {
    const std::type_info* type = nullptr;
    bool is = false;
  };
  thread_local std::array<Seen, 8> seen{};
  thread_local std::size_t next = 0;
  const std::type_info* type = &typeid(*u);
  for (const Seen& s : seen) {
    if (s.type == type) return s.is ? dynamic_cast<T*>(u) : nullptr;
  }
  T* cast = dynamic_cast<T*>(u);
  seen[next] = Seen{type, cast != nullptr};
  next = (next + 1) % seen.size();
  return cast;
}

}  // namespace vesko

#endif  // BASE_TYPE_CAST_H_
