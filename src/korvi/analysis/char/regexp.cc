/*
 * Rewrites text before tokenizing by replacing RE2 matches with an expanded template. New compiles
 * the pattern and is the only way to make a filter; Filter then walks the input, copies the text
 * between matches and calls Expand for each match it replaces. Neither changes the object, so one
 * instance can serve many callers, as the shared zero-width filter does. The registered
 * constructors turn configuration into such filters.
 */
#include "korvi/analysis/char/regexp.h"

#include <re2/re2.h>

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::analysis {

namespace {

inline bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// ngroups_ is read from the member re_, not from the parameter, which has been moved from by then.
// This relies on re_ being declared before ngroups_.
RegexpCharFilter::RegexpCharFilter(std::unique_ptr<re2::RE2> re, std::string replacement)
    : re_(std::move(re)), replacement_(std::move(replacement)), ngroups_(re_->NumberOfCapturingGroups()) {}

// Defined here because the header only forward-declares re2::RE2, and unique_ptr needs the
// complete type to delete it.
RegexpCharFilter::~RegexpCharFilter() = default;

vesko::Result<std::shared_ptr<const RegexpCharFilter>> RegexpCharFilter::New(std::string_view pattern,
                                                                             std::string replacement) {
  re2::RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return vesko::Fail(fmt::format("unable to build regexp char filter: {}", re->error()));
  return std::shared_ptr<const RegexpCharFilter>(new RegexpCharFilter(std::move(re), std::move(replacement)));
}

// groups must hold ngroups_ + 1 entries, with the whole match at index 0.
void RegexpCharFilter::Expand(std::string& out, const std::string_view* groups) const {
  const std::string_view t = replacement_;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t dollar = t.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(t.substr(i));
      return;
    }
    out.append(t.substr(i, dollar - i));
    i = dollar + 1;
    if (i < t.size() && t[i] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    std::string_view name;
    if (i < t.size() && t[i] == '{') {
      const std::size_t close = t.find('}', i + 1);
      std::size_t k = i + 1;
      while (k < t.size() && IsNameChar(t[k])) ++k;
      if (close == std::string_view::npos || k != close || close == i + 1) {
        // i still points at the brace, so the next round copies the rest as plain text: "${a" and
        // "${}" come out unchanged.
        out.push_back('$');  // malformed: the dollar stands for itself
        continue;
      }
      name = t.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      std::size_t k = i;
      while (k < t.size() && IsNameChar(t[k])) ++k;
      if (k == i) {
        out.push_back('$');
        continue;
      }
      // The name takes as many characters as it can: "$1b" asks for a group named "1b", while
      // "${1}b" inserts group 1 followed by "b".
      name = t.substr(i, k - i);
      i = k;
    }
    // A number names a group by index, anything else by name.
    int index = -1;
    bool numeric = true;
    long long value = 0;
    for (char c : name) {
      if (c < '0' || c > '9') {
        numeric = false;
        break;
      }
      value = value * 10 + (c - '0');
      // Capping at each digit keeps a long number from overflowing, and the result fits in an int.
      if (value > 1000000) value = 1000000;
    }
    if (numeric) {
      index = static_cast<int>(value);
    } else {
      const auto& named = re_->NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) index = it->second;
    }
    if (index >= 0 && index <= ngroups_) out.append(groups[index]);
  }
}

std::string RegexpCharFilter::Filter(std::string input) const {
  // The view, and the match pieces below, point into input, so input must stay untouched until the
  // last copy is done.
  const std::string_view text = input;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(ngroups_) + 1);
  std::vector<std::string_view> groups(pieces.size());
  std::string out;
  bool changed = false;
  std::size_t last_end = 0, search = 0;
  const re2::StringPiece whole(text.data(), text.size());
  // The bound includes text.size() so that an empty match at the very end is found. With pattern
  // "a*" and replacement "-", "baac" becomes "-b-c-".
  while (search <= text.size()) {
    // Passing the whole text with a start offset, not a shortened view, keeps "^" tied to the real
    // beginning of the text.
    if (!re_->Match(whole, search, text.size(), re2::RE2::UNANCHORED, pieces.data(),
                    static_cast<int>(pieces.size()))) {
      break;
    }
    const std::size_t mstart = static_cast<std::size_t>(pieces[0].data() - text.data());
    const std::size_t mend = mstart + pieces[0].size();
    if (!changed) {
      out.reserve(text.size());
      changed = true;
    }
    // out now covers the input up to mstart. search never falls behind last_end, so the
    // subtraction cannot wrap.
    out.append(text.substr(last_end, mstart - last_end));
    // An empty match right after another match is not replaced again.
    if (mend > last_end || mstart == 0) {
      for (std::size_t g = 0; g < pieces.size(); ++g) {
        groups[g] = pieces[g].data() == nullptr ? std::string_view() : std::string_view(pieces[g].data(), pieces[g].size());
      }
      Expand(out, groups.data());
    }
    last_end = mend;
    // Move on by at least one character.
    std::size_t width = 1;
    if (search < text.size()) {
      const auto b = static_cast<unsigned char>(text[search]);
      // The width comes from the UTF-8 lead byte, so stepping past an empty match does not stop
      // inside a character: 0xC3 gives 2, 0xE2 gives 3.
      width = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
    if (search + width > mend) {
      search += width;
    } else if (search + 1 > mend) {
      ++search;
    } else {
      search = mend;
    }
  }
  if (!changed) return input;
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

std::shared_ptr<const RegexpCharFilter> NewZeroWidthSpacesFilter() {
  // Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
  static const std::shared_ptr<const RegexpCharFilter> filter = *RegexpCharFilter::New("\\x{200C}", " ");
  return filter;
}

vesko::Status RegisterCharFilters() {
  return registry::RegisterOnce([]() -> vesko::Status {
    VESKO_RETURN_IF_ERROR(registry::RegisterCharFilter(
        "regexp",
        [](const registry::Config& config, registry::Cache&) -> vesko::Result<std::shared_ptr<const CharFilter>> {
          if (!config.is_object()) return vesko::Fail("must specify regexp");
          auto re = config.find("regexp");
          if (re == config.end() || !re->is_string()) return vesko::Fail("must specify regexp");
          std::string replacement = " ";
          auto rep = config.find("replace");
          // A "replace" value that is not a string is ignored without an error, and the single
          // space stays in use.
          if (rep != config.end() && rep->is_string()) replacement = rep->get<std::string>();
          VESKO_ASSIGN_OR_RETURN(auto filter,
                                 RegexpCharFilter::New(re->get_ref<const std::string&>(), std::move(replacement)));
          return filter;
        }));
    VESKO_RETURN_IF_ERROR(registry::RegisterCharFilter(
        "zero_width_spaces",
        [](const registry::Config&, registry::Cache&) -> vesko::Result<std::shared_ptr<const CharFilter>> {
          return NewZeroWidthSpacesFilter();
        }));
    return vesko::Ok();
  });
}

}  // namespace korvi::analysis
