// Documents for the segment-format benchmarks and path drivers: synthetic
// ones with doc values, and prose (the licence texts Debian installs)
// analysed with the "standard" analyzer, with term vectors.
#ifndef VESKO_BENCH_DRUX_PATHS_CORPUS_H_
#define VESKO_BENCH_DRUX_PATHS_CORPUS_H_

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/freq.h"
#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"
#include "korvi_index_api/document.h"

namespace drux_paths {

using korvi::FieldIndexingOptions;

// A field whose analysis is already done: the caller passes the token frequencies and the length,
// so Analyze has no work left. The frequencies are borrowed and must outlive the field.
class Field final : public korvi::Field {
 public:
  Field(std::string name, std::string value, FieldIndexingOptions options, korvi::TokenFrequencies* tfs,
        std::int64_t length)
      : name_(std::move(name)), value_(std::move(value)), options_(options), tfs_(tfs), length_(length) {}
  void Analyze() override {}
  std::int64_t AnalyzedLength() const override { return length_; }
  korvi::TokenFrequencies* AnalyzedTokenFrequencies() override { return tfs_; }
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  std::uint8_t EncodedFieldType() const override { return 't'; }
  std::string_view Name() const override { return name_; }
  std::uint64_t NumPlainTextBytes() const override { return value_.size(); }
  FieldIndexingOptions Options() const override { return options_; }
  std::size_t Size() const override { return 0; }
  std::string_view Value() const override { return value_; }

 private:
  std::string name_, value_;
  FieldIndexingOptions options_;
  // Not owned. It points into a container held beside the documents, and that container must not
  // move its elements.
  korvi::TokenFrequencies* tfs_;
  std::int64_t length_;
};

class Doc final : public korvi::Document {
 public:
  void AddIDField() override {}
  bool HasComposite() const override { return false; }
  // The first field doubles as the document's ID, so "_id" has to be pushed before any other
  // field, and a document without fields must not be asked for its ID.
  std::string_view ID() const override { return fields_[0]->Value(); }
  bool Indexed() const override { return true; }
  std::uint64_t NumPlainTextBytes() const override { return 0; }
  std::size_t Size() const override { return 0; }
  std::uint64_t StoredFieldsBytes() const override { return 0; }
  void VisitComposite(korvi::CompositeFieldVisitor) override {}
  void VisitFields(korvi::FieldVisitor visitor) override {
    for (auto& f : fields_) visitor(*f);
  }
  // Order matters: index 0 is "_id", and the prose merge benchmark reads index 1 as the body.
  std::vector<std::unique_ptr<Field>> fields_;
  // Stays 0 unless the code building the document sets it; NumPlainTextBytes does not report it.
  std::uint64_t bytes = 0;  // plain bytes fed in, for throughput figures
};

inline std::string IdOf(std::size_t i) { return "doc-" + std::to_string(i); }

// Owns the documents and the frequencies their fields point to. The raw pointers from Docs are
// valid only while the set lives.
class DocSet {
 public:
  std::vector<korvi::Document*> Docs() const {
    std::vector<korvi::Document*> v;
    for (const auto& d : docs_) v.push_back(d.get());
    return v;
  }

 protected:
  Doc& NewDoc(std::size_t i) {
    auto& d = *docs_.emplace_back(std::make_unique<Doc>());
    auto& idf = tfs_.emplace_back();
    // The ID is a single term that occurs once, which matches the length of 1 given to the field
    // below.
    idf.Insert(IdOf(i)).first->SetFrequency(1);
    d.fields_.push_back(std::make_unique<Field>(
        "_id", IdOf(i), FieldIndexingOptions(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField),
        &idf, 1));
    return d;
  }
  // A deque, because emplace_back at its end leaves references to existing elements valid. Fields
  // keep pointers to these elements, and a growing vector would leave them dangling.
  std::deque<korvi::TokenFrequencies> tfs_;
  std::vector<std::unique_ptr<Doc>> docs_;
};

// Field "f" (and "f1", "f2", ...) holds "all" in every document, "half" in
// every other one and one of 1000 terms "tN"; every field keeps doc values.
class Synthetic : public DocSet {
 public:
  Synthetic(std::size_t num_docs, std::size_t num_fields) {
    const FieldIndexingOptions opts(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                    FieldIndexingOptions::kDocValues);
    for (std::size_t i = 0; i < num_docs; ++i) {
      Doc& d = NewDoc(i);
      for (std::size_t f = 0; f < num_fields; ++f) {
        auto& t = tfs_.emplace_back();
        // Frequencies cycle through 1, 2, 3 by document number. Document 4 gets "all" twice (4 % 3
        // + 1), "half" twice because 4 is even, and "t4" once.
        t.Insert("all").first->SetFrequency(static_cast<std::int64_t>(i % 3 + 1));
        if (i % 2 == 0) t.Insert("half").first->SetFrequency(2);
        // Documents 0, 1000, 2000 and so on share "t0", so with 200,000 documents each such term
        // has 200 postings.
        t.Insert("t" + std::to_string(i % 1000)).first->SetFrequency(1);
        d.fields_.push_back(std::make_unique<Field>(f == 0 ? std::string("f") : "f" + std::to_string(f),
                                                    "value of " + IdOf(i), opts, &t, 4));
      }
    }
  }
};

// Paragraphs (blank-line separated) of /usr/share/common-licenses, in file
// name order.
inline std::vector<std::string> LicenceParagraphs() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error_code overload a missing directory gives an empty walk instead of an exception,
  // and the fallback text below takes over.
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting gives the same paragraphs in the same
  // order on each run over the same files.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < text.size()) {
      // For "a\n\nb" the first search stops at 1 and yields "a", then `pos` becomes 3. The next
      // search finds nothing, so the rest, "b", is taken and `pos` moves past the end.
      std::size_t end = text.find("\n\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(pos, end - pos);
      // Runs of blank lines leave pieces made only of whitespace, which are dropped.
      if (para.find_first_not_of(" \t\n") != std::string::npos) out.push_back(std::move(para));
      pos = end + 2;
    }
  }
  // The list is never empty, which the `i % paras.size()` in Prose relies on.
  if (out.empty()) out.push_back("the quick brown fox");
  return out;
}

// Field "body": a licence paragraph, stored, with term vectors.
class Prose : public DocSet {
 public:
  explicit Prose(std::size_t num_docs) {
    (void)korvi::analysis::RegisterTokenizers();
    (void)korvi::analysis::RegisterTokenFilters();
    (void)korvi::analysis::RegisterStopWordLists();
    (void)korvi::analysis::RegisterAnalyzers();
    // Created after the registrations above, since the lookup of "standard" needs the analyzer and
    // its parts to be registered.
    korvi::registry::Cache cache;
    auto analyzer = cache.AnalyzerNamed("standard");
    const auto paras = LicenceParagraphs();
    const FieldIndexingOptions opts(FieldIndexingOptions::kIndexField | FieldIndexingOptions::kStoreField |
                                    FieldIndexingOptions::kIncludeTermVectors);
    for (std::size_t i = 0; i < num_docs; ++i) {
      Doc& d = NewDoc(i);
      // Paragraphs are reused in turn once there are more documents than paragraphs.
      const std::string& text = paras[i % paras.size()];
      auto stream = (*analyzer)->Analyze(text);
      auto& t = tfs_.emplace_back(korvi::analysis::TokenFrequency(stream, {}, opts));
      // The analysed length is the number of tokens in the stream, while the stored value is the
      // untouched paragraph.
      d.fields_.push_back(std::make_unique<Field>("body", text, opts, &t, static_cast<std::int64_t>(stream.size())));
    }
  }
};

}  // namespace drux_paths

#endif  // VESKO_BENCH_DRUX_PATHS_CORPUS_H_
