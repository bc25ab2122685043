// The generic token filters: "to_lower", "stemmer_porter",
// "normalize_unicode", "elision", "apostrophe" and "stop_tokens". All but
// "stop_tokens" change tokens in place and return the same stream.
#ifndef KORVI_ANALYSIS_TOKEN_FILTERS_H_
#define KORVI_ANALYSIS_TOKEN_FILTERS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/analysis/analysis.h"
#include "korvi/analysis/token_map.h"
#include "korvi/registry/cache.h"

namespace korvi::analysis {

// Lowercases every term with the Unicode simple lowercase mapping; an
// upper-case sigma that ends a term becomes a final sigma.
class LowerCaseFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Rewrites `term` in place as "to_lower" does; only a lowercase form longer
// in UTF-8 than its original makes it build a new string.
void ToLowerDeferredCopy(std::string& term);

// The Porter stemming algorithm; keyword tokens and words of at most two
// characters are left unchanged, and so is case.
class PorterStemmer final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Replaces every term by its Unicode normalisation in one form.
class UnicodeNormalizeFilter final : public TokenFilter {
 public:
  enum class Form { NFC, NFD, NFKC, NFKD };
  explicit UnicodeNormalizeFilter(Form form);
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
  Form form() const { return form_; }

 private:
  Form form_;
  const void* normalizer_;  // the ICU normaliser of the form
};

// `form` is "nfc", "nfd", "nfkc" or "nfkd"; anything else fails with
// "no form named <form>".
vesko::Result<std::shared_ptr<const UnicodeNormalizeFilter>> NewUnicodeNormalizeFilter(std::string_view form);

// Removes a leading article followed by an apostrophe (' or U+2019).
class ElisionFilter final : public TokenFilter {
 public:
  explicit ElisionFilter(std::shared_ptr<const TokenMap> articles) : articles_(std::move(articles)) {}
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }

 private:
  std::shared_ptr<const TokenMap> articles_;
};

// Cuts every term just before its first apostrophe (' or U+2019).
class ApostropheFilter final : public TokenFilter {
 public:
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
};

// Drops the tokens whose term is in the map; the others keep their order
// and positions.
class StopTokensFilter final : public TokenFilter {
 public:
  explicit StopTokensFilter(std::shared_ptr<const TokenMap> stop_tokens);
  TokenStream Filter(TokenStream input) const override;
  bool ActsOnTermsAlone() const override { return true; }
  const std::shared_ptr<const TokenMap>& stop_tokens() const { return stop_tokens_; }

 private:
  bool IsStopWord(std::string_view term) const;

  std::shared_ptr<const TokenMap> stop_tokens_;
  // The map's words in an open-addressing table (views into the map), which
  // is cheaper to probe on every token than the map itself.
  std::vector<std::string_view> slots_;
  std::size_t mask_ = 0;
  std::size_t max_len_ = 0;
};

// The constructor of a language's stop filter: a StopTokensFilter over the
// token map called `map_name`, looked up through the Cache; the lookup's
// error is returned unchanged.
registry::TokenFilterConstructor StopTokenFilterConstructor(std::string map_name);

// Registers the six filters above. Safe to call more than once.
vesko::Status RegisterTokenFilters();

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_TOKEN_FILTERS_H_
