// An index reader that passes every call to another one: tests derive from
// it and override only the calls they count or change.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvi_index_api/index.h"

namespace korvi::testing {

// Calls go straight to the inner reader and not through one another, so a test that counts lookups
// by id has to override InternalID as well as DocIDReaderOnly. Optional interfaces of the inner
// reader, such as BM25Reader or NestedReader, can't be reached through this class, which derives
// from IndexReader alone.
class ForwardingIndexReader : public korvi::IndexReader {
 public:
  explicit ForwardingIndexReader(korvi::IndexReader& inner) : inner_(inner) {}

  // Closes the wrapped reader itself, so the inner reader must not be treated as open after the
  // wrapper is closed.
  vesko::Status Close() override { return inner_.Close(); }
  vesko::Result<std::uint64_t> DocCount() override { return inner_.DocCount(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() override { return inner_.DocIDReaderAll(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) override {
    return inner_.DocIDReaderOnly(ids);
  }
  // The return type needs its korvi:: prefix: inside the class the plain name DocValueReader means
  // this method. The same holds for Document, FieldDict and TermFieldReader.
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> fields) override {
    return inner_.DocValueReader(fields);
  }
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override {
    return inner_.Document(id);
  }
  vesko::Result<std::string> ExternalID(korvi::IndexInternalID id) override { return inner_.ExternalID(id); }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) override {
    return inner_.FieldDict(field);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                   std::string_view prefix) override {
    return inner_.FieldDictPrefix(field, prefix);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field, std::string_view start,
                                                                  std::string_view end) override {
    return inner_.FieldDictRange(field, start, end);
  }
  vesko::Result<std::vector<std::string>> Fields() override { return inner_.Fields(); }
  vesko::Result<std::string> GetInternal(std::string_view key) override { return inner_.GetInternal(key); }
  vesko::Result<korvi::IndexInternalID> InternalID(std::string_view id) override { return inner_.InternalID(id); }
  // The cursor handed back is the inner reader's own, so its Next and Advance calls bypass this
  // class.
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const korvi::SearchContext* context,
                                                                         std::string_view term,
                                                                         std::string_view field, bool freq,
                                                                         bool norm, bool vectors) override {
    return inner_.TermFieldReader(context, term, field, freq, norm, vectors);
  }

 protected:
  // Not owned: the inner reader must outlive this object.
  korvi::IndexReader& inner_;
};

}  // namespace korvi::testing
