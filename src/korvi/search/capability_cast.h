// A cross-cast from an interface to another interface of the same object
// (an index reader to one of its capabilities), remembered per thread for
// the last dynamic type seen. A search asks the same reader type for the
// same capability many times: every index of a request, every term of a
// query, every collector. The cast through the type information walks all
// the bases of a reader with a dozen interfaces each time; once the offset
// for a type is known, the next cast of that type is a type comparison and
// an addition.
//
// Sound for types that hold `From` once (the cast from the object to `From`
// is unambiguous), cast once they are built (not from their constructors or
// destructors): the offset between the `From` and the `To` parts of an
// object is then the same for every object of its dynamic type.
#ifndef KORVI_SEARCH_CAPABILITY_CAST_H_
#define KORVI_SEARCH_CAPABILITY_CAST_H_

#include <cstddef>
#include <type_traits>
#include <typeinfo>

namespace korvi::search {

template <class To, class From>
To* CapabilityCast(From* from) {
  static_assert(std::is_polymorphic_v<From> && std::is_polymorphic_v<To>);
  static_assert(std::is_const_v<To> || !std::is_const_v<From>);
  if (from == nullptr) return nullptr;
  struct Last {
    const std::type_info* type = nullptr;
    std::ptrdiff_t offset = 0;
    bool has = false;
  };
  thread_local Last last;
  using Byte = std::conditional_t<std::is_const_v<From>, const char, char>;
  const std::type_info& type = typeid(*from);
  if (last.type == nullptr || *last.type != type) {
    To* to = dynamic_cast<To*>(from);
    last.type = &type;
    last.has = to != nullptr;
    last.offset = to == nullptr ? 0 : reinterpret_cast<const char*>(to) - reinterpret_cast<const char*>(from);
    return to;
  }
  if (!last.has) return nullptr;
  return reinterpret_cast<To*>(reinterpret_cast<Byte*>(from) + last.offset);
}

}  // namespace korvi::search

#endif  // KORVI_SEARCH_CAPABILITY_CAST_H_
