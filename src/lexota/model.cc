/*
 * Turns zipped protocol-buffer messages into compact hash tables of n-gram probabilities and keeps
 * them for later look-ups. A load asks the cache first, then finds the language's file set in the
 * registry, inflates the archive's first member, decodes it and stores the finished table. A table
 * is filled only while it is decoded and just read afterwards, so readers need no lock. A missing
 * set or file is an ordinary empty result, while an archive or message that cannot be read ends in
 * a FatalError.
 */
#include "lexota/model.h"

#include <zip.h>

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"
#include "lexota/chars.h"
#include "lexota/fatal_error.h"

namespace lexota {
namespace {

using vesko::ByteReader;
using vesko::Bytes;
using vesko::Error;
using vesko::Fail;

// An inflated member larger than this is taken for a damaged archive.
constexpr std::uint64_t kMaxMemberSize = std::uint64_t{1} << 30;

// The wire type is the low three bits of a field's tag, with the field number above them: the tag
// 0x22 (34) is field 4 (34 >> 3) with wire type 2 (34 & 7).
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLengthDelimited = 2;
constexpr int kWireFixed32 = 5;

Error DecodeError(std::string_view what) { return Error(fmt::format("decode language model: {}", what)); }

// Skips one field of an unknown number.
vesko::Status SkipField(ByteReader& r, int wire_type) {
  // Each of these wire types determines how long its value is, so a field can be passed over
  // without knowing its meaning. For any other type the end of the value is unknown, and decoding
  // has to stop.
  switch (wire_type) {
    case kWireVarint: {
      auto v = r.ReadUvarint();
      if (!v) return Fail(v.error());
      return {};
    }
    case kWireFixed64: return r.Skip(8);
    case kWireLengthDelimited: {
      auto b = r.ReadLengthPrefixed();
      if (!b) return Fail(b.error());
      return {};
    }
    case kWireFixed32: return r.Skip(4);
    default: return Fail(Error(fmt::format("unsupported wire type {}", wire_type)));
  }
}

struct RawNgram {
  NgramKey key;
  std::uint32_t set;
};

// Decodes one UTF-8 n-gram strictly; false for invalid UTF-8. `*key` stays
// empty for texts that can never be looked up (empty, longer than five).
bool PackUtf8Ngram(std::string_view text, NgramKey* key) {
  char32_t cps[kMaxNgramLength];
  int n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t before = pos;
    const char32_t c = vesko::NextUTF8Lossy(text, &pos);
    // The lossy decoder yields U+FFFD for bad bytes, but also for a U+FFFD the text really holds.
    // Only the real one is spelled EF BF BD, so any other source of it makes the text invalid.
    if (c == 0xFFFD && !(pos - before == 3 && text.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    // Counting goes on past the fifth character without storing, so bad bytes further along are
    // still found and `n` shows that the text is too long.
    if (n < kMaxNgramLength) cps[n] = c;
    ++n;
  }
  *key = (n >= 1 && n <= kMaxNgramLength) ? PackNgram(cps, n) : NgramKey{};
  return true;
}

// Appends the set's n-grams to `*out` under `set_index`. They carry the index and not the value,
// so the probability may come before or after them in the message; it is 0 when absent, and the
// last one counts when repeated. After a failure `*out` may hold part of the set.
vesko::Status DecodeSet(Bytes data, std::uint32_t set_index, double* probability, std::vector<RawNgram>* out) {
  ByteReader r(data);
  *probability = 0.0;
  while (!r.empty()) {
    auto tag = r.ReadUvarint();
    if (!tag) return Fail(tag.error());
    const std::uint64_t field = *tag >> 3;
    const int wire = static_cast<int>(*tag & 7);
    if (field == 1 && wire == kWireFixed64) {
      auto bits = r.ReadU64LE();
      if (!bits) return Fail(bits.error());
      *probability = std::bit_cast<double>(*bits);
    } else if (field == 2 && wire == kWireLengthDelimited) {
      auto s = r.ReadLengthPrefixed();
      if (!s) return Fail(s.error());
      NgramKey key;
      if (!PackUtf8Ngram(vesko::AsStringView(*s), &key)) return Fail(Error("ngram is not valid UTF-8"));
      // An empty key must not reach the table, where a `lo` of 0 marks a free slot.
      if (!key.empty()) out->push_back({key, set_index});
    } else if (field == 1 || field == 2 || field == 0) {
      return Fail(Error(fmt::format("ngram set field {} has wire type {}", field, wire)));
    } else {
      VESKO_RETURN_IF_ERROR(SkipField(r, wire));
    }
  }
  return {};
}

}  // namespace

// --- LanguageModel -----------------------------------------------------------

void LanguageModel::Insert(const NgramKey& key, std::uint32_t index) {
  // Needs a table that already has a free slot or this very key: the probing stops only there, and
  // nothing here grows the table.
  const std::uint64_t h = HashNgramKey(key);
  // The top half of the 128-bit product scales the hash to 0..n-1 without a division: with 11
  // slots, a hash of 2^63 starts at slot 5. Lookup must keep the same formula and probe order, or
  // stored n-grams would not be found.
  std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
  const std::size_t n = slots_.size();
  const std::uint64_t hi = key.hi | (static_cast<std::uint64_t>(index) << kIndexShift);
  for (;;) {
    Slot& s = slots_[i];
    if (s.lo == 0) {
      s = Slot{key.lo, hi};
      ++size_;
      return;
    }
    // Only the character bits are compared, since the same n-gram may be stored with another set's
    // index. The count stays as it is.
    if (s.lo == key.lo && (s.hi & kCharsMask) == key.hi) {
      s.hi = hi;  // a repeated n-gram: the later value stays
      return;
    }
    if (++i == n) i = 0;
  }
}

// Bad bytes are read as U+FFFD here and are no error. The length test comes before the write,
// which keeps `cps` within bounds.
double LanguageModel::Lookup(std::string_view ngram) const {
  char32_t cps[kMaxNgramLength];
  int n = 0;
  for (std::size_t pos = 0; pos < ngram.size(); ++n) {
    const char32_t c = vesko::NextUTF8Lossy(ngram, &pos);
    if (n >= kMaxNgramLength) return 0.0;
    cps[n] = c;
  }
  if (n == 0) return 0.0;
  return Lookup(PackNgram(cps, n));
}

std::vector<std::pair<std::string, double>> LanguageModel::Entries() const {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(size_);
  for (const Slot& s : slots_) {
    if (s.lo == 0) continue;
    std::string text;
    const std::uint64_t parts[2] = {s.lo, s.hi & kCharsMask};
    for (int i = 0; i < kMaxNgramLength; ++i) {
      // Characters lie 21 bits apart, three in `lo` and two in `hi`: i = 4 reads bits 21 to 41 of
      // `hi`. Each is stored as its code point plus one, so 'a' (97) is kept as 98 and 0 marks the
      // end of a shorter n-gram.
      const std::uint64_t v = (parts[i / 3] >> (21 * (i % 3))) & 0x1FFFFF;
      if (v == 0) break;
      vesko::AppendUTF8(text, static_cast<char32_t>(v - 1));
    }
    out.emplace_back(std::move(text), probabilities_[s.hi >> kIndexShift]);
  }
  return out;
}

// Gathers the n-grams of all sets first and only then sizes and fills the table, because Insert
// cannot grow it. Inserting in message order is what lets the later of two duplicates win.
Result<LanguageModel> DecodeLanguageModel(Bytes message) {
  ByteReader r(message);
  std::vector<double> probabilities;
  std::vector<RawNgram> ngrams;
  while (!r.empty()) {
    auto tag = r.ReadUvarint();
    if (!tag) return Fail(Error::Wrap("decode language model", tag.error()));
    const std::uint64_t field = *tag >> 3;
    const int wire = static_cast<int>(*tag & 7);
    if ((field == 1 || field == 2 || field == 3) && wire == kWireVarint) {
      // language, ngram_length, total_ngrams: the file name and the registry
      // decide what a file serves, and the table is sized by what it holds.
      auto v = r.ReadUvarint();
      if (!v) return Fail(Error::Wrap("decode language model", v.error()));
    } else if (field == 4 && wire == kWireLengthDelimited) {
      auto set = r.ReadLengthPrefixed();
      if (!set) return Fail(Error::Wrap("decode language model", set.error()));
      // A slot has 22 bits left for the set index, so 2^22 (4,194,304) sets are the limit; a
      // larger index would lose its top bits in Insert.
      if (probabilities.size() >= LanguageModel::kMaxSets) return Fail(DecodeError("too many ngram sets"));
      double p = 0.0;
      // The index given to the set is the place its probability takes in the push_back below, so
      // the two must stay in step.
      auto st = DecodeSet(*set, static_cast<std::uint32_t>(probabilities.size()), &p, &ngrams);
      if (!st) return Fail(Error::Wrap("decode language model", st.error()));
      // Written as a negation so that NaN, which compares false with everything, is refused too.
      if (!(p <= 1.0)) return Fail(DecodeError(fmt::format("probability {} is not at most 1", p)));
      probabilities.push_back(p);
    } else if (field >= 1 && field <= 4) {
      return Fail(DecodeError(fmt::format("field {} has wire type {}", field, wire)));
    } else if (field == 0) {
      return Fail(DecodeError("invalid field number 0"));
    } else {
      auto st = SkipField(r, wire);
      if (!st) return Fail(Error::Wrap("decode language model", st.error()));
    }
  }
  LanguageModel model;
  model.probabilities_ = std::move(probabilities);
  // Without n-grams `slots_` stays empty, which Lookup tests before probing. Otherwise there are
  // always more slots than n-grams (7 give 70 / 7 + 1 = 11, 1 gives 2), so a free slot is left to
  // end the search for an absent key.
  if (!ngrams.empty()) {
    // A load factor of at most 0.7 keeps misses, the common case, short.
    model.slots_.assign(ngrams.size() * 10 / 7 + 1, LanguageModel::Slot{0, 0});
    for (const RawNgram& g : ngrams) model.Insert(g.key, g.set);
  }
  return model;
}

// Reads straight from `archive` without copying it, so those bytes must stay alive until the
// return. An error text belongs to the libzip object that failed and is copied before that object
// is released.
Result<std::string> ReadFirstArchiveMember(Bytes archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(Error("open model archive: " + text));
  }
  // Once opened, the archive owns the source and releases it in zip_discard; when opening fails,
  // the source is still ours to free.
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return Fail(Error("open model archive: " + text));
  }
  zip_error_fini(&error);
  auto close = [&] { zip_discard(zip); };
  if (zip_get_num_entries(zip, 0) < 1) {
    close();
    return Fail(Error("open model archive: archive has no member"));
  }
  zip_file_t* file = zip_fopen_index(zip, 0, 0);
  if (file == nullptr) {
    std::string text = zip_strerror(zip);
    close();
    return Fail(Error("open model archive member: " + text));
  }
  std::string out;
  zip_stat_t st;
  // The declared size only serves to reserve memory and need not be true.
  if (zip_stat_index(zip, 0, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size <= kMaxMemberSize) {
    out.reserve(static_cast<std::size_t>(st.size));
  }
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      close();
      return Fail(Error("read model archive member: " + text));
    }
    if (n == 0) break;
    // The limit applies to the bytes really inflated and is tested before they are appended; a
    // member of exactly 1 GiB still passes.
    if (out.size() + static_cast<std::uint64_t>(n) > kMaxMemberSize) {
      zip_fclose(file);
      close();
      return Fail(Error("read model archive member: member is too large"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  close();
  return out;
}

// --- ModelFileSet and ModelRegistry -----------------------------------------

void ModelFileSet::AddFile(std::string name, Bytes contents) { files_[std::move(name)] = contents; }

// The view in `files_` points into the string, so the string lives behind a shared pointer: its
// bytes stay in place when `owned_` grows or the set is moved, and copies of the set share them.
void ModelFileSet::AddOwnedFile(std::string name, std::string contents) {
  auto owned = std::make_shared<const std::string>(std::move(contents));
  files_[std::move(name)] = vesko::AsBytes(std::string_view(*owned));
  owned_.push_back(std::move(owned));
}

// A file that is not there is skipped, so the set may hold fewer than five files or none; one that
// exists but cannot be read fails the whole call.
Result<ModelFileSet> ModelFileSet::FromDirectory(const std::filesystem::path& dir) {
  ModelFileSet set;
  for (int length = 1; length <= kMaxNgramLength; ++length) {
    const std::string name = GetNgramNameByLength(length) + "s.pb.bin.zip";
    const std::filesystem::path path = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    auto data = vesko::ReadFile(path.string());
    if (!data) return Fail(Error::Wrap("read model file", data.error()));
    set.AddOwnedFile(name, std::move(*data));
  }
  return set;
}

// The result is a view: bytes added with AddOwnedFile last only as long as a set that shares them.
std::optional<Bytes> ModelFileSet::Find(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void ModelRegistry::Register(std::string code, ModelFileSet files) {
  auto set = std::make_shared<const ModelFileSet>(std::move(files));
  std::unique_lock lock(mu_);
  sets_[std::move(code)] = std::move(set);
  // Raised after the map is changed and still under the lock, so a thread that sees the new
  // version also finds the new set.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const ModelFileSet> ModelRegistry::Find(std::string_view code) const {
  std::shared_lock lock(mu_);
  auto it = sets_.find(code);
  return it == sets_.end() ? nullptr : it->second;
}

// --- ModelCache --------------------------------------------------------------

ModelCache::ModelCache() {
  for (auto& s : slots_) s.store(nullptr, std::memory_order_relaxed);
}

// Tables are only ever added to `owned_`, so a pointer from an earlier call stays valid after its
// slot is overwritten. A language outside the slots still gets its table back, but Get will not
// find it.
const LanguageModel* ModelCache::Store(Language language, std::unique_ptr<LanguageModel> model) {
  const int i = static_cast<int>(language);
  const LanguageModel* p = model.get();
  std::lock_guard lock(mu_);
  owned_.push_back(std::move(model));
  // The release store pairs with the acquire load in Get: whoever sees the pointer also sees the
  // filled table.
  if (i >= 0 && i <= kLanguageCount) slots_[i].store(p, std::memory_order_release);
  return p;
}

ModelStore& DefaultModelStore() {
  // Never destroyed: tables handed out stay valid while any thread runs.
  static ModelStore* store = new ModelStore();
  return *store;
}

void Register(std::string code, ModelFileSet files) {
  DefaultModelStore().registry().Register(std::move(code), std::move(files));
}

// --- Loading -------------------------------------------------------------------

std::optional<std::string> LoadProtobufData(const ModelRegistry& registry, Language language, int length) {
  const std::string file_name = GetNgramNameByLength(length) + "s.pb.bin.zip";
  // Holding the shared pointer keeps the archive's bytes alive while they are inflated, even if
  // another thread registers a new set for the language meanwhile.
  const std::shared_ptr<const ModelFileSet> set = registry.Find(LanguageCode(language));
  if (set == nullptr) return std::nullopt;
  const std::optional<Bytes> archive = set->Find(file_name);
  if (!archive) return std::nullopt;
  auto member = ReadFirstArchiveMember(*archive);
  if (!member) {
    throw FatalError(fmt::format("{} of {}: {}", file_name, LanguageCode(language), member.error().text()));
  }
  return std::move(*member);
}

std::optional<std::string> LoadProtobufData(Language language, int length) {
  return LoadProtobufData(DefaultModelStore().registry(), language, length);
}

const LanguageModel* LoadLanguageModels(ModelCache& cache, const ModelRegistry& registry, Language language,
                                        int length) {
  // The cache is keyed by language alone, so `cache` must be the one for `length`. Threads that
  // miss together each decode and store a table of their own; the last one stored stays in the
  // slot, and the others remain valid.
  if (const LanguageModel* cached = cache.Get(language)) return cached;
  std::optional<std::string> data = LoadProtobufData(registry, language, length);
  if (!data) return nullptr;
  auto model = DecodeLanguageModel(vesko::AsBytes(std::string_view(*data)));
  if (!model) throw FatalError(model.error().text());
  return cache.Store(language, std::make_unique<LanguageModel>(std::move(*model)));
}

const LanguageModel* LoadLanguageModels(ModelCache& cache, Language language, int length) {
  return LoadLanguageModels(cache, DefaultModelStore().registry(), language, length);
}

}  // namespace lexota
