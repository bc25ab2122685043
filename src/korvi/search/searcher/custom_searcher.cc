/*
 * Decodes stored doc-value terms into typed values and lends them to a callback for the hits of a
 * child searcher. Both searchers load the values into a member map, swap it with the hit's Fields
 * for the length of the call and swap it back, so that map is scratch space for the next hit. The
 * filter then returns the hit, or gives it back to the pool and asks the child for another; the
 * score searcher writes the callback's result over the child's score. An error from the child, a
 * reader or the callback ends the call.
 */
#include "korvi/search/searcher/custom_searcher.h"

#include <chrono>
#include <utility>

#include "base/rfc3339.h"
#include "base/size.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::search::searcher {
namespace {

// Tells how the decoded 64-bit integer is read: as a float in its integer mapping, or as
// nanoseconds since the Unix epoch.
enum class NumberKind { kFloat, kDateTime };

// The value of a full-precision prefix-coded term; nothing for reduced
// precision or a malformed term.
std::optional<FieldValue> DecodeNumber(std::string_view term, NumberKind kind) {
  auto [valid, shift] = korvi::numeric::ValidPrefixCodedTermBytes(term);
  // A number may be indexed at several precisions. Taking shift 0 alone makes it one value, not a
  // list padded with coarser copies.
  if (!valid || shift != 0) return std::nullopt;
  auto i = korvi::numeric::PrefixCodedInt64(term);
  if (!i) return std::nullopt;
  if (kind == NumberKind::kDateTime) {
    // 1'500'000'000 nanoseconds become "1970-01-01T00:00:01.5Z".
    return FieldValue(vesko::FormatRFC3339Nano(vesko::TimePoint(std::chrono::nanoseconds(*i))));
  }
  return FieldValue(korvi::numeric::Int64ToFloat64(*i));
}

std::optional<FieldValue> DecodeBool(std::string_view term) {
  if (term == "T") return FieldValue(true);
  if (term == "F") return FieldValue(false);
  return std::nullopt;
}

// The first value of a field is stored plain, the second turns it into a list of two, and later
// ones are appended: "beta" then "gamma" give ["beta", "gamma"]. Testing IsList is enough to tell
// these states apart because a decoded term is itself a boolean, a number or text, not a list.
void AddFieldValueToMap(FieldValueMap& map, std::string_view field, FieldValue value) {
  auto it = map.find(field);
  if (it == map.end()) {
    map.emplace(std::string(field), std::move(value));
  } else if (it->second.IsList()) {
    it->second.AsList().push_back(std::move(value));
  } else {
    FieldValue::List list;
    list.reserve(2);
    list.push_back(std::move(it->second));
    list.push_back(std::move(value));
    it->second = FieldValue(std::move(list));
  }
}

// The searcher keeps its own copy, so the caller's context need not outlive it. Null becomes an
// empty optional, which ContextPtr turns back into null for the callback.
std::optional<korvi::SearchContext> CopyContext(const korvi::SearchContext* ctx) {
  if (ctx == nullptr) return std::nullopt;
  return *ctx;
}

const korvi::SearchContext* ContextPtr(const std::optional<korvi::SearchContext>& ctx) {
  return ctx ? &*ctx : nullptr;
}

}  // namespace

std::optional<FieldValue> DecodeDocValueTerm(std::string_view term, std::string_view type) {
  if (term.empty()) return std::nullopt;
  if (type == "number") return DecodeNumber(term, NumberKind::kFloat);
  if (type == "datetime") return DecodeNumber(term, NumberKind::kDateTime);
  if (type == "text") return FieldValue(term);
  if (type == "boolean") {
    // A boolean field with other bytes falls back to text, whereas a malformed number gives no
    // value.
    if (auto b = DecodeBool(term)) return b;
    return FieldValue(term);
  }
  // Unmapped field: guess from the bytes.
  if (korvi::numeric::ValidPrefixCodedTermBytes(term).first) return DecodeNumber(term, NumberKind::kFloat);
  if (auto b = DecodeBool(term)) return b;
  return FieldValue(term);
}

vesko::Result<bool> LoadDocValuesOnHitWithTypes(DocumentMatch* hit, korvi::DocValueReader* dv_reader,
                                                IndexReader* index_reader, const FieldTypes* field_types,
                                                FieldValueMap& out) {
  // Cleared before anything can fail, so values of the previous hit cannot reach this one.
  out.clear();
  // Comes before the doc-value check, so a callback that asked for no fields still gets the
  // document id.
  if (hit->ID.empty() && index_reader != nullptr) {
    VESKO_ASSIGN_OR_RETURN(hit->ID, index_reader->ExternalID(hit->IndexInternalID));
  }
  if (dv_reader == nullptr) return false;
  static const std::string kNoType;
  auto visitor = [&](std::string_view field, std::string_view term) {
    const std::string* type = &kNoType;
    if (field_types != nullptr) {
      auto it = field_types->find(field);
      if (it != field_types->end()) type = &it->second;
    }
    // A term that does not decode is left out without an error; the other terms of the document
    // are still read.
    auto value = DecodeDocValueTerm(term, *type);
    if (value) AddFieldValueToMap(out, field, std::move(*value));
  };
  vesko::Status st = dv_reader->VisitDocValues(hit->IndexInternalID, visitor);
  if (!st) return std::unexpected(std::move(st).error());
  return true;
}

// The searcher owns the child and the doc-value reader. The index reader is a plain pointer and,
// when given, must outlive the searcher.
CustomFilterSearcher::CustomFilterSearcher(const korvi::SearchContext* ctx, std::unique_ptr<Searcher> child,
                                           CustomFilterFunc accept, std::unique_ptr<korvi::DocValueReader> dv_reader,
                                           IndexReader* index_reader, std::optional<FieldTypes> field_types)
    : ctx_(CopyContext(ctx)),
      child_(std::move(child)),
      accept_(std::move(accept)),
      dv_reader_(std::move(dv_reader)),
      index_reader_(index_reader),
      field_types_(std::move(field_types)) {}

vesko::Result<bool> CustomFilterSearcher::Check(DocumentMatch* hit) {
  // Only an error stops here. A false result means there were no doc values to read, and the
  // callback then runs with empty Fields.
  VESKO_RETURN_IF_ERROR(LoadDocValuesOnHitWithTypes(hit, dv_reader_.get(), index_reader_,
                                                    field_types_ ? &*field_types_ : nullptr, loaded_));
  // The loaded values are visible to the callback only; the hit's own
  // fields come back afterwards.
  std::swap(hit->Fields, loaded_);
  // The outcome is held, error included, until the second swap has restored the hit. Whatever the
  // callback wrote into Fields ends up in `loaded_` and is cleared by the next load.
  auto keep = accept_(ContextPtr(ctx_), hit);
  std::swap(hit->Fields, loaded_);
  return keep;
}

vesko::Result<DocumentMatch*> CustomFilterSearcher::Next(SearchContext& ctx) {
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * next, child_->Next(ctx));
  while (next != nullptr) {
    VESKO_ASSIGN_OR_RETURN(bool keep, Check(next));
    if (keep) return next;
    // Returning dropped hits lets a long run of rejections reuse pool entries.
    ctx.DocumentMatchPool->Put(next);
    VESKO_ASSIGN_OR_RETURN(next, child_->Next(ctx));
  }
  return nullptr;
}

vesko::Result<DocumentMatch*> CustomFilterSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * adv, child_->Advance(ctx, id));
  if (adv == nullptr) return nullptr;
  VESKO_ASSIGN_OR_RETURN(bool keep, Check(adv));
  if (keep) return adv;
  ctx.DocumentMatchPool->Put(adv);
  // The rejected hit was the first at or after the target, so the search can go on with plain
  // Next.
  return Next(ctx);
}

std::size_t CustomFilterSearcher::Size() const {
  return sizeof(CustomFilterSearcher) + vesko::size::SizeOfPtr + child_->Size();
}

CustomScoreSearcher::CustomScoreSearcher(const korvi::SearchContext* ctx, std::unique_ptr<Searcher> child,
                                         CustomScoreFunc mutate, std::unique_ptr<korvi::DocValueReader> dv_reader,
                                         IndexReader* index_reader, std::optional<FieldTypes> field_types,
                                         bool explain)
    : ctx_(CopyContext(ctx)),
      child_(std::move(child)),
      mutate_(std::move(mutate)),
      dv_reader_(std::move(dv_reader)),
      index_reader_(index_reader),
      field_types_(std::move(field_types)),
      explain_(explain) {}

vesko::Result<DocumentMatch*> CustomScoreSearcher::Rescore(DocumentMatch* hit) {
  // Null marks the end of the child's hits and passes through without calling the callback.
  if (hit == nullptr) return nullptr;
  VESKO_RETURN_IF_ERROR(LoadDocValuesOnHitWithTypes(hit, dv_reader_.get(), index_reader_,
                                                    field_types_ ? &*field_types_ : nullptr, loaded_));
  std::swap(hit->Fields, loaded_);
  // The callback sees the child's score; on error the hit keeps it.
  auto score = mutate_(ContextPtr(ctx_), hit);
  std::swap(hit->Fields, loaded_);
  if (!score) return std::unexpected(std::move(score).error());
  hit->Score = *score;
  // Replaces the child's explanation, which would no longer add up to the new score.
  if (explain_) hit->Expl = NewExplanation(*score, std::string(kCustomScoreExplanation));
  return hit;
}

vesko::Result<DocumentMatch*> CustomScoreSearcher::Next(SearchContext& ctx) {
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * next, child_->Next(ctx));
  return Rescore(next);
}

// No loop is needed, since rescoring drops no hit.
vesko::Result<DocumentMatch*> CustomScoreSearcher::Advance(SearchContext& ctx, korvi::IndexInternalID id) {
  VESKO_ASSIGN_OR_RETURN(DocumentMatch * adv, child_->Advance(ctx, id));
  return Rescore(adv);
}

std::size_t CustomScoreSearcher::Size() const {
  return sizeof(CustomScoreSearcher) + vesko::size::SizeOfPtr + child_->Size();
}

}  // namespace korvi::search::searcher
