// Character filters that rewrite the raw text with a regular expression:
// "regexp" (configured) and "zero_width_spaces" (U+200C becomes a space).
#ifndef KORVI_ANALYSIS_CHAR_REGEXP_H_
#define KORVI_ANALYSIS_CHAR_REGEXP_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/analysis/analysis.h"

namespace re2 {
class RE2;
}

namespace korvi::analysis {

// Replaces every non-overlapping match, leftmost first, by a template in
// which "$1", "${1}", "$name" and "${name}" insert a submatch (nothing when
// there is no such group) and "$$" a dollar sign.
class RegexpCharFilter final : public CharFilter {
 public:
  // Fails with "unable to build regexp char filter: <compiler error>".
  static vesko::Result<std::shared_ptr<const RegexpCharFilter>> New(std::string_view pattern,
                                                                    std::string replacement);
  ~RegexpCharFilter() override;

  std::string Filter(std::string input) const override;

 private:
  RegexpCharFilter(std::unique_ptr<re2::RE2> re, std::string replacement);
  // Appends the replacement for one match to `out`.
  void Expand(std::string& out, const std::string_view* groups) const;

  std::unique_ptr<re2::RE2> re_;
  std::string replacement_;
  int ngroups_;
};

// The filter that turns every U+200C (zero width non-joiner) into a space.
std::shared_ptr<const RegexpCharFilter> NewZeroWidthSpacesFilter();

// Registers "regexp" and "zero_width_spaces". Safe to call more than once.
vesko::Status RegisterCharFilters();

}  // namespace korvi::analysis

#endif  // KORVI_ANALYSIS_CHAR_REGEXP_H_
