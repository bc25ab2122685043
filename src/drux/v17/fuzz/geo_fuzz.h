// The fuzz target's geo-shape entry points: a segment with geo fields to
// damage, reading every geo index of a segment through its handles, and
// loading a raw geo record.
#ifndef DRUX_V17_FUZZ_GEO_FUZZ_H_
#define DRUX_V17_FUZZ_GEO_FUZZ_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "drux/v17/geo_cache.h"
#include "drux/v17/geo_test_docs.h"
#include "drux/v17/segment.h"

namespace drux::v17::fuzz {

// The bytes of a segment of documents with one to three shapes in two geo
// fields, some with empty boxes, beside a text field.
inline std::string BuildGeoBase(const std::string& path) {
  std::vector<std::unique_ptr<testing::GeoTestDoc>> docs;
  for (int i = 0; i < 24; ++i) {
    auto d = std::make_unique<testing::GeoTestDoc>("g" + std::to_string(i));
    for (int k = 0; k <= i % 3; ++k) {
      testing::GeoValue v;
      for (int c = 0; c < (i + k) % 4; ++c) v.inner.push_back(static_cast<std::uint64_t>(i * 7 + c * 3));
      for (int c = 0; c < 1 + (i % 2); ++c) v.cross.push_back(static_cast<std::uint64_t>(i * 5 + c));
      if (i % 4 != 0) v.box = "box" + std::to_string(i);
      v.shape = "shape" + std::to_string(i) + "." + std::to_string(k);
      v.score_inner = static_cast<std::uint64_t>(i);
      v.score_cross = static_cast<std::uint64_t>(k);
      d->Geo(i % 5 == 0 ? "area" : "geo", std::move(v));
    }
    d->Text("body", {"w" + std::to_string(i % 3)});
    docs.push_back(std::move(d));
  }
  std::vector<korvi::Document*> in;
  for (auto& d : docs) in.push_back(d.get());
  auto sb = New(in);
  if (!sb) std::abort();
  ::unlink(path.c_str());
  if (!sb->first->Persist(path)) std::abort();
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::unlink(path.c_str());
  return bytes;
}

// Every operation of a geo handle; errors are ignored.
inline std::uint64_t UseGeoHandle(segment::GeoShapeV2Data& h) {
  std::uint64_t sink = h.NumDocs() + h.Excluded().cardinality();
  for (auto c : h.InnerCells()) sink += c;
  for (auto c : h.InnerDocIDs()) sink += c;
  for (auto c : h.CrossCells()) sink += c;
  for (auto c : h.CrossDocIDs()) sink += c;
  for (auto c : h.DocNums()) sink += c;
  auto [si, sc] = h.DocScores();
  for (auto s : si) sink += s;
  for (auto s : sc) sink += s;
  const std::uint64_t n = std::min<std::uint64_t>(h.NumDocs(), 4096) + 1;
  for (std::uint64_t g = 0; g < n; ++g) {
    if (auto b = h.BoundingBox(static_cast<std::uint32_t>(g)); b) sink += b->size();
    if (auto s = h.Shape(static_cast<std::uint32_t>(g)); s) sink += s->size();
  }
  auto* m = h.GetScoreMap();
  (*m)[1] = sink;
  h.PutScoreMap(m);
  h.Close();
  return sink;
}

// Opens and uses the geo index of every field, with and without deletions.
inline std::uint64_t ReadGeo(SegmentBase& seg) {
  std::uint64_t sink = 0;
  segment::Bitmap except;
  except.add(1);
  except.add(2);
  except.add(20);
  for (const std::string& f : seg.Fields()) {
    const segment::Bitmap* const excepts[] = {nullptr, &except};
    for (const segment::Bitmap* ex : excepts) {
      auto h = seg.GeoShapeV2Data(f, ex);
      if (h && *h) sink += UseGeoHandle(**h);
    }
  }
  return sink;
}

// `data` is a geo record (after its markers) of a segment of `data[0]`
// documents: loading it gives an error or a handle whose every operation
// stays within the record.
inline void FuzzGeoRecord(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint64_t segment_docs = data[0];
  // An 8-aligned copy, as a mapping would hold it.
  std::vector<std::uint64_t> words((size - 1) / 8 + 1);
  std::memcpy(words.data(), data + 1, size - 1);
  const std::string_view bytes(reinterpret_cast<const char*>(words.data()), size - 1);
  static const FileReader reader = *FileReader::New("", "");
  // A timer that never ticks: eviction is not what is fuzzed here.
  static auto* timer = new GeoEvictionTimer(std::make_unique<GeoFakeClock>());
  GeoIndexCache cache(timer);
  segment::Bitmap except;
  except.add(0);
  auto h = cache.LoadOrCreate(0, bytes, &except, reader, segment_docs);
  if (h && *h) UseGeoHandle(**h);
  cache.Clear();
}

}  // namespace drux::v17::fuzz

#endif  // DRUX_V17_FUZZ_GEO_FUZZ_H_
