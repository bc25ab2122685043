// Crawl rules and the validator that applies them to each URL a walk takes
// from its queue.
#ifndef VESKO_SERVER_CRAWLER_VALIDATOR_H_
#define VESKO_SERVER_CRAWLER_VALIDATOR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::urls {
class url_view;
}
namespace re2 {
class RE2;
}

namespace vesko::server::crawler {

// The bounds of one crawl. Stored as JSON in a crawl job so that a resumed
// job keeps them; a list that was never set is kept apart from an empty one
// (null and [] in JSON).
struct ValidatorRules {
  // Greatest depth admitted (the start URL has depth 0); 0 or less: no limit.
  std::int64_t MaxDepth = 0;
  // URLs admitted before the walk stops; 0 or less: no limit.
  std::int64_t MaxLinks = 0;
  // When not empty, a host must equal an entry or end with "." + entry.
  std::optional<std::vector<std::string>> AllowedDomains;
  // A host equal to an entry or ending with "." + entry is refused.
  std::optional<std::vector<std::string>> ExcludeDomains;
  // RE2 expressions; when not empty, the URL must contain a match of one.
  std::optional<std::vector<std::string>> AllowedPatterns;
  // RE2 expressions; a URL containing a match of one is refused.
  std::optional<std::vector<std::string>> ExcludePatterns;
  // Links found on pages are not queued at all (persistent jobs only).
  bool NoDepth = false;
};

enum class URLStatus : int {
  URLVisit = 0,  // fetch it
  URLSkip = 1,   // leave this URL, go on with the next
  URLStop = 2,   // the link limit is reached: end the walk
};

class Validator {
 public:
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  const ValidatorRules& Rules() const { return rules_; }
  // Sets the count of admitted URLs (a resumed job starts from its own).
  void SetVisited(std::int64_t count);
  // Decides about one parsed URL at `depth`; every admitted URL is counted.
  // Safe to call from several threads.
  URLStatus Validate(const boost::urls::url_view& url, std::int64_t depth);

 private:
  friend Result<std::shared_ptr<Validator>> NewValidator(ValidatorRules rules);
  explicit Validator(ValidatorRules rules);

  const ValidatorRules rules_;
  std::vector<std::unique_ptr<re2::RE2>> allowedPatterns_;
  std::vector<std::unique_ptr<re2::RE2>> excludePatterns_;
  std::mutex mu_;  // guards visited_ and each decision
  std::int64_t visited_ = 0;
};

// Compiles the rules' patterns. Errors: `invalid allowed pattern "<p>": <why>`,
// `invalid exclude pattern "<p>": <why>`.
Result<std::shared_ptr<Validator>> NewValidator(ValidatorRules rules);

// The rules as compact JSON with the keys "MaxDepth", "MaxLinks",
// "AllowedDomains", "ExcludeDomains", "AllowedPatterns", "ExcludePatterns"
// and "NoDepth" in that order.
Result<std::string> MarshalValidatorRules(const ValidatorRules& rules);
// Reads that JSON; keys match in any letter case, unknown keys are ignored,
// missing ones stay zero. Errors: "unmarshal validator rules: <why>".
Result<ValidatorRules> UnmarshalValidatorRules(std::string_view json);

}  // namespace vesko::server::crawler

#endif  // VESKO_SERVER_CRAWLER_VALIDATOR_H_
