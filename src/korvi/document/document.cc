/*
 * Encodes typed field values into stored bytes, derives index terms from those bytes, and gathers
 * fields into a document. Every field of the basic kinds holds its bytes in value_: the public
 * constructors and DateTimeField::New encode them, while FromStored takes them back unchecked.
 * Analyze then reads value_ and fills the length and the frequency map. Composite fields hold no
 * text and collect those results through Compose, so their source fields have to be analysed
 * first. A document owns its fields, composites and children, and sums their sizes and plain-text
 * bytes.
 */
#include "korvi/document/document.h"

#include <fmt/format.h>

#include "base/size.h"
#include "base/type_cast.h"
#include "korvi/analysis/freq.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::document {
namespace {

using analysis::Token;
using analysis::TokenStream;
using analysis::TokenType;

// Ends the number part of a date value. DateNumberPart cuts at the first such byte, so the number
// before it must not contain one, while the layout after it may.
constexpr char kDateLayoutSeparator = '\xFF';

// Encodes at shift 0, which keeps the integer whole, so PrefixCodedInt64 can give it back.
std::string PrefixCodedValue(std::int64_t v) {
  char buf[numeric::kMaxPrefixCodedLength];
  const std::size_t n = numeric::EncodePrefixCodedUnchecked(v, 0, buf);
  return std::string(buf, n);
}

// Makes the single token of a value that is not split. Offsets count bytes, so "hello world" gives
// Start 0 and End 11, and an empty value still gives one token, with End 0.
Token WholeValueToken(std::string_view term, TokenType type) {
  Token t;
  t.Start = 0;
  t.End = static_cast<std::int64_t>(term.size());
  t.Term.assign(term);
  t.Position = 1;
  t.Type = type;
  return t;
}

// Returns a view into `value`, which must outlive the result. With no separator the whole value is
// the number, the form of a date stored without a layout.
std::string_view DateNumberPart(std::string_view value) {
  const std::size_t sep = value.find(kDateLayoutSeparator);
  return sep == std::string_view::npos ? value : value.substr(0, sep);
}

std::uint64_t PlainBytesOf(const ::korvi::Field& f) { return f.NumPlainTextBytes(); }

}  // namespace

// --- FieldBase ---

void FieldBase::SetAnalysis(const TokenStream& tokens) {
  // Counts tokens, not distinct terms: a term that occurs twice adds 2 here but has one entry in
  // the frequency map.
  length_ = static_cast<std::int64_t>(tokens.size());
  frequencies_ = analysis::TokenFrequency(tokens, array_positions_, options_);
  analyzed_ = true;
}

void FieldBase::SetPrefixCodedAnalysis(std::string_view value) {
  // The loop below runs for shifts 4 to 60 in steps of 4, which is 15 terms, and the unshifted
  // value takes the extra slot in `terms`. Changing the step means changing this count too, or the
  // arrays overflow.
  constexpr std::size_t kShifts = 15;  // 4, 8, ..., 60
  // The entries of `terms` are views into these buffers, so each shift needs a buffer of its own
  // that stays untouched until the frequencies are built.
  char bufs[kShifts][numeric::kMaxPrefixCodedLength];
  std::string_view terms[kShifts + 1];
  std::size_t n = 0;
  terms[n++] = value;
  // A value that does not decode is kept as one term, so n stays 1 and no shifted terms are made.
  if (auto decoded = numeric::PrefixCodedInt64(value)) {
    for (unsigned shift = 4; shift < 64; shift += 4) {
      // n is already 1 when the loop starts, so shift 4 writes bufs[0] and fills terms[1], and
      // shift 60 writes bufs[14] and fills terms[15].
      char* buf = bufs[n - 1];
      terms[n++] = std::string_view(buf, numeric::EncodePrefixCodedUnchecked(*decoded, shift, buf));
    }
  }
  length_ = static_cast<std::int64_t>(n);
  frequencies_ = analysis::WholeTermFrequency(std::span<const std::string_view>(terms, n), array_positions_, options_);
  analyzed_ = true;
}

// The caller passes sizeof its concrete type, which the base class cannot know. Strings and
// positions count by their length, not their capacity, and the frequency map is added once an
// analysis has filled it.
std::size_t FieldBase::BaseSize(std::size_t fixed) const {
  std::size_t n = fixed + vesko::size::SizeOfPtr + name_.size() + array_positions_.size() * vesko::size::SizeOfUint64 +
                  value_.size();
  if (analyzed_) n += frequencies_.Size();
  return n;
}

std::string FieldBase::BaseString() const {
  return fmt::format("Name:{}, Options: {}, Value: {}", name_, options_.String(), value_);
}

// --- TextField ---

TextField::TextField(std::string name, std::vector<std::uint64_t> array_positions, std::string text,
                     FieldIndexingOptions options, std::shared_ptr<const analysis::Analyzer> analyzer)
    : FieldBase(std::move(name), std::move(array_positions), options, std::move(text), 0),
      analyzer_(std::move(analyzer)) {
  // Set in the body because the text is moved in the same argument list that would have to read
  // its size. Argument order is unspecified there, so the size could be read from the emptied
  // string.
  num_plain_text_bytes_ = value_.size();
}

std::unique_ptr<TextField> TextField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                 std::string value) {
  return std::make_unique<TextField>(std::move(name), std::move(array_positions), std::move(value),
                                     FieldIndexingOptions(kStoredTextOptions), nullptr);
}

// With an analyzer the frequencies come from it directly; without one the whole text becomes a
// single term, so "hello world" is not split and the length is 1.
void TextField::Analyze() {
  // Analyzers read their input through a const view and build their own
  // tokens, so the stored bytes cannot be altered and need no private copy.
  if (analyzer_) {
    // The token count comes back through &length_. This path does not go through SetAnalysis, so
    // it has to set analyzed_ itself, or Size would leave the frequencies out.
    frequencies_ = analyzer_->AnalyzeFrequencies(value_, array_positions_, options_, &length_);
    analyzed_ = true;
  } else {
    TokenStream tokens;
    tokens.push_back(WholeValueToken(value_, TokenType::AlphaNumeric));
    SetAnalysis(tokens);
  }
}

std::size_t TextField::Size() const { return BaseSize(sizeof(TextField)); }

// Prints the analyzer as an address, so the text differs between runs unless the analyzer is null.
// Doubled braces give literal ones in fmt.
std::string TextField::String() const {
  std::string analyzer = analyzer_ ? fmt::format("{}", static_cast<const void*>(analyzer_.get())) : "<nil>";
  return fmt::format("&document.TextField{{Name:{}, Options: {}, Analyzer: {}, Value: {}, ArrayPositions: [{}]}}",
                     name_, options_.String(), analyzer, value_, fmt::join(array_positions_, " "));
}

// --- NumericField ---

NumericField::NumericField(std::string name, std::vector<std::uint64_t> array_positions, FieldIndexingOptions options,
                           double number)
    : FieldBase(std::move(name), std::move(array_positions), options,
                PrefixCodedValue(numeric::Float64ToInt64(number)), 8) {}

// Keeps the bytes without decoding them. A malformed value is noticed later: Number returns an
// error and Analyze yields one term.
NumericField::NumericField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions,
                           std::string value)
    : FieldBase(std::move(name), std::move(array_positions), FieldIndexingOptions(kStoredValueOptions),
                std::move(value), 0) {
  num_plain_text_bytes_ = value_.size();
}

std::unique_ptr<NumericField> NumericField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                       std::string value) {
  // Uses `new` because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<NumericField>(
      new NumericField(StoredTag{}, std::move(name), std::move(array_positions), std::move(value)));
}

void NumericField::Analyze() { SetPrefixCodedAnalysis(value_); }
std::size_t NumericField::Size() const { return BaseSize(sizeof(NumericField)); }

// Undoes the constructor's two steps in reverse order: prefix-coded bytes to integer, then integer
// to double. A decoding error is passed on to the caller.
vesko::Result<double> NumericField::Number() const {
  VESKO_ASSIGN_OR_RETURN(std::int64_t i, numeric::PrefixCodedInt64(value_));
  return numeric::Int64ToFloat64(i);
}

std::string NumericField::String() const { return fmt::format("&document.NumericField{{{}}}", BaseString()); }

// --- DateTimeField ---

vesko::Result<std::unique_ptr<DateTimeField>> DateTimeField::New(std::string name,
                                                                std::vector<std::uint64_t> array_positions,
                                                                analysis::datetime::Instant time,
                                                                FieldIndexingOptions options,
                                                                std::string_view layout) {
  // A factory and not a constructor, since the time may not fit a time point and the failure has
  // to be returned.
  auto tp = time.ToTimePoint();
  if (!tp) {
    return vesko::Fail(fmt::format("cannot represent {} in this type", analysis::datetime::InstantString(time)));
  }
  std::string value = PrefixCodedValue(tp->time_since_epoch().count());
  value.reserve(value.size() + 1 + layout.size());
  // Appended even when the layout is empty, so a value made here holds the number, the separator
  // and then zero or more layout bytes.
  value.push_back(kDateLayoutSeparator);
  value.append(layout);
  // The plain-text count is 8 whatever the layout's length. FromStored counts all bytes of the
  // value instead, separator and layout included.
  return std::unique_ptr<DateTimeField>(
      new DateTimeField(std::move(name), std::move(array_positions), options, std::move(value), 8));
}

std::unique_ptr<DateTimeField> DateTimeField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                         std::string value) {
  // Read before `value` is moved into the constructor's argument.
  const std::uint64_t plain = value.size();
  return std::unique_ptr<DateTimeField>(new DateTimeField(std::move(name), std::move(array_positions),
                                                          FieldIndexingOptions(kStoredValueOptions),
                                                          std::move(value), plain));
}

// Only the number is indexed, so two equal times with different layouts give the same terms.
void DateTimeField::Analyze() { SetPrefixCodedAnalysis(DateNumberPart(value_)); }
std::size_t DateTimeField::Size() const { return BaseSize(sizeof(DateTimeField)); }

vesko::Result<DateTimeValue> DateTimeField::DateTime() const {
  const std::string_view number = DateNumberPart(value_);
  VESKO_ASSIGN_OR_RETURN(std::int64_t ns, numeric::PrefixCodedInt64(number));
  DateTimeValue out{vesko::TimePoint(std::chrono::nanoseconds(ns)), {}};
  // A shorter number means a separator was found, and +1 steps over it. If the separator is the
  // last byte, substr starts at the end of the value and gives an empty layout, which is valid.
  // With no separator the layout stays empty.
  if (number.size() < value_.size()) out.layout.assign(value_.substr(number.size() + 1));
  return out;
}

std::string DateTimeField::String() const { return fmt::format("&document.DateField{{{}}}", BaseString()); }

// --- BooleanField ---

BooleanField::BooleanField(std::string name, std::vector<std::uint64_t> array_positions, bool value,
                           FieldIndexingOptions options)
    : FieldBase(std::move(name), std::move(array_positions), options, value ? "T" : "F", value ? 4 : 5) {}

BooleanField::BooleanField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions,
                           std::string value)
    : FieldBase(std::move(name), std::move(array_positions), FieldIndexingOptions(kStoredValueOptions),
                std::move(value), 0) {
  // Counts the stored bytes, so a stored "T" counts 1, while a field made from `true` counts 4.
  num_plain_text_bytes_ = value_.size();
}

std::unique_ptr<BooleanField> BooleanField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                       std::string value) {
  return std::unique_ptr<BooleanField>(
      new BooleanField(StoredTag{}, std::move(name), std::move(array_positions), std::move(value)));
}

// Indexes the stored byte itself, so the term is "T" or "F" for a field made from a bool.
void BooleanField::Analyze() {
  TokenStream tokens;
  tokens.push_back(WholeValueToken(value_, TokenType::Boolean));
  SetAnalysis(tokens);
}
std::size_t BooleanField::Size() const { return BaseSize(sizeof(BooleanField)); }

vesko::Result<bool> BooleanField::Boolean() const {
  // Comes before the read of value_[0], so an empty stored value gives an error and is not indexed
  // into.
  if (value_.size() != 1) return vesko::Fail(fmt::format("boolean field has {} bytes", value_.size()));
  // Any single byte other than 'T' reads as false, not only 'F'.
  return value_[0] == 'T';
}

std::string BooleanField::String() const { return fmt::format("&document.BooleanField{{{}}}", BaseString()); }

// --- IPField ---

std::string IPBytes16(std::string_view address) {
  // Already in the long form, so it is copied as it is. An IPv4 address and its mapped form
  // therefore end up with the same bytes and the same term.
  if (address.size() == 16) return std::string(address);
  if (address.size() != 4) return {};
  std::string out(10, '\0');
  out.append("\xFF\xFF", 2);
  out.append(address);
  return out;
}

IPField::IPField(std::string name, std::vector<std::uint64_t> array_positions, std::string_view address,
                 FieldIndexingOptions options)
    : FieldBase(std::move(name), std::move(array_positions), options, IPBytes16(address), 16) {}

IPField::IPField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions, std::string value)
    : FieldBase(std::move(name), std::move(array_positions), FieldIndexingOptions(kStoredValueOptions),
                std::move(value), 0) {
  num_plain_text_bytes_ = value_.size();
}

std::unique_ptr<IPField> IPField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                             std::string value) {
  return std::unique_ptr<IPField>(
      new IPField(StoredTag{}, std::move(name), std::move(array_positions), std::move(value)));
}

// The term is the raw address bytes, not its printed form, so a lookup has to use the same 16-byte
// form.
void IPField::Analyze() {
  TokenStream tokens;
  tokens.push_back(WholeValueToken(value_, TokenType::IP));
  SetAnalysis(tokens);
}
std::size_t IPField::Size() const { return BaseSize(sizeof(IPField)); }

std::string IPField::String() const { return fmt::format("&document.IPField{{{}}}", BaseString()); }

// --- CompositeField ---

CompositeField::CompositeField(std::string name, bool default_include, const std::vector<std::string>& included,
                               const std::vector<std::string>& excluded, FieldIndexingOptions options)
    : name_(std::move(name)),
      included_(included.begin(), included.end()),
      excluded_(excluded.begin(), excluded.end()),
      default_include_(default_include),
      options_(options) {}

// The exclusion test has to come first: a name on both lists is left out. With default_include_
// set, the included list changes nothing.
bool CompositeField::IncludesField(std::string_view field) const {
  // The sets are keyed by std::string with the default hash, which cannot look up a string_view.
  const std::string key(field);
  if (excluded_.contains(key)) return false;
  return default_include_ || included_.contains(key);
}

// Adds one analysed field to the composite. A field that is not included leaves both totals
// untouched. Calling it twice for a field counts its length twice. Composing "x y" and "y z",
// split at spaces, gives length 4 but three distinct terms, with y at frequency 2.
void CompositeField::Compose(std::string_view field, std::int64_t length, TokenFrequencies& frequencies) {
  if (!IncludesField(field)) return;
  total_length_ += length;
  composite_frequencies_.MergeAll(field, frequencies);
}

// Each listed name counts as a string record, its characters and a bool. The frequencies need no
// analysed flag here, since they are filled by Compose and Analyze does nothing.
std::size_t CompositeField::Size() const {
  std::size_t n = sizeof(CompositeField) + vesko::size::SizeOfPtr + name_.size();
  for (const auto& s : included_) n += vesko::size::SizeOfString + s.size() + vesko::size::SizeOfBool;
  for (const auto& s : excluded_) n += vesko::size::SizeOfString + s.size() + vesko::size::SizeOfBool;
  return n + composite_frequencies_.Size();
}

// --- SynonymField ---

SynonymField::SynonymField(std::string name, std::shared_ptr<const analysis::Analyzer> analyzer,
                           FieldIndexingOptions options, std::vector<std::string> input,
                           std::vector<std::string> synonyms)
    : name_(std::move(name)),
      analyzer_(std::move(analyzer)),
      options_(options),
      input_(std::move(input)),
      synonyms_(std::move(synonyms)) {}

// Builds the term map in one of two ways. If some input text yields a term, each input term maps
// to all synonyms; otherwise each synonym maps to the other ones.
void SynonymField::Analyze() {
  // Lets Analyze run again without keeping terms from an earlier run.
  synonym_map_.clear();
  // A text counts only when it analyses to exactly one term.
  auto analyse = [this](const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
      // With no analyzer every text is skipped, so both lists and the map stay empty.
      if (!analyzer_) continue;
      TokenStream tokens = analyzer_->Analyze(text);
      // Drops texts that give no token as well as those that give several: "d e" split at spaces
      // gives two and is left out.
      if (tokens.size() == 1) out.push_back(std::move(tokens[0].Term));
    }
    return out;
  };
  std::vector<std::string> inputs = analyse(input_);
  std::vector<std::string> synonyms = analyse(synonyms_);
  if (!inputs.empty()) {
    // All input terms point to one constant list, so it is held once however many inputs there
    // are. It may be empty if no synonym gave a term.
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(synonyms));
    for (std::string& term : inputs) synonym_map_[std::move(term)] = shared;
    return;
  }
  // Also reached when input texts were given but none of them gave exactly one term.
  for (std::size_t i = 0; i < synonyms.size(); ++i) {
    std::vector<std::string> others;
    // Cannot wrap below zero, because the loop body runs only when there is at least one synonym.
    others.reserve(synonyms.size() - 1);
    for (std::size_t j = 0; j < synonyms.size(); ++j) {
      // Leaves out the entry by index, not by text, so a repeated synonym can appear in its own
      // list.
      if (j != i) others.push_back(synonyms[j]);
    }
    // A later duplicate replaces the earlier entry. For b, c, b the first b maps to {c, b}, then
    // the third entry sets it to {b, c}.
    synonym_map_[synonyms[i]] = std::make_shared<const std::vector<std::string>>(std::move(others));
  }
}

std::size_t SynonymField::Size() const { return sizeof(SynonymField) + vesko::size::SizeOfPtr + name_.size(); }

// The map is unordered, so callers must not rely on the order of terms. The views passed to the
// visitor point into the map and do not survive the next Analyze.
void SynonymField::IterateSynonyms(
    vesko::FunctionRef<void(std::string_view term, std::span<const std::string> synonyms)> visitor) const {
  for (const auto& [term, list] : synonym_map_) visitor(term, *list);
}

// --- Document ---

Document& Document::AddField(std::unique_ptr<::korvi::Field> field) {
  if (auto* composite = vesko::CastIfKind<::korvi::CompositeField>(field.get())) {
    // Ownership passes from the Field pointer to one of the composite type. Without the release
    // both unique_ptrs would delete the same object.
    field.release();
    composite_.emplace_back(composite);
  } else {
    fields_.push_back(std::move(field));
  }
  return *this;
}

// Copies the id as it is now, so a later SetID does not change this field. With no analyzer the
// whole id is one term. Each call adds another "_id" field.
void Document::AddIDField() {
  fields_.push_back(std::make_unique<TextField>("_id", std::vector<std::uint64_t>{}, id_,
                                                FieldIndexingOptions(FieldIndexingOptions::kIndexField |
                                                                     FieldIndexingOptions::kStoreField),
                                                nullptr));
}

// Visits in the order of adding. Composite fields are held apart and come only through
// VisitComposite, which lets a caller analyse the plain fields before composing.
void Document::VisitFields(FieldVisitor visitor) {
  for (auto& f : fields_) visitor(*f);
}

void Document::VisitComposite(CompositeFieldVisitor visitor) {
  for (auto& f : composite_) visitor(*f);
}

// Synonym fields sit in the common field list, so they are picked out by type here, and
// VisitFields passes them too.
void Document::VisitSynonymFields(SynonymFieldVisitor visitor) {
  for (auto& f : fields_) {
    if (auto* s = dynamic_cast<::korvi::SynonymField*>(f.get())) visitor(*s);
  }
}

void Document::VisitNestedDocuments(vesko::FunctionRef<void(::korvi::Document&)> visitor) {
  for (auto& d : nested_) visitor(*d);
}

// Counts a field once for itself and once more for each composite that includes it. Fields of 3
// and 4 bytes under one composite that takes all give 7 + 7 = 14.
std::uint64_t Document::NumPlainTextBytes() const {
  std::uint64_t n = 0;
  for (const auto& f : fields_) n += PlainBytesOf(*f);
  for (const auto& c : composite_) {
    // IncludesField is asked of this namespace's own class; a composite of another type adds
    // nothing to the count.
    const auto* ours = dynamic_cast<const CompositeField*>(c.get());
    if (!ours) continue;
    // Looks at this document's own fields. Children are added below by their own count, so a
    // parent's composite does not count them again.
    for (const auto& f : fields_) {
      if (ours->IncludesField(f->Name())) n += PlainBytesOf(*f);
    }
  }
  for (const auto& d : nested_) n += d->NumPlainTextBytes();
  return n;
}

std::size_t Document::Size() const {
  std::size_t n = sizeof(Document) + vesko::size::SizeOfPtr + id_.size();
  for (const auto& f : fields_) n += f->Size();
  for (const auto& c : composite_) n += c->Size();
  for (const auto& d : nested_) {
    if (d) n += d->Size();
  }
  return n;
}

// Gives the full text for the five kinds listed below and just the name for others, such as
// composite and synonym fields. Nested documents are not printed.
std::string Document::String() const {
  auto text_of = [](const ::korvi::Field& f) -> std::string {
    if (auto* t = dynamic_cast<const TextField*>(&f)) return t->String();
    if (auto* t = dynamic_cast<const NumericField*>(&f)) return t->String();
    if (auto* t = dynamic_cast<const DateTimeField*>(&f)) return t->String();
    if (auto* t = dynamic_cast<const BooleanField*>(&f)) return t->String();
    if (auto* t = dynamic_cast<const IPField*>(&f)) return t->String();
    return std::string(f.Name());
  };
  std::vector<std::string> fields, composites;
  for (const auto& f : fields_) fields.push_back(text_of(*f));
  for (const auto& c : composite_) composites.push_back(text_of(*c));
  return fmt::format("&document.Document{{ID:{}, Fields: {}, CompositeFields: {}}}", id_, fmt::join(fields, ", "),
                     fmt::join(composites, ", "));
}

}  // namespace korvi::document
