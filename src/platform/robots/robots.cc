/*
 * Parses robots.txt into groups of agents and rules, then decides whether an agent may fetch a
 * path. Parse stores agent names in lower case, and the later lookups rely on that. Allowed first
 * asks Select for the one agent name that applies, then goes through each group carrying that name
 * and keeps the longest pattern that matches.
 */
#include "platform/robots/robots.h"

#include "base/ascii.h"

namespace vesko::platform::robots {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\v' ||
                        s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\v' ||
                        s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// The product token of a user agent: up to the first "/" or blank.
std::string ProductToken(std::string_view agent) {
  const std::size_t end = agent.find_first_of("/ \t");
  // Without a "/" or blank, `end` is npos and the whole agent is taken; "ExampleBot/2.1" gives
  // "examplebot".
  return Lower(agent.substr(0, end));
}

}  // namespace

bool PatternMatches(std::string_view pattern, std::string_view path) {
  // A "$" is special only as the last character; elsewhere it is matched as it stands.
  bool anchored = false;
  if (!pattern.empty() && pattern.back() == '$') {
    anchored = true;
    pattern.remove_suffix(1);
  }
  // Greedy matching with one backtrack point per "*": linear in practice.
  std::size_t p = 0, s = 0;
  // `star` is the last "*" seen and `star_s` the path position where the text after it is being
  // tried. On a mismatch the "*" takes one more character and matching resumes behind it. With
  // "/a*c$" and "/abcc", the first "c" fits but is not the end, so the "*" grows to "bc" and the
  // second "c" matches.
  std::size_t star = std::string_view::npos, star_s = 0;
  while (true) {
    if (p == pattern.size()) {
      if (!anchored || s == path.size()) return true;
      if (star == std::string_view::npos) return false;
      p = star + 1;
      s = ++star_s;
      // Equality is still allowed, since the "*" may take the whole rest of the path.
      if (s > path.size()) return false;
      continue;
    }
    // Tested before the literal comparison, or a "*" in the path would use up the wildcard.
    if (pattern[p] == '*') {
      star = p++;
      star_s = s;
      continue;
    }
    if (s < path.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
      continue;
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    s = ++star_s;
    if (s > path.size()) return false;
  }
}

Rules Rules::Parse(std::string_view text) {
  Rules out;
  bool last_was_agent = false;
  while (!text.empty()) {
    // Splitting at either character leaves an empty line inside each CRLF; having no colon, it is
    // skipped below.
    std::size_t eol = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Cut before the colon is looked for, so a colon inside a comment makes no field.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string field = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (field == "user-agent") {
      // Agent lines in a row share one group; the first one after a rule opens a new group.
      if (!last_was_agent || out.groups_.empty()) out.groups_.emplace_back();
      out.groups_.back().agents.push_back(Lower(value));
      last_was_agent = true;
      continue;
    }
    if (field != "allow" && field != "disallow") continue;  // sitemap, crawl-delay, ...
    // Set before the checks below, so even an empty "Disallow:" ends the run of agent lines. Other
    // fields never get here and do not end it.
    last_was_agent = false;
    if (out.groups_.empty()) continue;
    if (value.empty()) continue;  // "Disallow:" with nothing restricts nothing
    out.groups_.back().rules.push_back(Rule{std::string(value), field == "allow"});
  }
  return out;
}

std::string Rules::Select(std::string_view agent) const {
  const std::string token = ProductToken(agent);
  const std::string lower = Lower(agent);
  bool star = false;
  std::string inside;
  for (const Group& g : groups_) {
    for (const std::string& a : g.agents) {
      if (a == "*") {
        star = true;
      } else if (!token.empty() && token != "*" && a == token) {
        // An exact match returns at once, overriding any "*" or partial match from earlier groups.
        return a;
      } else if (!a.empty() && lower != "*" && lower.find(a) != std::string::npos && a.size() > inside.size()) {
        inside = a;
      }
    }
  }
  if (!inside.empty()) return inside;
  return star ? "*" : "";
}

bool Rules::Allowed(std::string_view agent, std::string_view path) const {
  const std::string chosen = Select(agent);
  if (chosen.empty()) return true;
  const Rule* best = nullptr;
  for (const Group& g : groups_) {
    bool member = false;
    for (const std::string& a : g.agents) member = member || a == chosen;
    if (!member) continue;
    // Rules of all groups with the chosen name compete together, which is how such groups are
    // merged.
    for (const Rule& r : g.rules) {
      if (!PatternMatches(r.pattern, path)) continue;
      // Length counts the pattern as written, "*" and "$" included. For "/a/b/c", Allow "/a/b" (4)
      // beats Disallow "/a" (2).
      if (best == nullptr || r.pattern.size() > best->pattern.size() ||
          (r.pattern.size() == best->pattern.size() && r.allow && !best->allow)) {
        best = &r;
      }
    }
  }
  return best == nullptr || best->allow;
}

}  // namespace vesko::platform::robots
