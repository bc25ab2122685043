// libFuzzer target: damaged transducers must give errors, never crash or
// hang; transducers built from arbitrary keys must read back exactly.
//
// The first input byte chooses the mode: even = the rest is transducer
// bytes (Load, Get, GetMinKey, GetMaxKey, full iteration, Seek); odd = the
// rest is keys separated by '\n' that are built and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tormel/builder.h"
#include "tormel/fst.h"

namespace {

void ReadDamaged(std::string_view bytes) {
  auto f = tormel::FST::Load(vesko::AsBytes(bytes));
  if (!f) return;
  // Keys taken from the bytes themselves, so lookups follow real edges.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    if (n <= bytes.size()) (void)f->Get(bytes.substr(bytes.size() - n));
  }
  (void)f->Contains("a");
  (void)f->GetMinKey();
  (void)f->GetMaxKey();
  auto it = f->Iterator();
  if (it) {
    // Damaged data can hold exponentially many paths; every step is bounded,
    // so a capped walk is enough to meet every node kind.
    for (int i = 0; i < 20000; ++i) {
      (void)it->Current();
      if (!it->Next()) break;
    }
    (void)it->Seek(bytes.substr(0, std::min<std::size_t>(bytes.size(), 4)));
  }
  auto it2 = f->Iterator(bytes.substr(0, 2), bytes.substr(2, 3));
  if (it2) (void)it2->Next();
  (void)f->Debug([n = 0](int, const tormel::NodeState& s) mutable -> vesko::Status {
    (void)s.String();
    if (++n > 2000) return vesko::Fail("enough");
    return vesko::Ok();
  });
}

void BuildAndCheck(std::string_view input) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    keys.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Builders are made once and reset for every input, as segment writers
  // reuse theirs.
  static std::string out;
  static tormel::StringOutput sink(&out);
  static std::unique_ptr<tormel::Builder> builders[3] = {
      std::move(*tormel::Builder::New(&sink, tormel::BuilderOpts{})),
      std::move(*tormel::Builder::New(&sink, tormel::BuilderOpts{1, 0, 1})),
      std::move(*tormel::Builder::New(&sink, tormel::BuilderOpts{1, 3, 3})),
  };
  for (auto& b : builders) {
    out.clear();
    if (!b->Reset(&sink)) std::abort();
    std::uint64_t v = 0x9E3779B97F4A7C15ULL;
    std::vector<std::uint64_t> values;
    for (const auto& k : keys) {
      v = v * 6364136223846793005ULL + k.size();
      values.push_back(v >> (k.size() % 64));
      if (!b->Insert(k, values.back())) std::abort();
    }
    if (!b->Close()) std::abort();
    auto f = tormel::FST::Load(vesko::AsBytes(out));
    if (!f || f->Len() != keys.size()) std::abort();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto got = f->Get(keys[i]);
      if (!got || *got != values[i]) std::abort();
    }
    auto it = f->Iterator();
    std::size_t i = 0;
    if (it) {
      for (;;) {
        auto [k, val] = it->Current();
        if (i >= keys.size() || k != keys[i] || val != values[i]) std::abort();
        ++i;
        if (!it->Next()) break;
      }
    }
    if (i != keys.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    ReadDamaged(rest);
  } else {
    BuildAndCheck(rest);
  }
  return 0;
}
