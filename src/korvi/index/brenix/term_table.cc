/*
 * Finds terms that contain a given text without walking the dictionary for every search. A pattern
 * is first reduced to plain text and a fold flag. Build then reads the dictionary once into a
 * block of text, and derives the end offsets, byte counts and hash slots from it. The order inside
 * Build matters, because Term needs the end offsets and the slots need the final term count. The
 * finished table is handed out as const, and TermTableIterator turns chosen term indices back into
 * dictionary entries.
 */
#include "korvi/index/brenix/term_table.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/utf8.h"
#include "tormel/regexp/syntax.h"

namespace brenix {

// Anything that cannot be reduced to a literal gives nullopt. For example, "(?i).*Ab\.c.*" becomes
// the text "ab.c" with fold set.
std::optional<SubstringPattern> ParseSubstringPattern(std::string_view pattern) {
  SubstringPattern p;
  if (pattern.starts_with("(?i)")) {
    p.fold = true;
    pattern.remove_prefix(4);
  }
  // Below five characters the two ".*" would overlap or leave no text between them.
  if (pattern.size() < 5 || !pattern.starts_with(".*") || !pattern.ends_with(".*")) return std::nullopt;
  pattern = pattern.substr(2, pattern.size() - 4);
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A backslash that ends the middle part escapes the closing dot, as in ".*a\.*", so such a
    // pattern does not qualify.
    if (c == '\\') {
      // Only an escaped operator stands for itself; other escapes are
      // classes or special characters.
      if (++i == pattern.size() || kMeta.find(pattern[i]) == std::string_view::npos) return std::nullopt;
      c = pattern[i];
    } else if (kMeta.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    const auto b = static_cast<unsigned char>(c);
    // A line break in the text could match across two terms of the block, and characters beyond
    // ASCII need more than byte-wise lower-casing.
    if (b >= 0x80 || c == '\n' || c == '\0') return std::nullopt;
    if (p.fold && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p.text.push_back(c);
  }
  if (p.text.empty()) return std::nullopt;
  return p;
}

namespace {

// The characters beyond ASCII whose case orbit holds an ASCII letter, with
// that letter in lower case, in ascending order.
const std::vector<std::pair<char32_t, char>>& ASCIIFoldMates() {
  static const auto* mates = [] {
    auto* v = new std::vector<std::pair<char32_t, char>>();
    for (char c = 'a'; c <= 'z'; ++c) {
      for (char32_t m : tormel::regexp::FoldOrbit(static_cast<char32_t>(c))) {
        if (m >= 0x80) v->emplace_back(m, c);
      }
    }
    // The pairs are gathered letter by letter, but the binary search in SubstringMatches needs
    // them by code point.
    std::sort(v->begin(), v->end());
    return v;
  }();
  return *mates;
}

}  // namespace

std::optional<bool> SubstringMatches(const SubstringPattern& p, std::string_view term, std::string& scratch) {
  // This comes before the UTF-8 check, so a term with both a line break and malformed bytes gives
  // false, not nullopt.
  if (term.find('\n') != std::string_view::npos) return false;
  if (!p.fold) {
    if (!vesko::ValidUTF8(term)) return std::nullopt;
    return term.find(p.text) != std::string_view::npos;
  }
  // The text is ASCII and lower-cased: the term is folded to match it.
  scratch.clear();
  const auto& mates = ASCIIFoldMates();
  for (std::size_t i = 0; i < term.size();) {
    char32_t cp = 0;
    const std::size_t n = vesko::DecodeUTF8(term, i, &cp);
    // The search runs only after the whole term is decoded, so malformed bytes give nullopt even
    // behind an occurrence of the text.
    if (n == 0) return std::nullopt;
    if (cp < 0x80) {
      scratch.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
    } else {
      // '\0' sorts below every letter, so the search lands on the pair for cp if there is one.
      auto it = std::lower_bound(mates.begin(), mates.end(), std::pair<char32_t, char>(cp, '\0'));
      if (it != mates.end() && it->first == cp) {
        scratch.push_back(it->second);
      } else {
        // These bytes cannot match the ASCII text, but they keep the letters on either side from
        // joining into a false match.
        scratch.append(term.substr(i, n));
      }
    }
    i += n;
  }
  return std::string_view(scratch).find(p.text) != std::string_view::npos;
}

vesko::Result<std::shared_ptr<const SegmentTermTable>> SegmentTermTable::Build(segment::TermDictionary& dict) {
  auto table = std::make_shared<SegmentTermTable>();
  auto itr = dict.AutomatonIterator(nullptr, nullptr, nullptr);
  for (;;) {
    VESKO_ASSIGN_OR_RETURN(const korvi::DictEntry* e, itr->Next());
    if (e == nullptr) break;
    bool plain = true;
    for (char c : e->Term) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || c == '\n' || c == '\0') {
        plain = false;
        break;
      }
    }
    // The term's end is not pushed yet, so the size of ends_ is this term's own index.
    if (!plain) table->special_.push_back(static_cast<std::uint32_t>(table->ends_.size()));
    table->text_ += e->Term;
    // The end is taken before the separator is added: "ab" and "c" give the text "ab\nc\n" with
    // ends 2 and 4.
    table->ends_.push_back(table->text_.size());
    table->text_.push_back('\n');
  }
  if (table->ends_.size() > UINT32_MAX) return vesko::Fail("too many terms for a term table");
  for (char c : table->text_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ++table->bytes_[static_cast<unsigned char>(c)];
  }
  for (char c = 'A'; c <= 'Z'; ++c) {
    // Capitals get the joint count too, so Find can look up a byte of either case directly. The
    // counts only steer its choice of byte, not its result.
    table->bytes_[static_cast<unsigned char>(c)] = table->bytes_[static_cast<unsigned char>(c - 'A' + 'a')];
  }
  // The membership index, at most half full.
  std::size_t slots = 16;
  while (slots < table->ends_.size() * 2) slots *= 2;
  table->slots_.assign(slots, 0);
  std::array<bool, 256> first{};
  for (std::size_t i = 0; i < table->ends_.size(); ++i) {
    const std::string_view term = table->Term(i);
    if (!term.empty()) first[static_cast<unsigned char>(term[0])] = true;
    std::size_t at = std::hash<std::string_view>{}(term) & (slots - 1);
    while (table->slots_[at] != 0) at = (at + 1) & (slots - 1);
    table->slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
  for (int b = 1; b < 256; ++b) {
    if (!first[b]) {
      table->absent_key_ = std::string(1, static_cast<char>(b));
      break;
    }
  }
  // Without capitals the text is its own folded form.
  if (std::any_of(table->text_.begin(), table->text_.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    // Lower-casing keeps the length, so ends_ fits both texts.
    table->folded_ = table->text_;
    for (char& c : table->folded_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return std::shared_ptr<const SegmentTermTable>(std::move(table));
}

std::size_t SegmentTermTable::Bytes() const {
  return sizeof(*this) + text_.capacity() + folded_.capacity() +
         ends_.capacity() * sizeof(std::uint64_t) +
         (special_.capacity() + slots_.capacity()) * sizeof(std::uint32_t);
}

bool SegmentTermTable::Contains(std::string_view term) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(term) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return false;
    if (Term(slot - 1) == term) return true;
  }
}

// A separator counts as part of the term before it. With ends 2 and 4, byte 2 gives term 0 and
// byte 3 gives term 1.
std::size_t SegmentTermTable::TermAt(std::size_t at) const {
  return static_cast<std::size_t>(std::lower_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
}

// Each call overwrites the one entry_, so a returned pointer shows the next term after the
// following call. Null marks the end.
vesko::Result<const korvi::DictEntry*> TermTableIterator::Next() {
  if (pos_ >= found_.size()) return nullptr;
  const std::uint32_t i = found_[pos_++];
  entry_.Term.assign(table_->Term(i));
  return &entry_;
}

}  // namespace brenix
