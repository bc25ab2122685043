// The geo-shape index of version-17 segments: opening a field's index of
// 100,000 shapes from segment bytes (the arrays are used in place, so the
// cost is the checks of one pass over them), and merging the cells of 10
// segments with a third of their documents deleted.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "drux/v17/geo_cache.h"
#include "drux/v17/geo_section.h"
#include "drux/v17/writer.h"

namespace {

using drux::v17::GeoIndexContent;

// A content of `shapes` geo docs of one document each, with 4 inner and 4
// cross cells, a 32-byte box and a 200-byte shape per document.
GeoIndexContent MakeContent(std::uint32_t shapes, std::uint64_t seed, std::vector<std::string>& storage) {
  std::mt19937_64 rng(seed);
  GeoIndexContent c;
  storage.assign(2, std::string());
  storage[0] = std::string(32, 'b');
  storage[1] = std::string(200, 's');
  for (std::uint32_t g = 0; g < shapes; ++g) {
    c.doc_nums.push_back(g);
    c.scores_inner.push_back(rng());
    c.scores_cross.push_back(rng());
    for (int k = 0; k < 4; ++k) {
      c.inner_cells.push_back(rng());
      c.inner_ids.push_back(g);
      c.cross_cells.push_back(rng());
      c.cross_ids.push_back(g);
    }
    c.boxes.push_back(storage[0]);
    c.shapes.push_back(storage[1]);
  }
  drux::v17::SortCellPairs(c.inner_cells, c.inner_ids);
  drux::v17::SortCellPairs(c.cross_cells, c.cross_ids);
  return c;
}

// The record's bytes at an 8-aligned address, as a mapped segment holds them.
std::string RecordBytes(const GeoIndexContent& c) {
  std::string out;
  drux::v17::StringSink sink(&out);
  drux::v17::CountHashWriter counter(&sink);
  drux::v17::FileWriter w(&counter);
  if (!drux::v17::WriteGeoIndexContent(w, c)) std::abort();
  return out;
}

void BM_OpenGeoIndex(benchmark::State& state) {
  const auto shapes = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::string> storage;
  const std::string bytes = RecordBytes(MakeContent(shapes, 1, storage));
  const drux::v17::FileReader reader = *drux::v17::FileReader::New("", "");
  drux::v17::GeoEvictionTimer timer(std::make_unique<drux::v17::GeoFakeClock>());
  for (auto _ : state) {
    drux::v17::GeoIndexCache cache(&timer);
    auto h = cache.LoadOrCreate(0, bytes, nullptr, reader, shapes);
    if (!h || !*h) {
      state.SkipWithError("load failed");
      break;
    }
    const auto cells = (*h)->InnerCells();
    if (cells.data() < reinterpret_cast<const std::uint64_t*>(bytes.data()) ||
        cells.data() >= reinterpret_cast<const std::uint64_t*>(bytes.data() + bytes.size())) {
      state.SkipWithError("cells were copied");
      break;
    }
    benchmark::DoNotOptimize(cells.data());
    (*h)->Close();
  }
  state.SetItemsProcessed(state.iterations() * shapes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_OpenGeoIndex)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_MergeGeoCells(benchmark::State& state) {
  constexpr int kSegments = 10;
  const auto shapes = static_cast<std::uint32_t>(state.range(0));
  const drux::v17::FileReader reader = *drux::v17::FileReader::New("", "");
  std::vector<std::vector<std::string>> storage(kSegments);
  std::vector<std::string> bytes;
  std::vector<drux::v17::GeoRecord> records;
  std::vector<std::vector<std::uint64_t>> maps(kSegments);
  std::uint64_t next = 0;
  std::mt19937 rng(5);
  for (int s = 0; s < kSegments; ++s) {
    bytes.push_back(RecordBytes(MakeContent(shapes, 10 + s, storage[s])));
    for (std::uint32_t d = 0; d < shapes; ++d) maps[s].push_back(rng() % 3 == 0 ? ~std::uint64_t{0} : next++);
  }
  records.reserve(kSegments);
  std::vector<drux::v17::GeoMergeInput> inputs;
  for (int s = 0; s < kSegments; ++s) {
    auto r = drux::v17::LoadGeoRecord(reader, bytes[s], shapes);
    if (!r) std::abort();
    records.push_back(std::move(*r));
    inputs.push_back({&records.back(), &reader, maps[s]});
  }
  GeoIndexContent out;
  for (auto _ : state) {
    auto r = drux::v17::MergeGeoContents(inputs, &out);
    if (!r || !*r) {
      state.SkipWithError("merge failed");
      break;
    }
    benchmark::DoNotOptimize(out.inner_cells.data());
  }
  state.counters["cells_out"] = static_cast<double>(out.inner_cells.size() + out.cross_cells.size());
  state.SetItemsProcessed(state.iterations() * kSegments * shapes * 8);
}
BENCHMARK(BM_MergeGeoCells)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
