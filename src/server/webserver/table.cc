// The endpoint table and GET /api, which describes it to clients.
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "server/webserver/json_writer.h"

#include "server/webserver/webserver.h"

namespace vesko::server::webserver {

namespace {

// One bit for each property of a row, so buildTable can OR them into a single argument. kCSRF |
// kNoAuth | kPublic is 1 + 2 + 8 = 11, and entry tests each bit on its own. A new flag needs the
// next free power of two, 32, plus a line in entry that copies it into the Endpoint.
enum Flag : unsigned { kCSRF = 1, kNoAuth = 2, kAdmin = 4, kPublic = 8, kNoStore = 16 };

// Puts required last so that it can be left out for optional arguments, while the braces below
// keep the order EndpointArg expects, with Required ahead of Description. Swapping the two there
// would mix up a bool and a string.
EndpointArg arg(std::string name, std::string type, std::string description, bool required = false) {
  return EndpointArg{std::move(name), std::move(type), required, std::move(description)};
}

// Same parameter reordering as arg, with one addition: fields holds the members of an object, or
// of the elements of an array, and may itself be built from nested field calls. Because required
// comes before fields, a field with members has to spell out required even when it is false, as
// metadataField does.
JSONSchemaField field(std::string name, std::string type, std::string description, bool required = false,
                      std::vector<JSONSchemaField> fields = {}) {
  return JSONSchemaField{std::move(name), std::move(type), required, std::move(description), std::move(fields)};
}

// Turns the compact flag word into the separate members of an Endpoint. flags is plain unsigned
// rather than Flag because ORing two enumerators yields an integer that does not convert back to
// the enum implicitly; a bare 0 also works, as the Profile row shows.
Endpoint entry(std::string name, std::string method, std::string path, unsigned flags, std::string description,
               std::vector<EndpointArg> args = {}, std::vector<JSONSchemaField> schema = {}) {
  Endpoint e;
  e.Name = std::move(name);
  e.Method = std::move(method);
  e.Path = std::move(path);
  // The mask leaves either 0 or the value of the bit, and the conversion to bool makes any nonzero
  // result true. With flags 21 (kCSRF | kAdmin | kNoStore) the masks give 1, 0, 4, 0 and 16, so
  // CSRFRequired, AdminOnly and NoStore are set while NoAuth and Public stay false.
  e.CSRFRequired = flags & kCSRF;
  e.NoAuth = flags & kNoAuth;
  e.AdminOnly = flags & kAdmin;
  e.Public = flags & kPublic;
  e.NoStore = flags & kNoStore;
  // Every row starts with this placeholder, so a route without a real handler still has something
  // callable. The loop at the end of buildTable replaces it for six routes, and SetHandler can
  // replace it for any row afterwards.
  e.Handler = serveNotImplemented;
  e.Description = std::move(description);
  e.Args = std::move(args);
  e.JSONSchema = std::move(schema);
  return e;
}

// Used to list the OAuth provider names in a description. {"a", "b"} becomes "a, b", and an empty
// list gives an empty string.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // The separator depends on the text gathered so far, not on the position in the list, so there
    // is no leading comma. An empty first name therefore adds neither text nor separator: {"",
    // "a"} gives "a".
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The metadata object shared by the document submissions.
JSONSchemaField metadataField() {
  // Used by Add, Add PDF and the operations of Batch, so a change here alters the documented body
  // of all three. The explicit false is the required flag, needed to reach the nested member list.
  return field("metadata", "object", "Document metadata stored with the page", false,
               {field("ignore_skip_rules", "bool", "Set to true to bypass URL allow and skip rules")});
}

// Kept in one place for the same three submissions as metadataField: Add, Add PDF and the
// operations of Batch.
JSONSchemaField languageOverrideField() {
  return field("language_override", "string", "Language tag to index the document with instead of detecting it");
}

// The members of the JSON query object accepted by Search. They differ from the URL arguments of
// that row even where names match: date_from is Unix seconds here but a YYYY-MM-DD string in the
// URL, and semantic_enabled corresponds to the argument semantic. limit, highlight,
// semantic_weight and facets have no URL argument of their own.
std::vector<JSONSchemaField> queryObjectFields() {
  return {
      field("text", "string", "Query text in the search query language"),
      field("date_from", "int64", "Earliest update time as Unix seconds"),
      field("date_to", "int64", "Latest update time as Unix seconds"),
      field("include_html", "bool", "Include the stored HTML of each result"),
      field("page_key", "string", "Key of the page to continue from"),
      field("sort", "string", "Sort order of the results"),
      field("limit", "int", "Maximum number of results"),
      field("highlight", "string", "Highlight style of the snippets"),
      field("semantic_enabled", "bool", "Add semantic hits when semantic search is configured"),
      field("semantic_threshold", "float64", "Minimum similarity of semantic hits"),
      field("semantic_weight", "float64", "Weight of semantic hits in the ranking"),
      field("facets", "bool", "Include facet counts"),
  };
}

// Builds a complete, independent table on each call: first the rows in the order the API listing
// shows them, then the handlers implemented by the server itself. Method and path together
// identify a row. Names do not, since both /mcp rows are called MCP, and neither do paths, since
// /api/rules, /api/history and /api/users/{id} appear with several methods.
std::vector<Endpoint> buildTable() {
  // The limit is a function of the configuration, not a number, so it is worked out from whichever
  // Config is passed at the time of the call. The lambda captures nothing, which lets it be copied
  // into several rows and outlive this function.
  const auto batch = [](const config::Config& cfg) { return documentBodyLimit(cfg); };
  std::vector<Endpoint> t;
  // Matches the 52 rows pushed below, so the vector does not reallocate and move its rows while it
  // fills. It is only an optimisation: with more rows the vector grows as usual, but the number is
  // worth keeping in step.
  t.reserve(52);

  // apiListing finds this row by its name "Metrics" and hides it when the metrics setting is off.
  // Renaming it here without changing that comparison would make it show up regardless of the
  // setting.
  t.push_back(entry("Metrics", "GET", "/metrics", kAdmin,
                    "Prometheus metrics endpoint for server monitoring. Returns metrics in Prometheus exposition "
                    "format. Enabled via the server.metrics configuration toggle."));
  t.push_back(entry("Diagnostics", "GET", "/api/diagnostics", kAdmin,
                    "Run the server's diagnostic checks of configuration, index and extractor dependencies and return "
                    "their results. Administrators only."));
  // kNoAuth alone already makes requires_auth false in the listing, whatever the public mode.
  // kPublic still matters because the listing reports it separately under "public".
  t.push_back(entry("Config", "GET", "/api/config", kCSRF | kNoAuth | kPublic,
                    "Return public configuration, search capabilities, authentication mode, CSRF state, and "
                    "canConfigure for settings navigation. Includes the running Vesko version in the version field "
                    "only when server.expose_version is enabled."));
  // This row and the four settings rows after it are the ones that carry kNoStore. They deal with
  // configuration values, revisions and confirmation tokens, so a further settings route belongs
  // in the same group.
  t.push_back(entry("Settings", "GET", "/api/settings", kAdmin | kNoStore,
                    "Return the editable settings catalog with current values, their sources and the configuration "
                    "revision. Administrators only."));
  // value is optional in the schema because only a "set" action carries one; a "reset" names just
  // the path.
  t.push_back(entry("ValidateSettings", "POST", "/api/settings/validate", kCSRF | kAdmin | kNoStore,
                    "Validate a set of setting edits against the given revision without saving them. Answers the "
                    "field errors and the changes that need confirmation.",
                    {},
                    {field("revision", "string", "Configuration revision the edits are based on", true),
                     field("edits", "array", "Setting edits to validate", true,
                           {field("path", "string", "Dotted setting path", true),
                            field("action", "string", "\"set\" or \"reset\"", true),
                            field("value", "any", "New value for a set action")})}));
  t.push_back(entry("ApplySettings", "POST", "/api/settings/apply", kCSRF | kAdmin | kNoStore,
                    "Save setting edits and reload the server with them. Access changes wait for confirmation; other "
                    "reviewed changes need the acknowledgment of the last validation.",
                    {},
                    {field("revision", "string", "Configuration revision the edits are based on", true),
                     field("edits", "array", "Setting edits to apply", true),
                     field("acknowledgment", "string", "Acknowledgment of reviewed changes")}));
  t.push_back(entry("ConfirmSettings", "POST", "/api/settings/confirm", kCSRF | kAdmin | kNoStore,
                    "Confirm a pending access change so that it is kept. Must be called within the confirmation "
                    "window.",
                    {},
                    {field("revision", "string", "Configuration revision of the pending change", true),
                     field("confirmation_token", "string", "Token of the pending change")}));
  t.push_back(entry("CancelSettings", "POST", "/api/settings/cancel", kCSRF | kAdmin | kNoStore,
                    "Cancel a pending access change and restore the previous configuration.", {},
                    {field("revision", "string", "Configuration revision of the pending change", true),
                     field("confirmation_token", "string", "Token of the pending change")}));
  // Has both args and a schema because the endpoint takes a query in two forms: URL arguments for
  // a single request, and JSON Query messages over the WebSocket. kPublic without kNoAuth means
  // authentication is required unless the server runs in public mode.
  t.push_back(entry("Search", "GET", "/search", kPublic,
                    "Search endpoint. With a query parameter it returns JSON results directly. Without one it "
                    "upgrades to a WebSocket connection that accepts repeated JSON Query messages and streams back "
                    "results.",
                    {arg("q", "string", "Query text"),
                     arg("query", "string (JSON)", "Whole query object as JSON"),
                     arg("date_from", "string (YYYY-MM-DD)", "Earliest update date"),
                     arg("date_to", "string (YYYY-MM-DD)", "Latest update date"),
                     arg("include_html", "string (0 or 1)", "Include the stored HTML of each result"),
                     arg("page_key", "string", "Key of the page to continue from"),
                     arg("sort", "string", "Sort order of the results"),
                     arg("semantic", "string (0/1/true/false)", "Add semantic hits"),
                     arg("semantic_threshold", "float", "Minimum similarity of semantic hits")},
                    queryObjectFields()));
  t.push_back(entry("Suggest", "GET", "/suggest", kPublic,
                    "Return OpenSearch query suggestions for the beginning of a query.",
                    {arg("q", "string", "Beginning of the query", true)}));
  t.push_back(entry("Add", "POST", "/api/add", kCSRF,
                    "Index a page submitted as JSON or as a form. Answers 201 when the page was stored, 406 when the "
                    "rules skip its URL.",
                    {arg("url", "string", "Page URL", true), arg("title", "string", "Page title"),
                     arg("text", "string", "Page text")},
                    {field("url", "string", "Page URL", true), field("title", "string", "Page title"),
                     field("text", "string", "Page text"), field("html", "string", "Captured HTML of the page"),
                     field("favicon", "string", "Favicon as a data URL or address"),
                     field("label", "string", "Label stored with the page"),
                     field("type", "int", "Document type: 0 web page, 1 local file, 2 remote file"),
                     field("updated", "int64", "Update time as Unix seconds"), languageOverrideField(),
                     metadataField()}));
  // t.back() refers to the row pushed just before, so these assignments must stay directly below
  // their push_back. A row inserted in between would receive the limit and the Analysed mark
  // instead of Add. Add, Add PDF and Batch are the rows treated this way.
  t.back().BodyLimit = batch;
  t.back().Analysed = true;
  t.push_back(entry("Add PDF", "POST", "/api/add_pdf", kCSRF,
                    "Index a PDF document sent base64-encoded with its document record.", {},
                    {field("document", "object", "Document record of the PDF", true,
                           {field("url", "string", "Document URL", true), field("title", "string", "Document title"),
                            field("label", "string", "Label stored with the document"), languageOverrideField(),
                            metadataField()}),
                     field("pdf", "string", "PDF file, base64-encoded", true)}));
  t.back().BodyLimit = batch;
  t.back().Analysed = true;
  t.push_back(entry("Update label", "POST", "/api/label", kCSRF, "Set or clear the label of an indexed document.", {},
                    {field("url", "string", "Document URL", true), field("label", "string", "New label")}));
  t.push_back(entry("Document versions", "GET", "/api/versions", kPublic,
                    "List the stored earlier versions of a document.",
                    {arg("url", "string", "Document URL", true), arg("document_id", "string", "Document id")}));
  t.push_back(entry("Get document", "GET", "/api/document", kPublic, "Return one indexed document with its text.",
                    {arg("url", "string", "Document URL", true), arg("document_id", "string", "Document id")}));
  // size_{name} is a pattern, not a literal argument: the braces stand for a facet name, so one
  // listed entry covers a whole family of arguments.
  t.push_back(entry("Get facets", "GET", "/api/facets", kPublic, "Return facet counts for a query.",
                    {arg("q", "string", "Query text", true), arg("date_from", "integer", "Earliest update time"),
                     arg("date_to", "integer", "Latest update time"),
                     arg("size_{name}", "integer", "Number of terms of the facet {name}")}));
  t.push_back(entry("Update documents", "POST", "/api/update", kCSRF,
                    "Change attributes of every document that matches a query, or count them in a dry run.", {},
                    {field("query", "string", "Query selecting the documents", true),
                     field("changes", "object", "Attributes to change", true,
                           {field("user_id", "integer", "New owner"), field("label", "string", "New label"),
                            field("title", "string", "New title"), field("language", "string", "New language")}),
                     field("dry_run", "bool", "Only count the matching documents")}));
  // Shares its path with the next row and differs only in method, so a handler has to be set for
  // GET and POST separately.
  t.push_back(entry("Rules", "GET", "/api/rules", kCSRF, "Return the URL rules and query aliases in force."));
  t.push_back(entry("Save rules", "POST", "/api/rules", kCSRF, "Replace the URL rules with the submitted lists.",
                    {arg("allow", "string", "Allow patterns, one per line"),
                     arg("skip", "string", "Skip patterns, one per line"),
                     arg("priority", "string", "Priority patterns, one per line"),
                     arg("versioning", "string", "Versioning patterns, one per line")}));
  t.push_back(entry("Preview rule", "POST", "/api/rules/preview", kCSRF,
                    "Build a rule pattern from a domain or URL and show which URLs it matches.", {},
                    {field("pattern", "string", "Pattern to test"), field("domain", "string", "Domain to build a pattern for"),
                     field("exact_url", "string", "Exact URL to build a pattern for"),
                     field("include_subdomains", "bool", "Let the pattern match subdomains"),
                     field("url", "string", "URL to test the pattern against")}));
  // Ignores the configuration and returns the fixed default. The unnamed parameter is still needed
  // because BodyLimit is called with a Config.
  t.back().BodyLimit = [](const config::Config&) { return kDefaultBodyLimit; };
  t.push_back(entry("History", "GET", "/api/history", kCSRF,
                    "List the caller's search history or opened pages, newest first, as JSON or RSS.",
                    {arg("opened", "bool", "List opened pages instead of searches"),
                     arg("last_id", "uint", "Id of the last entry of the previous page"),
                     arg("last_updated_at", "string", "Update time of the last entry of the previous page"),
                     arg("last", "string", "Key of the last entry of the previous page"),
                     arg("filter", "string", "Text the entries must contain"),
                     arg("date_from", "integer", "Earliest time"), arg("date_to", "integer", "Latest time"),
                     arg("format", "string", "\"rss\" for an RSS feed")}));
  t.push_back(entry("History timeline", "GET", "/api/history/timeline", kCSRF,
                    "Count history entries per day and month for the timeline.",
                    {arg("opened", "bool", "Count opened pages instead of searches"),
                     arg("filter", "string", "Text the entries must contain"),
                     arg("timezone", "string", "IANA time zone of the buckets"),
                     arg("date_from", "integer", "Earliest time"), arg("date_to", "integer", "Latest time")}));
  t.push_back(entry("Add history item", "POST", "/api/history", kCSRF,
                    "Record, pin or delete an opened result for a query of the caller.", {},
                    {field("url", "string", "Opened URL"), field("title", "string", "Title of the opened page"),
                     field("query", "string", "Query the page was opened from"),
                     field("delete", "bool", "Delete the entry"), field("pin", "bool", "Pin the entry")}));
  t.push_back(entry("Delete", "POST", "/api/delete", kCSRF,
                    "Delete every document that matches a query, or count them in a dry run.", {},
                    {field("query", "string", "Query selecting the documents", true),
                     field("dry_run", "bool", "Only count the matching documents")}));
  t.push_back(entry("List users", "GET", "/api/users", kAdmin, "List user accounts. Administrators only.",
                    {arg("username", "string", "Only the user of this name"),
                     arg("limit", "int", "Maximum number of users"),
                     arg("after_id", "int", "Id after which the list starts")}));
  t.push_back(entry("Create user", "POST", "/api/users", kCSRF | kAdmin, "Create a user account. Administrators only.",
                    {},
                    {field("username", "string", "Name of the new user", true),
                     field("password", "string", "Password of the new user", true),
                     field("is_admin", "bool", "Make the user an administrator")}));
  // The path is stored with its {id} placeholder, and SetHandler compares text exactly. The
  // handler must be registered under "/api/users/{id}"; a concrete path such as "/api/users/7"
  // matches no row.
  t.push_back(entry("Get user", "GET", "/api/users/{id}", kAdmin, "Return one user account. Administrators only."));
  t.push_back(entry("Update user", "PATCH", "/api/users/{id}", kCSRF | kAdmin,
                    "Change a user account at the given revision. Administrators only; 409 when the revision is "
                    "stale.",
                    {},
                    {field("revision", "int", "Revision of the account the change is based on", true),
                     field("username", "string", "New name"), field("password", "string", "New password"),
                     field("is_admin", "bool", "New administrator flag"),
                     field("regenerate_token", "bool", "Issue a new access token")}));
  t.push_back(entry("Delete user", "DELETE", "/api/users/{id}", kCSRF | kAdmin,
                    "Delete a user account. Administrators only.",
                    {arg("purge", "bool", "Also delete the user's documents and history")}));
  t.push_back(entry("Get user token", "GET", "/api/users/{id}/token", kAdmin,
                    "Return the access token of a user. Administrators only."));
  // Unlike the row above, this one has no kAdmin, since ordinary users may rotate their own token.
  // The flags cannot tell the caller's own id from another user's, so adding kAdmin would mark the
  // route as closed to the very users it is meant to serve.
  t.push_back(entry("Rotate user token", "POST", "/api/users/{id}/token", kCSRF,
                    "Issue a new access token for a user. Users may rotate their own token; administrators any.", {},
                    {field("revision", "int", "Revision of the account the change is based on", true)}));
  t.push_back(entry("Delete alias", "POST", "/api/delete_alias", kCSRF, "Delete a query alias.",
                    {arg("alias", "string", "Alias keyword", true)}));
  t.push_back(entry("Add alias", "POST", "/api/add_alias", kCSRF, "Add or replace a query alias.",
                    {arg("alias-keyword", "string", "Alias keyword", true),
                     arg("alias-value", "string", "Text the keyword stands for", true)}));
  t.push_back(entry("Preview", "GET", "/api/preview", kPublic,
                    "Render a readable preview of a stored document with an extractor.",
                    {arg("url", "string", "Document URL", true), arg("document_id", "string", "Document id"),
                     arg("extractor", "string", "Extractor to preview with")}));
  t.push_back(entry("Extractors", "GET", "/api/extractors", kNoAuth | kPublic,
                    "List the content extractors and which of them match a document.",
                    {arg("url", "string", "Document URL"), arg("document_id", "string", "Document id")}));
  t.push_back(entry("Stats", "GET", "/api/stats", kPublic, "Return document, file and rule counts."));
  t.push_back(entry("Favicon", "GET", "/api/favicon", kPublic, "Return a stored favicon by its content key.",
                    {arg("key", "string", "Content key of the favicon", true)}));
  t.push_back(entry("File", "GET", "/api/file", kPublic, "Download an indexed local or remote file.",
                    {arg("id", "string", "Document id of the file", true)}));
  // One element shape describes all three operations, so only op and url are required. Fields such
  // as html or favicon matter to an add and have to stay optional for a delete or a get.
  t.push_back(entry("Batch", "POST", "/api/batch", kCSRF,
                    "Execute up to 100 add/delete/get operations in a single request (body limit configured by "
                    "server.max_batch_body_size, default 40 MiB). Each add operation has its own metadata. Set "
                    "metadata.ignore_skip_rules to boolean true in the submitted JSON document to bypass URL allow "
                    "and skip rules. The saved metadata also bypasses these rules on import and reindex. Other "
                    "validation still applies.",
                    {},
                    {field("ops", "array", "Operations in order", true,
                           {field("op", "string", "\"add\", \"delete\" or \"get\"", true),
                            field("url", "string", "Document URL", true), field("title", "string", "Page title"),
                            field("text", "string", "Page text"), field("html", "string", "Captured HTML"),
                            field("favicon", "string", "Favicon as a data URL or address"), languageOverrideField(),
                            metadataField()})}));
  t.back().BodyLimit = batch;
  t.back().Analysed = true;
  t.push_back(entry("Reload", "POST", "/api/reload", kCSRF | kAdmin,
                    "Reload the configuration without restarting. Administrators only."));
  t.push_back(entry("Cleanup", "POST", "/api/cleanup", kCSRF | kAdmin,
                    "Remove local documents outside the configured directories and unreferenced content files. "
                    "Administrators only."));
  t.push_back(entry("Purge retained data", "POST", "/api/purge", kCSRF | kAdmin,
                    "Delete document versions, history or crawl jobs older than a time. Administrators only.", {},
                    {field("before", "string", "Time before which data is purged", true),
                     field("versions", "bool", "Purge document versions"),
                     field("history", "bool", "Purge search history"),
                     field("crawl_jobs", "bool", "Purge finished crawl jobs"),
                     field("dry_run", "bool", "Only count what would be purged")}));
  t.push_back(entry("Reindex", "POST", "/api/reindex", kCSRF | kAdmin,
                    "Rebuild the search indexes from the stored documents. Administrators only.", {},
                    {field("skipSensitive", "bool", "Skip the sensitive-content check"),
                     field("detectLanguages", "bool", "Detect document languages again")}));
  t.push_back(entry("API", "GET", "/api", kPublic, "Return this API documentation as JSON"));
  // kNoAuth is needed because a caller has no session before logging in. kPublic is absent, so the
  // listing shows public false next to requires_auth false; the two values are independent.
  t.push_back(entry("Login", "POST", "/api/login", kCSRF | kNoAuth, "Log in with a user name and password.", {},
                    {field("username", "string", "User name", true), field("password", "string", "Password", true)}));
  t.push_back(entry("TokenLogin", "POST", "/api/token-login", kCSRF | kNoAuth,
                    "Log in with the server's access token.", {},
                    {field("token", "string", "Access token", true)}));
  t.push_back(entry("Logout", "POST", "/api/logout", kCSRF, "End the caller's browser session."));
  // No flags at all: the listing reports requires_auth true in both modes, because public mode
  // opens only rows marked kPublic.
  t.push_back(entry("Profile", "GET", "/api/profile", 0, "Return the caller's account and authentication details."));
  t.push_back(entry("MCP", "GET", "/mcp", kNoAuth,
                    "Return status 405 because server initiated event streams are not supported."));
  // The deepest schema in the table: params contains arguments, which contains the fields of the
  // tools, three levels that fieldJSON follows by recursion. arguments is the union of what the
  // different tools accept, which is why none of its members is required.
  t.push_back(entry("MCP", "POST", "/mcp", kPublic,
                    "Model Context Protocol endpoint: answers JSON-RPC requests for the search, facet, preview and "
                    "history tools.",
                    {},
                    {field("jsonrpc", "string", "JSON-RPC version, \"2.0\"", true),
                     field("id", "string | number | null", "Request id"),
                     field("method", "string", "JSON-RPC method", true),
                     field("params", "object", "Method parameters", false,
                           {field("name", "string", "Tool name"),
                            field("arguments", "object", "Tool arguments", false,
                                  {field("query", "string", "Query text"), field("limit", "int", "Maximum results"),
                                   field("date_from", "string", "Earliest date"),
                                   field("date_to", "string", "Latest date"),
                                   field("semantic", "bool", "Add semantic hits"),
                                   field("fields", "string[]", "Fields to return"),
                                   field("url", "string", "Document URL"),
                                   field("extractor", "string", "Extractor to preview with"),
                                   field("mode", "string", "History mode"),
                                   field("page_key", "string", "Key of the page to continue from"),
                                   field("last_id", "int", "Id of the last history entry seen")})})}));
  // The provider names are read when the table is built and become fixed text in the description.
  // Each new table reads them again, while the shared table behind Endpoints keeps the text from
  // its first use.
  t.push_back(entry("OAuthRedirect", "GET", "/api/oauth", kNoAuth,
                    "Start an OAuth login by redirecting to the provider's authorization page.",
                    {arg("provider", "string", "OAuth provider name (" + joinNames(config::ProviderNames()) + ")", true),
                     arg("return_to", "string", "Path to return to after the login")}));
  t.push_back(entry("OAuthCallback", "GET", "/api/oauth/callback", kNoAuth,
                    "Finish an OAuth login with the provider's authorization code.",
                    {arg("provider", "string", "OAuth provider name", true),
                     arg("code", "string", "Authorization code", true),
                     arg("state", "string", "State of the login", true)}));

  // Binds the handlers that need no outside registration. The comparison is exact, so "/api" does
  // not also catch "/api/config". A row whose path or method is edited above without the matching
  // change here silently keeps serveNotImplemented.
  for (Endpoint& e : t) {
    if (e.Path == "/api" && e.Method == "GET") e.Handler = serveAPI;
    if (e.Path == "/api/config" && e.Method == "GET") e.Handler = serveConfig;
    if (e.Path == "/api/login" && e.Method == "POST") e.Handler = serveLogin;
    if (e.Path == "/api/token-login" && e.Method == "POST") e.Handler = serveTokenLogin;
    if (e.Path == "/api/logout" && e.Method == "POST") e.Handler = serveLogout;
    if (e.Path == "/api/profile" && e.Method == "GET") e.Handler = serveProfile;
  }
  return t;
}

// Converts one field and, by recursion, everything below it; the recursion ends at fields without
// members. ordered_json keeps insertion order, so the keys appear in the order they are assigned
// here rather than alphabetically.
nlohmann::ordered_json fieldJSON(const JSONSchemaField& f) {
  nlohmann::ordered_json j;
  j["name"] = f.Name;
  j["type"] = f.Type;
  j["required"] = f.Required;
  j["description"] = f.Description;
  // The "fields" key is left out for a field without members, so clients must read its absence as
  // "no members described" and not expect an empty array.
  if (!f.Fields.empty()) {
    nlohmann::ordered_json nested = nlohmann::ordered_json::array();
    for (const auto& n : f.Fields) nested.push_back(fieldJSON(n));
    j["fields"] = std::move(nested);
  }
  return j;
}

}  // namespace

// Gives the caller its own table to change with SetHandler and AddAppRoute. Such changes do not
// reach the shared table returned by Endpoints, which the API listing reads.
std::vector<Endpoint> NewEndpointTable() { return buildTable(); }

// Replaces the handler of the first row with this exact method and path, and returns false with
// the table unchanged when there is none. Callers should check the result, as a mistyped path
// otherwise leaves the placeholder in place. Rows added by AddAppRoute can be matched too.
bool SetHandler(std::vector<Endpoint>& table, std::string_view method, std::string_view path,
                EndpointHandler handler) {
  for (Endpoint& e : table) {
    if (e.Method == method && e.Path == path) {
      // Moving inside the loop is sound only because the function returns right after: the handler
      // is empty or unspecified once moved from, and a second match would receive that.
      e.Handler = std::move(handler);
      return true;
    }
  }
  return false;
}

// Adds a route that is kept out of the API listing and needs no authentication. Calling it twice
// with the same method and path replaces the handler and does not add a second row.
void AddAppRoute(std::vector<Endpoint>& table, std::string_view method, std::string_view path,
                 EndpointHandler handler) {
  for (Endpoint& e : table) {
    // Only unlisted rows are reused. When a listed endpoint has the same method and path, it is
    // left untouched and a new unlisted row is appended behind it.
    if (!e.Listed && e.Method == method && e.Path == path) {
      e.Handler = std::move(handler);
      return;
    }
  }
  Endpoint e;
  e.Name = std::string(path);
  e.Method = std::string(method);
  e.Path = std::string(path);
  e.NoAuth = true;
  e.Listed = false;
  e.Handler = std::move(handler);
  // May reallocate the vector, so references, pointers and iterators into the table taken before
  // this call must not be used after it.
  table.push_back(std::move(e));
}

// The local static is built on the first call, and the language guarantees that this happens once
// even when several threads arrive together. The result is const and lives until the program ends,
// so callers may keep the reference.
const std::vector<Endpoint>& Endpoints() {
  static const std::vector<Endpoint> table = buildTable();
  return table;
}

namespace {

// Describes the shared table for one combination of the two settings. The result depends on
// nothing else that changes while the server runs, which is what lets serveAPI keep the encoded
// text. AdminOnly, NoStore and the body limit are not emitted; clients learn of administrator
// routes from the description.
nlohmann::ordered_json apiListing(bool metrics, bool public_mode) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Endpoint& e : Endpoints()) {
    if (!e.Listed || (e.Name == "Metrics" && !metrics)) continue;
    nlohmann::ordered_json info;
    info["name"] = e.Name;
    info["path"] = e.Path;
    info["method"] = e.Method;
    info["csrf_required"] = e.CSRFRequired;
    info["public"] = e.Public;
    // Search, marked kPublic only, gives !(false || (true && true)) = false in public mode and
    // !(false || (false && true)) = true otherwise. A kNoAuth row gives false in both modes, and a
    // row with neither flag gives true in both.
    info["requires_auth"] = !(e.NoAuth || (public_mode && e.Public));
    // Derived from the method alone, so each POST, PATCH or DELETE row is reported as mutating
    // whatever its handler does, including POST /api/rules/preview.
    info["mutates"] = e.Method != "GET" && e.Method != "HEAD";
    info["description"] = e.Description;
    // As with nested fields, empty lists are omitted: a row without arguments has no "args" key,
    // and one without a body schema has no "json_schema" key.
    if (!e.Args.empty()) {
      nlohmann::ordered_json args = nlohmann::ordered_json::array();
      for (const auto& a : e.Args) {
        nlohmann::ordered_json j;
        j["name"] = a.Name;
        j["type"] = a.Type;
        j["required"] = a.Required;
        j["description"] = a.Description;
        args.push_back(std::move(j));
      }
      info["args"] = std::move(args);
    }
    if (!e.JSONSchema.empty()) {
      nlohmann::ordered_json schema = nlohmann::ordered_json::array();
      for (const auto& f : e.JSONSchema) schema.push_back(fieldJSON(f));
      info["json_schema"] = std::move(schema);
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

void serveAPI(WebContext& ctx) {
  // The table never changes, and the answer depends on two settings only:
  // each of the four answers is encoded once.
  static std::once_flag once[4];
  static std::string encoded[4];
  // Read from the configuration of this request, so a changed setting selects another cached
  // answer without any invalidation. The lambda below captures both by reference, which is fine
  // because call_once runs it before returning.
  const bool metrics = ctx.Config->server.metrics, public_mode = ctx.Config->app.public_;
  // Maps the two settings to a slot from 0 to 3: metrics on and public mode off gives 2 + 0 = 2,
  // both on gives 3. A third setting that influences apiListing would need another bit here and
  // arrays of 8, or different answers would share a slot.
  const int variant = (metrics ? 2 : 0) + (public_mode ? 1 : 0);
  // Concurrent first requests for the same variant wait here until one of them has filled the
  // slot. After that the string is not written again, so the code below reads it without a lock.
  // Separate flags let each variant be built only when it is first asked for.
  std::call_once(once[variant], [&] {
    auto text = EncodeJSON(apiListing(metrics, public_mode));
    if (text) {
      encoded[variant] = std::move(*text);
    } else {
      logging::Error().Err(text.error()).Msg("failed to encode JSON response");
    }
  });
  // Set before anything is written, since HTTP sends the headers ahead of the body.
  ctx.Response->Header().Set("Content-Type", "application/json");
  if (encoded[variant].empty()) {
    ctx.Response->WriteHeader(200);
    return;
  }
  if (Status st = ctx.Response->Write(encoded[variant]); !st) {
    logging::Error().Err(st.error()).Msg("failed to encode JSON response");
  }
}

}  // namespace vesko::server::webserver
