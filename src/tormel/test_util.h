// Helpers shared by the transducer tests.
#ifndef TORMEL_TEST_UTIL_H_
#define TORMEL_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tormel/builder.h"
#include "tormel/fst.h"

namespace tormel::testing {

using KV = std::pair<std::string, std::uint64_t>;

// Builds a transducer from sorted pairs.
inline std::string Build(const std::vector<KV>& kvs, std::optional<BuilderOpts> opts = std::nullopt) {
  std::string out;
  StringOutput sink(&out);
  auto b = Builder::New(&sink, opts);
  EXPECT_TRUE(b.has_value());
  for (const auto& [k, v] : kvs) {
    // Pairs go in as given, so the caller must have sorted them by key.
    auto st = (*b)->Insert(k, v);
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  // Close has to run before `out` is returned, so that what it still writes is part of the result.
  auto st = (*b)->Close();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  return out;
}

inline vesko::Bytes View(const std::string& s) { return vesko::AsBytes(s); }

inline std::string Hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string h;
  // The unsigned type matters: with a signed char, a byte from 0x80 up would give a negative index
  // into kDigits. Bytes C3 A9 print as "c3 a9".
  for (unsigned char c : s) {
    if (!h.empty()) h += ' ';
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

inline std::string FromHex(std::string_view hex) {
  std::string out;
  // -1 means no high digit is waiting. Characters that are not hex digits are skipped, so the
  // spaced output of Hex reads back; a last digit without a partner adds no byte.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Every (key, value) the transducer yields in [start, end) under `aut`.
template <class A>
std::vector<KV> Collect(const FST& f, const A* aut, std::string_view start = {},
                        std::optional<std::string_view> end = std::nullopt) {
  std::vector<KV> got;
  auto it = f.Search(aut, start, end);
  if (!it) {
    // A search without matches reports ErrIteratorDone at once, which counts as an empty result
    // and not as a failure.
    EXPECT_TRUE(it.error().Is(ErrIteratorDone)) << it.error().text();
    return got;
  }
  // A successful Search already stands on the first match, so the pair is read before Next is
  // called.
  for (;;) {
    auto [k, v] = it->Current();
    got.emplace_back(std::string(k), v);
    auto st = it->Next();
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrIteratorDone)) << st.error().text();
      break;
    }
  }
  return got;
}

inline std::vector<KV> CollectAll(const FST& f, std::string_view start = {},
                                  std::optional<std::string_view> end = std::nullopt) {
  // A bare nullptr gives the compiler nothing to deduce A from, so the automaton type is named.
  return Collect<AlwaysMatch>(f, nullptr, start, end);
}

}  // namespace tormel::testing

#endif  // TORMEL_TEST_UTIL_H_
