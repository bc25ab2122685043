// URL rules, the rule builder preview and query aliases.
//
// The rules in force (the caller's own in user mode when they have some,
// else the global rules of rules.json) are read, replaced group by group,
// and their aliases added or removed. Every change is built on a copy,
// compiled and saved, and only then put in force: a failure leaves the
// rules as they were.
#ifndef VESKO_SERVER_WEBSERVER_RULES_RULES_H_
#define VESKO_SERVER_WEBSERVER_RULES_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

// Puts this package's handlers into the endpoint table.
void InstallRulesEndpoints(std::vector<Endpoint>& table);

// GET and POST /api/rules.
void serveRules(WebContext& ctx);
// POST /api/rules/preview: validates or builds one pattern and tests a URL
// against it; saves nothing and fetches nothing.
void serveRulePreview(WebContext& ctx);
// POST /api/add_alias and /api/delete_alias.
void serveAddAlias(WebContext& ctx);
void serveDeleteAlias(WebContext& ctx);

// Compiles each pattern on its own, in order; the first failure reads
// `invalid pattern "<pattern>": <compiler message>`.
Status validatePatterns(const std::vector<std::string>& patterns);

// A case-insensitive pattern for http and https URLs of one host: `input`
// is a domain name, an IP address or an HTTP page URL. Internationalised
// names match in their ASCII, Unicode and percent-encoded forms.
Result<std::string> domainRulePattern(std::string_view input, bool include_subdomains);
// "^" + the escaped URL + "$": the URL exactly as typed.
Result<std::string> exactURLRulePattern(std::string_view input);
// Every character that means something in a pattern, preceded by "\".
std::string escapeRulePattern(std::string_view text);

}  // namespace vesko::server::webserver

#endif  // VESKO_SERVER_WEBSERVER_RULES_RULES_H_
