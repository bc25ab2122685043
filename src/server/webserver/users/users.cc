/*
 * Serves the HTTP endpoints that list, create, read, change and delete user accounts and hand out
 * or rotate their tokens. Each handler first passes the user-handling switch, then checks path,
 * query or body strictly, calls the model functions and turns their result into JSON. Helpers that
 * return an empty optional, or true for a failure, have already written the error reply, so the
 * handler must just return. Failures of the model are told apart by their error text, which picks
 * the status and code. Deletion also works with the indexer, so that documents are dealt with
 * before the account goes.
 */
#include "server/webserver/users/users.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "config/text_util.h"
#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/model/history.h"
#include "server/model/user.h"
#include "server/webserver/query_values.h"

namespace vesko::server::webserver {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t kUsersMaxID = std::uint64_t{1} << 63;  // ids stay below 2^63
constexpr std::string_view kUsersIDMessage = "id must be a positive integer within the supported ID range";
// Compared with the model's error text in both failure helpers and also sent to the client as the
// message. If the two texts drift apart, this case falls through to a 500.
constexpr std::string_view kUsersRecoveryAdmin = "cannot remove the last independent local recovery administrator";

void usersError(WebContext& ctx, int status, std::string_view code, std::string_view message) {
  ordered_json body;
  body["code"] = code;
  body["error"] = message;
  ctx.JSONStatus(status, body);
}

void usersInvalid(WebContext& ctx, std::string_view message) { usersError(ctx, 400, "invalid_request", message); }

// The detailed error goes to the log alone; the client sees just the general message.
void usersInternal(WebContext& ctx, const Error& err, std::string_view message) {
  logging::Error().Err(err).Msg(message);
  usersError(ctx, 500, "internal_error", message);
}

// Each handler gets here directly or through requestedUserID. The no-store header is set before
// the check, so the refusal and every later reply carry it, including those that hold a token.
bool userAPIEnabled(WebContext& ctx) {
  ctx.Response->Header().Set("Cache-Control", "no-store");
  if (ctx.Config->app.user_handling) return true;
  usersError(ctx, 400, "user_handling_disabled", "user handling is not enabled on this server");
  return false;
}

// Leaves out the token, which is added separately by the handlers that hand it out. The revision
// is included because a client has to send it back when it updates the user or rotates the token.
ordered_json userResponse(const model::User& u) {
  ordered_json out;
  out["id"] = u.common.id;
  out["username"] = u.username;
  out["is_admin"] = u.is_admin;
  out["created_at"] = FormatRFC3339Nano(u.common.created_at);
  out["updated_at"] = FormatRFC3339Nano(u.common.updated_at);
  out["revision"] = u.revision;
  return out;
}

// An unsigned decimal of digits only, below 2^63.
std::optional<std::uint64_t> usersParseID(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits, so the
  // multiplication below cannot wrap. Without this limit a long number could overflow into a
  // small, valid-looking id.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Nineteen digits can still exceed the range: 9223372036854775807 passes and 9223372036854775808
  // is refused. Zero passes too, so a caller that needs a real id must refuse it itself.
  if (v >= kUsersMaxID) return std::nullopt;
  return v;
}

// The pairs of a query string; none when any part is malformed (a bad
// escape or a ";").
std::optional<std::vector<std::pair<std::string, std::string>>> usersStrictQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts are skipped, so "a=1&&b=2" gives two pairs, and an empty query gives an empty
    // list rather than a failure.
    if (pair.empty()) continue;
    // Tested on the raw text before unescaping, so a semicolon written as %3B is not refused here.
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    const std::size_t eq = pair.find('=');
    // The split is at the first "=": "a=b=c" gives the value "b=c", and a bare "a" gives an empty
    // value.
    auto key = UnescapeQueryComponent(pair.substr(0, eq));
    auto value = UnescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Returns a view into the caller's text, so that text must outlive it. The handlers use it just to
// test for blank names; the name itself goes to the model as it was sent, outer spaces included.
std::string_view usersTrimSpace(std::string_view s) {
  // Gives the byte length of the space character at i, or 0 when the bytes there do not decode or
  // are not a space.
  auto spaceAt = [&](std::size_t i) {
    char32_t cp;
    const std::size_t n = DecodeUTF8(s, i, &cp);
    return n != 0 && config::IsUnicodeSpace(cp) ? n : std::size_t{0};
  };
  while (!s.empty()) {
    const std::size_t n = spaceAt(0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Trailing: step back over whole characters.
  for (;;) {
    // Continuation bytes have the form 10xxxxxx, so skipping them backwards and then one more byte
    // lands on the character's first byte. For "a" plus a two-byte space, start goes from 3 to 2
    // to 1.
    std::size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) break;
    --start;
    // The decoded space must reach exactly to the end of the text. If stray continuation bytes
    // follow it, the lengths differ and trimming stops.
    if (spaceAt(start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F).
bool usersHasControl(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = DecodeUTF8(s, i, &cp);
    // A byte that does not decode is judged by its own value, so a stray 0x85 counts as a control
    // while a stray 0xFF does not. Advancing by one keeps the loop moving.
    if (n == 0) {
      n = 1;
      cp = static_cast<unsigned char>(s[i]);
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

// Lengths are in bytes, not characters: four two-byte letters make 8 bytes and pass, while 25
// three-byte characters make 75 and fail.
bool usersValidPassword(std::string_view pw) {
  // bcrypt reads up to the first NUL: a password holding one would be
  // stored as its shorter prefix.
  return pw.size() >= 8 && pw.size() <= 72 && pw.find('\0') == std::string_view::npos;
}

// The whole body under the request's limit.
Result<std::string> usersReadBody(WebContext& ctx) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    // A read error leaves the function here with the error unchanged, which lets usersBodyFailed
    // recognise an oversized body later.
    VESKO_ASSIGN_OR_RETURN(std::size_t n, ctx.Request->body->Read(buf, sizeof(buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// The first JSON value of `body` and whether only blank text follows it.
struct UsersFirstValue {
  json value;
  bool single = true;
};
Result<UsersFirstValue> usersFirstValue(const std::string& body) {
  UsersFirstValue out;
  // Checked before parsing, so a too deeply nested body is refused without building its tree.
  if (!JsonDepthWithin(body)) return Fail(std::string(kJsonTooDeep));
  std::istringstream in(body);
  try {
    in >> out.value;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  std::string rest;
  std::getline(in, rest, '\0');
  // The stream operator stops after the first value, so trailing text is no parse error. For "{}
  // {}" the remainder is " {}", and single becomes false.
  out.single = rest.find_first_not_of(" \t\r\n") == std::string::npos;
  return out;
}

// The members of one JSON object restricted to `allowed` keys, each at most
// once and none null. A failure of the body read is returned as it is (so
// an oversized body still answers 413); every other failure is "invalid
// user update".
Result<std::map<std::string, json>> decodeUserFields(WebContext& ctx, const std::set<std::string_view>& allowed) {
  VESKO_ASSIGN_OR_RETURN(std::string body, usersReadBody(ctx));
  const Error invalid("invalid user update");
  // Parsed member by member, so that a repeated key is seen.
  std::map<std::string, json> members;
  // Set for a key outside the allowed set as well as for one seen twice.
  bool repeated = false;
  if (!JsonDepthWithin(body)) return Fail(invalid);
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 covers the keys of the outermost object; keys of nested objects arrive with a
    // greater depth and are ignored. The check has to happen during parsing, because the finished
    // document holds each key just once.
    if (depth == 1 && event == json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!allowed.contains(key) || members.contains(key)) repeated = true;
      members.emplace(key, json());
    }
    // Returning true keeps every element; the callback observes and filters nothing, and the flag
    // is acted on after the parse.
    return true;
  };
  json doc;
  std::istringstream in(body);
  try {
    doc = json::parse(in, cb, true, false);
  } catch (const std::exception&) {
    // A second value after the object also lands here.
    return Fail(invalid);
  }
  if (repeated || !doc.is_object()) return Fail(invalid);
  // Until now the map only recorded which keys were seen, with null values. It is emptied because
  // emplace would not replace those placeholders.
  members.clear();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->is_null()) return Fail(invalid);
    members.emplace(it.key(), *it);
  }
  return members;
}

// The parser stores plain non-negative integers as unsigned, but "-0" arrives as a signed integer
// and is accepted as 0 by the second branch. Fractions such as 1.0, and integers too large for 64
// bits, are held as floating point and refused.
bool usersUint(const json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return true;
    }
    return false;
  }
  out = v.get<std::uint64_t>();
  return true;
}

// A field missing from the request keeps its default here; in particular a missing revision
// reaches the model as 0.
struct UsersUpdate {
  std::uint64_t revision = 0;
  model::UserChanges changes;
};

Result<UsersUpdate> decodeUserUpdate(WebContext& ctx) {
  VESKO_ASSIGN_OR_RETURN(auto members,
                         decodeUserFields(ctx, {"revision", "username", "password", "is_admin", "regenerate_token"}));
  const Error invalid("invalid user update");
  UsersUpdate out;
  // Unknown keys, repeats and nulls were already refused by decodeUserFields, so only the value
  // types are left to check. A key newly added to the allowed set also needs a branch here, or it
  // would be accepted and silently ignored.
  for (const auto& [key, v] : members) {
    if (key == "revision") {
      if (!usersUint(v, out.revision)) return Fail(invalid);
    } else if (key == "username" || key == "password") {
      if (!v.is_string()) return Fail(invalid);
      (key == "username" ? out.changes.username : out.changes.password) = v.get<std::string>();
    } else if (key == "is_admin") {
      if (!v.is_boolean()) return Fail(invalid);
      out.changes.is_admin = v.get<bool>();
    } else if (key == "regenerate_token") {
      if (!v.is_boolean()) return Fail(invalid);
      out.changes.regenerate_token = v.get<bool>();
    }
  }
  return out;
}

std::optional<std::uint64_t> requestedUserID(WebContext& ctx) {
  if (!userAPIEnabled(ctx)) return std::nullopt;
  auto id = usersParseID(ctx.PathValue("id"));
  // Zero parses as a number but is not a valid user id, so "0" gets the same 400 as "abc".
  if (!id || *id == 0) {
    usersInvalid(ctx, kUsersIDMessage);
    return std::nullopt;
  }
  return id;
}

std::optional<model::User> requestedUser(WebContext& ctx) {
  auto id = requestedUserID(ctx);
  if (!id) return std::nullopt;
  auto user = model::GetUserByID(*id);
  if (!user) {
    if (user.error().text() == "user not found") {
      usersError(ctx, 404, "user_not_found", "user not found");
    } else {
      usersInternal(ctx, user.error(), "failed to get user");
    }
    return std::nullopt;
  }
  return std::move(*user);
}

// Answers a failed change; false when there was none.
bool userUpdateFailed(WebContext& ctx, const Error* err) {
  if (err == nullptr) return false;
  const std::string& t = err->text();
  if (t == "invalid user update") {
    usersInvalid(ctx, "invalid account revision or changes");
  } else if (t == "user revision has changed") {
    usersError(ctx, 409, "stale_revision", "user has changed; fetch its current revision before updating");
  } else if (t == "user already exists") {
    usersError(ctx, 409, "username_exists", "username already exists");
  } else if (t == "cannot remove the last administrator") {
    usersError(ctx, 409, "last_admin", "cannot remove the last administrator");
  } else if (t == kUsersRecoveryAdmin) {
    usersError(ctx, 409, "last_recovery_admin", t);
  } else if (t == "administrator privileges required") {
    usersError(ctx, 403, "admin_required", "administrator privileges required");
  } else if (t == "user not found") {
    usersError(ctx, 404, "user_not_found", "user not found");
  } else {
    usersInternal(ctx, *err, "failed to update user");
  }
  return true;
}

// Used both for the check before a deletion and for the deletion itself, so a refusal reads the
// same at either point.
bool userDeletionFailed(WebContext& ctx, const Status& st) {
  if (st) return false;
  const std::string& t = st.error().text();
  if (t == "cannot remove the last administrator") {
    usersError(ctx, 409, "last_admin", t);
  } else if (t == kUsersRecoveryAdmin) {
    usersError(ctx, 409, "last_recovery_admin", t);
  } else if (t == "user not found") {
    usersError(ctx, 404, "user_not_found", "user not found");
  } else {
    usersInternal(ctx, st.error(), "failed to delete user");
  }
  return true;
}

// Answers a failed body read: 413 past the limit, else the request's own
// message.
void usersBodyFailed(WebContext& ctx, const Error& err, std::string_view message) {
  if (requestBodyTooLarge(ctx, err)) return;
  usersInvalid(ctx, message);
}

}  // namespace

void serveUsers(WebContext& ctx) {
  if (!userAPIEnabled(ctx)) return;
  auto params = usersStrictQuery(ctx.Request->raw_query);
  if (!params) {
    usersInvalid(ctx, "invalid query parameters");
    return;
  }
  // The views point into the strings held by params, which must stay alive and unchanged until
  // ListUsers has run.
  std::map<std::string_view, std::string_view> values;
  for (const auto& [k, v] : *params) {
    // emplace reports false for a key already present, which is how a repeated parameter is found.
    if ((k != "username" && k != "limit" && k != "after_id") || !values.emplace(k, v).second) {
      usersInvalid(ctx, "unknown or repeated query parameter");
      return;
    }
  }
  int limit = 50;
  if (auto it = values.find("limit"); it != values.end()) {
    const std::string_view s = it->second;
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing text: "10x" parses as 10 but stops before the "x".
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 1 || v > 100) {
      usersInvalid(ctx, "limit must be between 1 and 100");
      return;
    }
    limit = v;
  }
  std::uint64_t after_id = 0;
  if (auto it = values.find("after_id"); it != values.end()) {
    auto v = usersParseID(it->second);
    if (!v) {
      usersInvalid(ctx, "after_id must be a nonnegative integer within the supported ID range");
      return;
    }
    after_id = *v;
  }
  std::string_view username;
  if (auto it = values.find("username"); it != values.end()) {
    if (usersTrimSpace(it->second).empty()) {
      usersInvalid(ctx, "username must not be empty");
      return;
    }
    username = it->second;
  }
  // Asks for one row more than the page holds, just to learn whether another page exists. With a
  // limit of 50, a 51st row is not sent but makes next_after_id the id of the 50th, which the
  // client passes as after_id for the next page.
  auto users = model::ListUsers(username, after_id, limit + 1);
  if (!users) {
    usersInternal(ctx, users.error(), "failed to list users");
    return;
  }
  ordered_json body;
  body["users"] = ordered_json::array();
  const std::size_t kept = std::min<std::size_t>(users->size(), static_cast<std::size_t>(limit));
  for (std::size_t i = 0; i < kept; ++i) body["users"].push_back(userResponse((*users)[i]));
  if (users->size() > kept) body["next_after_id"] = (*users)[kept - 1].common.id;
  ctx.JSONStatus(200, body);
}

void serveCreateUser(WebContext& ctx) {
  if (!userAPIEnabled(ctx)) return;
  auto body = usersReadBody(ctx);
  if (!body) {
    usersBodyFailed(ctx, body.error(), "invalid user creation request");
    return;
  }
  auto first = usersFirstValue(*body);
  if (!first || !first->value.is_object()) {
    usersInvalid(ctx, "invalid user creation request");
    return;
  }
  std::string username, password;
  // A null is_admin is remembered rather than refused at once, so it gets its own message, and
  // only after the username and password have passed.
  bool is_admin = false, admin_null = false;
  // Unlike the update path, a repeated key is not refused here; the parser has already kept its
  // last value.
  for (auto it = first->value.begin(); it != first->value.end(); ++it) {
    const std::string& key = it.key();
    const json& v = *it;
    bool ok = true;
    if (key == "username" || key == "password") {
      if (v.is_string()) {
        (key == "username" ? username : password) = v.get<std::string>();
      } else {
        ok = v.is_null();  // null leaves the field empty
      }
    } else if (key == "is_admin") {
      if (v.is_boolean()) {
        is_admin = v.get<bool>();
      } else {
        ok = admin_null = v.is_null();
      }
    } else {
      ok = false;
    }
    if (!ok) {
      usersInvalid(ctx, "invalid user creation request");
      return;
    }
  }
  if (!first->single) {
    usersInvalid(ctx, "request must contain a single JSON object");
    return;
  }
  // A missing or null username is still empty at this point and is refused here.
  if (usersTrimSpace(username).empty() || usersHasControl(username)) {
    usersInvalid(ctx, "username must not be blank or contain control characters");
    return;
  }
  if (!usersValidPassword(password)) {
    usersInvalid(ctx, "password must contain between 8 and 72 UTF-8 bytes");
    return;
  }
  if (admin_null) {
    usersInvalid(ctx, "is_admin must be a boolean");
    return;
  }
  auto user = model::CreateUser(username, password, is_admin);
  if (!user) {
    if (user.error().text() == "user already exists") {
      usersError(ctx, 409, "username_exists", "username already exists");
    } else {
      usersInternal(ctx, user.error(), "failed to create user");
    }
    return;
  }
  ctx.Response->Header().Set("Location", ctx.Config->BaseURL("/api/users/" + std::to_string(user->common.id)));
  ctx.JSONStatus(201, userResponse(*user));
}

void serveUser(WebContext& ctx) {
  auto user = requestedUser(ctx);
  if (!user) return;
  ctx.JSONStatus(200, userResponse(*user));
}

void serveUserToken(WebContext& ctx) {
  auto user = requestedUser(ctx);
  if (!user) return;
  ordered_json body;
  body["token"] = user->token;
  ctx.JSONStatus(200, body);
}

void serveUpdateUser(WebContext& ctx) {
  // The user is loaded before the body is read, so an unknown id answers 404 even when the body is
  // malformed.
  auto target = requestedUser(ctx);
  if (!target) return;
  auto update = decodeUserUpdate(ctx);
  if (!update) {
    usersBodyFailed(ctx, update.error(), "invalid user update request");
    return;
  }
  auto user = model::UpdateUser(ctx.UserID, target->common.id, update->revision, update->changes);
  if (userUpdateFailed(ctx, user ? nullptr : &user.error())) return;
  ordered_json body = userResponse(*user);
  // The token is returned just when a new one was asked for, since userResponse leaves it out.
  if (update->changes.regenerate_token) body["token"] = user->token;
  ctx.JSONStatus(200, body);
}

void serveRotateUserToken(WebContext& ctx) {
  // Only the id is parsed and no user is loaded; an unknown user shows up as an error from
  // RotateUserToken. The permission check comes before the body is read.
  auto id = requestedUserID(ctx);
  if (!id) return;
  if (*id != ctx.UserID && !ctx.IsAdmin) {
    usersError(ctx, 403, "admin_required", "administrator privileges required to rotate another user's token");
    return;
  }
  auto members = decodeUserFields(ctx, {"revision"});
  std::uint64_t revision = 0;
  if (members) {
    // A wrongly typed revision is turned into the same failure as a bad body, so one branch below
    // answers both. The body "{}" is accepted with revision 0, while an empty body is not valid
    // JSON and is refused.
    if (auto it = members->find("revision"); it != members->end() && !usersUint(it->second, revision)) {
      members = Fail("invalid user update");
    }
  }
  if (!members) {
    usersBodyFailed(ctx, members.error(), "invalid token rotation request");
    return;
  }
  auto user = model::RotateUserToken(ctx.UserID, *id, revision);
  if (userUpdateFailed(ctx, user ? nullptr : &user.error())) return;
  ordered_json body;
  body["token"] = user->token;
  body["revision"] = user->revision;
  ctx.JSONStatus(200, body);
}

void serveDeleteUser(WebContext& ctx) {
  auto user = requestedUser(ctx);
  if (!user) return;
  auto params = usersStrictQuery(ctx.Request->raw_query);
  if (!params) {
    usersInvalid(ctx, "invalid query parameters");
    return;
  }
  bool purge = false;
  if (!params->empty()) {
    // Exactly one pair is allowed, so "purge=true&purge=true" is refused even though both values
    // agree.
    if (params->size() != 1 || (*params)[0].first != "purge" ||
        ((*params)[0].second != "true" && (*params)[0].second != "false")) {
      usersInvalid(ctx, "only one purge parameter is allowed, with value true or false");
      return;
    }
    purge = (*params)[0].second == "true";
  }
  // Must run before the purge: otherwise the documents of a user who may not be deleted, such as
  // the last administrator, would be gone while the account stays.
  if (userDeletionFailed(ctx, model::CheckUserDeletion(user->common.id))) return;

  const std::uint64_t id = user->common.id;
  std::uint64_t documents = 0;
  Status counted = Ok();
  // Without an indexer the documents can be neither counted nor purged, so the request ends with
  // 500 and the account is kept.
  if (ctx.Indexer == nullptr) {
    counted = Fail("no indexer");
  } else if (purge) {
    indexer::DeleteByQueryResult r = ctx.Indexer->DeleteByQuery("*", id, [id](std::string_view url, std::uint64_t) {
      // A history entry that cannot be deleted is logged, and neither stops the purge nor fails
      // the request.
      if (Status st = model::DeleteHistoryURL(id, url); !st) {
        logging::Warn().Err(st.error()).Str("url", url).Msg("failed to delete history for deleted document");
      }
    });
    documents = r.Deleted;
    counted = r.status;
  } else {
    auto n = ctx.Indexer->CountByQuery("*", id);
    if (n) {
      documents = *n;
    } else {
      counted = Fail(n.error());
    }
  }
  if (!counted) {
    logging::Error().Err(counted.error()).Uint("user_id", id).Msg("failed to check or purge user documents");
    usersError(ctx, 500, "internal_error", "failed to check or purge user documents");
    return;
  }
  // Without purge the account goes only when the count is zero; with 3 documents the client gets a
  // 409 naming that number, and nothing is deleted.
  if (!purge && documents > 0) {
    usersError(ctx, 409, "purge_required",
               "user " + Quote(user->username) + " has " + std::to_string(documents) +
                   " indexed document(s); enable purge to delete them along with the user");
    return;
  }
  // Comes last, so a failed count or purge leaves the account in place and the request can be
  // repeated.
  if (userDeletionFailed(ctx, model::DeleteUserByID(id))) return;
  ordered_json body;
  body["id"] = id;
  body["username"] = user->username;
  body["deleted_documents"] = purge ? documents : 0;
  ctx.JSONStatus(200, body);
}

// The name in {id} must match the one requestedUserID asks PathValue for.
void InstallUserEndpoints(std::vector<Endpoint>& table) {
  SetHandler(table, "GET", "/api/users", serveUsers);
  SetHandler(table, "POST", "/api/users", serveCreateUser);
  SetHandler(table, "GET", "/api/users/{id}", serveUser);
  SetHandler(table, "PATCH", "/api/users/{id}", serveUpdateUser);
  SetHandler(table, "DELETE", "/api/users/{id}", serveDeleteUser);
  SetHandler(table, "GET", "/api/users/{id}/token", serveUserToken);
  SetHandler(table, "POST", "/api/users/{id}/token", serveRotateUserToken);
}

}  // namespace vesko::server::webserver
