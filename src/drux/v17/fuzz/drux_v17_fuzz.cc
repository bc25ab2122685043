// libFuzzer target: damaged segment files must open with an error or read
// without crashing, hanging or allocating without bound.
//
// The first input byte chooses the mode: 0 = the rest is a whole segment
// file; otherwise one of a few segments built at start-up is damaged by the
// rest, read as 5-byte edits (little-endian 32-bit offset, xor byte); with
// the top bit of the mode byte set the file is also cut at the first edit's
// offset. Mode 0x40 feeds the rest to the geo record loader directly; the
// last base segment holds geo-shape fields.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "drux/v17/fuzz/geo_fuzz.h"
#include "drux/v17/segment.h"
#include "drux/v17/synonym_test_docs.h"
#include "drux/v17/test_docs.h"

namespace {

using drux::v17::testing::TestDoc;
using korvi::FieldIndexingOptions;

std::vector<std::string>* g_bases;
std::string* g_path;

std::string Bytes(drux::v17::SegmentBase& sb) {
  const std::string path = *g_path + ".base";
  ::unlink(path.c_str());
  if (!sb.Persist(path)) std::abort();
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  return bytes;
}

// A segment of synonym definitions: its thesauri are what damage hits.
std::string BuildThesauri() {
  auto docs = drux::v17::testing::SynonymDocs(12);
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto sb = drux::v17::New(in);
  if (!sb) std::abort();
  return Bytes(*sb->first);
}

std::string BuildBase(int variant) {
  std::vector<std::unique_ptr<TestDoc>> docs;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "eps"};
  for (int i = 0; i < 3 + variant * 40; ++i) {
    auto d = std::make_unique<TestDoc>("d" + std::to_string(i));
    std::vector<std::string> toks;
    for (int k = 0; k <= i % 4; ++k) toks.emplace_back(words[(i + k) % 5]);
    d->Add("body", "text", drux::v17::testing::kIS | FieldIndexingOptions::kIncludeTermVectors, toks, {1});
    d->Add("dv", "", FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues,
           {"v" + std::to_string(i % 3)});
    if (variant == 2) {
      d->Add("raw", "", FieldIndexingOptions::kIndexField | FieldIndexingOptions::kDocValues |
                            FieldIndexingOptions::kSkipDVChunking, {"r"});
    }
    if (i % 5 == 1) d->children.push_back(std::make_unique<TestDoc>("c" + std::to_string(i)));
    docs.push_back(std::move(d));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto sb = drux::v17::New(in);
  if (!sb) std::abort();
  const std::string path = *g_path + ".base";
  ::unlink(path.c_str());
  if (!sb->first->Persist(path)) std::abort();
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = new std::string("/tmp/drux_v17_fuzz." + std::to_string(::getpid()));
  g_bases = new std::vector<std::string>;
  for (int v = 0; v < 3; ++v) g_bases->push_back(BuildBase(v));
  g_bases->push_back(BuildThesauri());
  g_bases->push_back(drux::v17::fuzz::BuildGeoBase(*g_path + ".geo"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0x40) {
    drux::v17::fuzz::FuzzGeoRecord(data + 1, size - 1);
    return 0;
  }
  std::string file;
  if (data[0] == 0) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    file = (*g_bases)[data[0] % g_bases->size()];
    bool cut = data[0] & 0x80;
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
      std::uint32_t off = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (std::uint32_t{data[i + 3]} << 24);
      if (file.empty()) break;
      off %= file.size();
      if (cut) {
        file.resize(off);
        cut = false;
        continue;
      }
      file[off] = static_cast<char>(file[off] ^ data[i + 4]);
    }
  }
  {
    std::ofstream f(*g_path, std::ios::binary | std::ios::trunc);
    f << file;
  }
  auto s = drux::v17::Open(*g_path);
  if (s) {
    drux::v17::testing::ReadEverything(**s);
    drux::v17::testing::ReadThesauri(**s);
    drux::v17::fuzz::ReadGeo(**s);
    (void)(*s)->Verify();
    (void)(*s)->Close();
  }
  return 0;
}
