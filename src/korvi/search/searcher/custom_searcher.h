// Searchers that hand each hit of a child to an application callback: the
// custom filter keeps or drops it, the custom score replaces its score. The
// callback sees the hit's document id and, in the hit's Fields, the decoded
// doc values of the chosen fields; the hit's own Fields are restored after
// the call.
#ifndef KORVI_SEARCH_SEARCHER_CUSTOM_SEARCHER_H_
#define KORVI_SEARCH_SEARCHER_CUSTOM_SEARCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "korvi/search/search.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher {

// True keeps the hit; an error ends the search.
using CustomFilterFunc = std::function<vesko::Result<bool>(const korvi::SearchContext* ctx, DocumentMatch* hit)>;
// The hit's new score; an error ends the search.
using CustomScoreFunc = std::function<vesko::Result<double>(const korvi::SearchContext* ctx, DocumentMatch* hit)>;

// Hashes texts and views alike, so lookups by a view allocate nothing.
struct FieldNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// field name -> the mapping's type name of that field ("datetime", "number",
// "text", "boolean", ...).
using FieldTypes = std::unordered_map<std::string, std::string, FieldNameHash, std::equal_to<>>;

// Decodes one doc-value term. A field whose type is known is decoded by that
// type: "number" gives the float of its full-precision prefix-coded term,
// "datetime" its instant as RFC 3339 text in UTC, "boolean" true for "T" and
// false for "F", "text" the bytes as text; reduced-precision and malformed
// number terms give nothing. A field of unknown type (empty `type`) is
// guessed: a full-precision prefix-coded term is a float, "T"/"F" a boolean,
// anything else text. An empty term gives nothing.
std::optional<FieldValue> DecodeDocValueTerm(std::string_view term, std::string_view type);

// Fills the hit's ID from the index reader when it is empty (so callbacks can
// rely on it), then reads the document's doc values into `out`: one value
// per field, or a list in visiting order when a field has several. Without a
// doc-value reader `out` is cleared and false is returned (no values).
vesko::Result<bool> LoadDocValuesOnHitWithTypes(DocumentMatch* hit, korvi::DocValueReader* dv_reader,
                                                IndexReader* index_reader, const FieldTypes* field_types,
                                                FieldValueMap& out);

class CustomFilterSearcher final : public Searcher {
 public:
  CustomFilterSearcher(const korvi::SearchContext* ctx, std::unique_ptr<Searcher> child, CustomFilterFunc accept,
                       std::unique_ptr<korvi::DocValueReader> dv_reader, IndexReader* index_reader,
                       std::optional<FieldTypes> field_types);

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override { return child_->Close(); }
  std::uint64_t Count() const override { return child_->Count(); }
  int DocumentMatchPoolSize() const override { return child_->DocumentMatchPoolSize(); }
  int Min() const override { return child_->Min(); }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override { child_->SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return child_->Weight(); }

 private:
  // Runs the callback on one candidate with its doc values in place.
  vesko::Result<bool> Check(DocumentMatch* hit);

  std::optional<korvi::SearchContext> ctx_;
  std::unique_ptr<Searcher> child_;
  CustomFilterFunc accept_;
  std::unique_ptr<korvi::DocValueReader> dv_reader_;
  IndexReader* index_reader_;
  std::optional<FieldTypes> field_types_;
  FieldValueMap loaded_;
};

class CustomScoreSearcher final : public Searcher {
 public:
  CustomScoreSearcher(const korvi::SearchContext* ctx, std::unique_ptr<Searcher> child, CustomScoreFunc mutate,
                      std::unique_ptr<korvi::DocValueReader> dv_reader, IndexReader* index_reader,
                      std::optional<FieldTypes> field_types, bool explain);

  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override;
  vesko::Status Close() override { return child_->Close(); }
  std::uint64_t Count() const override { return child_->Count(); }
  int DocumentMatchPoolSize() const override { return child_->DocumentMatchPoolSize(); }
  int Min() const override { return child_->Min(); }
  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override;
  void SetQueryNorm(double norm) override { child_->SetQueryNorm(norm); }
  std::size_t Size() const override;
  double Weight() const override { return child_->Weight(); }

 private:
  vesko::Result<DocumentMatch*> Rescore(DocumentMatch* hit);

  std::optional<korvi::SearchContext> ctx_;
  std::unique_ptr<Searcher> child_;
  CustomScoreFunc mutate_;
  std::unique_ptr<korvi::DocValueReader> dv_reader_;
  IndexReader* index_reader_;
  std::optional<FieldTypes> field_types_;
  bool explain_;
  FieldValueMap loaded_;
};

inline constexpr std::string_view kCustomScoreExplanation = "custom_score function result";

}  // namespace korvi::search::searcher

#endif  // KORVI_SEARCH_SEARCHER_CUSTOM_SEARCHER_H_
