// robots.txt: parsing and the robots exclusion rules.
//
// The file is read as groups: one or more "User-agent" lines followed by
// "Allow" and "Disallow" lines (other fields are ignored, as are lines
// before the first group). A crawler follows the group whose agent names
// its product token (the user agent up to the first "/" or blank, in any
// letter case), else a group whose agent appears inside its user agent (the
// longest such name), else the "*" group; groups with the same agent are
// merged. Within the group the rule with the longest pattern that matches
// the path decides, and Allow wins a tie; no matching rule allows. In a
// pattern "*" stands for any run of characters and a final "$" anchors it
// at the path's end.
#ifndef VESKO_PLATFORM_ROBOTS_ROBOTS_H_
#define VESKO_PLATFORM_ROBOTS_ROBOTS_H_

#include <string>
#include <string_view>
#include <vector>

namespace vesko::platform::robots {

class Rules {
 public:
  // Parses robots.txt text; anything unreadable is skipped line by line, so
  // every text gives rules (an empty text allows everything).
  static Rules Parse(std::string_view text);

  // Whether `agent` (a user agent, or "*" for any) may fetch `path` (the
  // request path with its query, starting with "/").
  bool Allowed(std::string_view agent, std::string_view path) const;

 private:
  struct Rule {
    std::string pattern;
    bool allow = false;
  };
  struct Group {
    std::vector<std::string> agents;  // lower case
    std::vector<Rule> rules;
  };
  // The lower-case agent name of the groups that apply to `agent`, or
  // empty when none does.
  std::string Select(std::string_view agent) const;

  std::vector<Group> groups_;
};

// Whether the robots pattern `pattern` matches `path` from its start.
bool PatternMatches(std::string_view pattern, std::string_view path);

}  // namespace vesko::platform::robots

#endif  // VESKO_PLATFORM_ROBOTS_ROBOTS_H_
