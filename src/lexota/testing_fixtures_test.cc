// Helpers for the tests (built into the test executable only).
#include <zip.h>

#include <bit>
#include <cstring>
#include <stdexcept>

#include "base/bytes.h"
#include "base/utf8.h"
#include "lexota/chars.h"
#include "lexota/detector_impl.h"
#include "lexota/ngram.h"
#include "lexota/testing_fixtures.h"

namespace lexota::testing {
namespace {

// The low three bits hold the wire type, so field 4 with wire type 2 gives (4 << 3) | 2 = 34.
void AppendTag(std::string& out, int field, int wire) { vesko::AppendUvarint(out, (field << 3) | wire); }

void AppendLengthDelimited(std::string& out, int field, const std::string& bytes) {
  AppendTag(out, field, 2);
  vesko::AppendUvarint(out, bytes.size());
  out += bytes;
}

}  // namespace

std::string EncodeModelMessage(Language language, int length, const NgramTable& ngrams) {
  // Keyed by probability, so n-grams with equal values share one set and the sets come out in
  // ascending order: a = 0.5, b = 0.25, c = 0.5 gives 0.25 with b, then 0.5 with a and c.
  std::map<double, std::vector<std::string>> sets;
  for (const auto& [ngram, p] : ngrams) sets[p].push_back(ngram);
  std::string out;
  if (static_cast<int>(language) != 0) {
    AppendTag(out, 1, 0);
    vesko::AppendUvarint(out, static_cast<std::uint64_t>(language));
  }
  if (length != 0) {
    AppendTag(out, 2, 0);
    vesko::AppendUvarint(out, static_cast<std::uint64_t>(length));
  }
  if (!ngrams.empty()) {
    AppendTag(out, 3, 0);
    vesko::AppendUvarint(out, ngrams.size());
  }
  for (const auto& [p, list] : sets) {
    std::string set;
    if (p != 0.0) {
      AppendTag(set, 1, 1);
      // Wire type 1 is a fixed 64-bit value, so the double goes out as its raw bits,
      // little-endian.
      vesko::AppendLE(set, std::bit_cast<std::uint64_t>(p));
    }
    for (const std::string& g : list) AppendLengthDelimited(set, 2, g);
    // The set is finished in its own string first, since its byte length has to precede it.
    AppendLengthDelimited(out, 4, set);
  }
  return out;
}

std::string ZipSingleMember(const std::string& name, const std::string& contents) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("zip source");
  // zip_open_from_source takes over one reference and zip_close drops it; this extra one keeps the
  // buffer readable until zip_source_free below.
  zip_source_keep(buffer);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip open");
  // The final 0 leaves ownership with the caller, and libzip reads the bytes when closing, so
  // contents must outlive zip_close.
  zip_source_t* member = zip_source_buffer(zip, contents.data(), contents.size(), 0);
  const zip_int64_t index = zip_file_add(zip, name.c_str(), member, ZIP_FL_OVERWRITE);
  if (index < 0) throw std::runtime_error("zip add");
  zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  if (zip_close(zip) != 0) throw std::runtime_error("zip close");
  std::string out;
  if (zip_source_open(buffer) != 0) throw std::runtime_error("zip reopen");
  char buf[4096];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

std::string ModelArchive(Language language, int length, const NgramTable& ngrams) {
  const std::string name = GetNgramNameByLength(length) + "s.pb.bin";
  return ZipSingleMember(name, EncodeModelMessage(language, length, ngrams));
}

ModelFileSet FixtureFileSet(Language language, const std::map<int, NgramTable>& models) {
  ModelFileSet set;
  for (const auto& [length, table] : models) {
    set.AddOwnedFile(GetNgramNameByLength(length) + "s.pb.bin.zip", ModelArchive(language, length, table));
  }
  return set;
}

std::map<int, NgramTable> TrainModels(std::string_view text, int max_length) {
  const Words words = SplitTextIntoWords(text);
  std::map<int, NgramTable> out;
  for (int n = 1; n <= max_length; ++n) {
    std::map<std::u32string, double> counts;
    std::map<std::u32string, double> prefix_counts;
    double total = 0;
    for (std::size_t w = 0; w < words.spans.size(); ++w) {
      const std::u32string_view word = words.word(w);
      // Windows stay inside one word, and a word shorter than n adds nothing, so a table can end
      // up empty.
      for (std::size_t i = 0; i + n <= word.size(); ++i) {
        const std::u32string g(word.substr(i, n));
        counts[g] += 1;
        prefix_counts[g.substr(0, n - 1)] += 1;
        total += 1;
      }
    }
    NgramTable& table = out[n];
    for (const auto& [g, count] : counts) {
      std::string utf8;
      for (char32_t c : g) vesko::AppendUTF8(utf8, c);
      // For n = 2 a word "abac" gives ab, ba and ac; prefix a counts 2, so ab gets 1/2 and ba 1/1.
      // A prefix is counted only where a character follows it, so the values for one prefix sum to
      // 1.
      table[utf8] = n == 1 ? count / total : count / prefix_counts[g.substr(0, n - 1)];
    }
  }
  return out;
}

}  // namespace lexota::testing
