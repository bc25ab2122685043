// The settings API: the catalog and states of the running configuration,
// strict drafts tied to the generation they were read from, reviews that
// hand out single-use acknowledgments for sensitive changes, and the save
// that stages config.web.yml and replaces the generation (or starts an
// access change on trial, access.cc).
#include "server/runtime/settings.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "config/managed.h"
#include "files/files.h"
#include "logging/log.h"
#include "server/extractor/registry.h"
#include "server/model/user.h"
#include "server/runtime/runtime.h"
#include "server/session/session.h"
#include "server/webserver/reloader.h"

namespace vesko::server::runtime {

// What a review left for its caller's apply.
struct ReviewGrant {
  // The text a client sends back as its acknowledgment; save compares it with what it was given.
  std::string token;
  std::string revision;
  // Covers the edits and the managed selections that come of them, see configurationReviewDigest.
  // It ties the grant to the exact draft that was shown.
  std::array<std::uint8_t, 32> digest{};
  // Holding the generation, and not just its address, means a later generation cannot appear at
  // the same address and pass the pointer comparison in save.
  std::shared_ptr<RuntimeGeneration> generation;
};

namespace {

// The longest acknowledgment accepted, in bytes.
constexpr std::size_t kSettingsMaxOpaque = 128;
// Limits the outstanding reviews of all actors together.
constexpr std::size_t kSettingsMaxReviews = 128;
constexpr std::string_view kSettingsDraftMessage = "Supply a settings revision and edits array.";

// --- strict decoding ---

// Walks one JSON text and keeps the values of the root container's members
// or elements as compact JSON (numbers exactly as written).
class SettingsSax {
 public:
  using json = nlohmann::json;

  // For an object, names lists the members it may have; for an array it is not consulted. The
  // views are kept, not copied, so the text behind them has to outlive the parse.
  SettingsSax(bool array, std::initializer_list<std::string_view> names) : array_(array), names_(names) {}

  bool null() { return scalar("null"); }
  bool boolean(bool b) { return scalar(b ? "true" : "false"); }
  bool number_integer(json::number_integer_t n) { return scalar(std::to_string(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(std::to_string(n)); }
  // Uses the source text, not the parsed double, so 1.50 stays 1.50. Integers too large for 64
  // bits also arrive here and keep all their digits.
  bool number_float(json::number_float_t, const json::string_t& text) { return scalar(text); }
  // dump() puts quotes and escapes back and throws on invalid UTF-8. The exception is turned into
  // an ordinary decoding error.
  bool string(json::string_t& s) {
    try {
      return scalar(json(s).dump());
    } catch (const std::exception&) {
      return fail("invalid UTF-8 in string");
    }
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  // The root's own braces are not recorded; it just moves the depth to 1. A nested object is
  // appended to cur_ and gets its own item counter. For {"value":{"a":1,"b":[2,3]}} the result is
  // one pair, value and {"a":1,"b":[2,3]}.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      if (done_) return fail("expected one object");
      if (array_) return fail("expected an array");
      depth_ = 1;
      return true;
    }
    if (!before()) return false;
    cur_ += '{';
    counts_.push_back(0);
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      auto it = std::find(names_.begin(), names_.end(), k);
      if (it == names_.end()) return fail("unknown or duplicate field");
      // A name is taken off the list when it is met, so a second "revision" fails just as an
      // unknown name does. Members that are missing are no error here; callers check for them.
      names_.erase(it);
      name_ = k;
      return true;
    }
    // Names inside nested objects are not checked, just copied. The comma is written here, and
    // afterKey_ then keeps before() from writing another between the colon and the value.
    if (counts_.back()++ > 0) cur_ += ',';
    try {
      cur_ += json(k).dump();
    } catch (const std::exception&) {
      return fail("invalid UTF-8 in string");
    }
    cur_ += ':';
    afterKey_ = true;
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      if (done_) return fail(array_ ? "expected one array" : "expected one object");
      if (!array_) return fail("expected an object");
      depth_ = 1;
      return true;
    }
    if (!before()) return false;
    cur_ += '[';
    counts_.push_back(0);
    ++depth_;
    return true;
  }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Keeps the first error, since that one names the cause.
    if (error_.empty()) {
      // Another value after the root reads as a syntax error to the parser.
      error_ = done_ ? (array_ ? "expected one array" : "expected one object") : std::string(e.what());
    }
    return false;
  }

  const std::string& error() const { return error_; }
  std::vector<std::pair<std::string, std::string>>& out() { return out_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // Runs before each value. In the root it empties cur_ for a new member or element; deeper down
  // it adds the comma between array items. After a key the counter is left alone, because key()
  // has already counted that member.
  bool before() {
    if (depth_ == 1) {
      cur_.clear();
      return true;
    }
    if (!afterKey_ && counts_.back()++ > 0) cur_ += ',';
    afterKey_ = false;
    return true;
  }
  bool scalar(std::string_view text) {
    if (depth_ == 0)
      return fail(done_ ? (array_ ? "expected one array" : "expected one object")
                        : (array_ ? "expected an array" : "expected an object"));
    before();
    cur_ += text;
    // At depth 1 a scalar is a complete member or element. cur_ is moved from here, and before()
    // clears it before it is used again.
    if (depth_ == 1) out_.emplace_back(name_, std::move(cur_));
    return true;
  }
  // The depth drops first, so 0 means the root has ended and 1 that a member or element of the
  // root is complete and can be stored.
  bool close(char c) {
    --depth_;
    if (depth_ == 0) {
      done_ = true;
      return true;
    }
    cur_ += c;
    counts_.pop_back();
    if (depth_ == 1) out_.emplace_back(name_, std::move(cur_));
    return true;
  }

  bool array_;
  std::vector<std::string_view> names_;
  // 0 outside the root, 1 directly inside it, more within nested values.
  int depth_ = 0;
  bool done_ = false;
  bool afterKey_ = false;
  // One item count for each open nested container, so its size is depth_ - 1 while the root is
  // open.
  std::vector<int> counts_;
  // Name of the current root member; stays empty when the root is an array.
  std::string name_;
  std::string cur_;
  std::string error_;
  std::vector<std::pair<std::string, std::string>> out_;
};

// Returns the root's members or elements in source order, each as a pair of name and compact JSON.
Result<std::vector<std::pair<std::string, std::string>>> settingsDecode(std::string_view text, bool array,
                                                                        std::initializer_list<std::string_view> names) {
  SettingsSax sax(array, names);
  bool ok = false;
  try {
    // The last argument makes the parser demand the end of the input after the root, so a second
    // value behind it is an error and is not silently ignored.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!ok) return Fail(Error(sax.error().empty() ? std::string("invalid JSON") : sax.error()));
  return std::move(sax.out());
}

// --- replies ---

void settingsWrite(webserver::WebContext& ctx, int status, const std::string& body) {
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string line = body;
  line.push_back('\n');
  // The status has already been sent at this point, so a failed write can only be logged.
  if (Status st = w.Write(line); !st) logging::Warn().Err(st.error()).Msg("Failed to write settings response");
}

// Gives a complete JSON string with its quotes. dump() throws on text that is not valid UTF-8, so
// callers have to pass UTF-8.
std::string settingsQuote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Works for any type that config::ToJSON accepts; an empty vector gives [].
template <class T>
std::string settingsJoinJSON(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += config::ToJSON(items[i]);
  }
  out += ']';
  return out;
}

std::array<std::uint8_t, 32> settingsSHA256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Decides whether a provider counts as changed, and so whether its login has to be verified. A new
// field of OAuthEntry that affects login has to be added to both sides, or an edit of it goes
// unnoticed.
bool settingsSameOAuth(const config::OAuthEntry& a, const config::OAuthEntry& b) {
  return std::tie(a.client_id, a.client_secret, a.configuration_url, a.auth_url, a.token_url, a.userinfo_url, a.scopes,
                  a.disable_pkce, a.identity_claim, a.admin_groups, a.groups_claim) ==
         std::tie(b.client_id, b.client_secret, b.configuration_url, b.auth_url, b.token_url, b.userinfo_url, b.scopes,
                  b.disable_pkce, b.identity_claim, b.admin_groups, b.groups_claim);
}

// Equal sizes plus each name of a found in b means the same set of names, so added and removed
// providers are both seen.
bool settingsSameProviders(const config::Config& a, const config::Config& b) {
  if (a.server.oauth.size() != b.server.oauth.size()) return false;
  for (const auto& [name, entry] : a.server.oauth) {
    auto it = b.server.oauth.find(name);
    if (it == b.server.oauth.end() || !settingsSameOAuth(entry, it->second)) return false;
  }
  return true;
}

std::vector<config::FieldError> settingsDirectoryErrors(const config::Config& cfg) {
  // Turns a user name into its id through the store; a failed lookup is passed on as the error.
  const files::UserLookup lookup = [](std::string_view name) -> Result<std::uint64_t> {
    VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(name));
    return user.common.id;
  };
  return files::ValidateDirectorySettings(cfg, lookup);
}

// A value of a non-sensitive setting as a review shows it.
std::string settingsShowValue(const config::SettingValue& v) {
  using Kind = config::SettingValue::Kind;
  switch (v.kind()) {
    case Kind::kAbsent:
      return "Not set";
    case Kind::kBool:
      return v.as_bool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v.as_int());
    case Kind::kDouble:
    case Kind::kNumberText:
      return config::ToJSON(v);
    case Kind::kString:
      return v.as_string().empty() ? "Empty" : v.as_string();
    case Kind::kList: {
      // A null list looks the same as an empty one. Items are joined by spaces, so "a" and "b"
      // give [a b]. Strings in a list are taken as they are, without the word "Empty" used for a
      // lone empty string.
      if (v.is_null_list()) return "[]";
      std::string out = "[";
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        out += item.kind() == Kind::kString ? item.as_string() : settingsShowValue(item);
      }
      return out + "]";
    }
    case Kind::kTable:
    case Kind::kRecord:
      return config::ToJSON(v);
  }
  return config::ToJSON(v);
}

std::string settingsShowState(const config::FieldState& state, const config::FieldMetadata* entry) {
  // Shows a value only if its metadata is known and says "none". A missing entry or any other
  // sensitivity reveals just whether something is stored, so an unknown field cannot leak a secret
  // into a review.
  if (entry != nullptr && entry->schema.sensitivity == "none") return settingsShowValue(state.value);
  return state.secret_present ? "Value stored (hidden)" : "No stored value";
}

std::string settingsRandomText() { return webserver::randomText(); }

}  // namespace

// --- shared pieces ---

Result<std::map<std::string, std::string>> decodeSettingsObject(std::string_view text,
                                                                std::initializer_list<std::string_view> names) {
  VESKO_ASSIGN_OR_RETURN(auto members, settingsDecode(text, false, names));
  // Names are unique after decoding, so moving the pairs into a map loses none.
  return std::map<std::string, std::string>(std::make_move_iterator(members.begin()),
                                            std::make_move_iterator(members.end()));
}

Result<std::vector<std::string>> decodeSettingsArray(std::string_view text) {
  VESKO_ASSIGN_OR_RETURN(auto elements, settingsDecode(text, true, {}));
  std::vector<std::string> out;
  out.reserve(elements.size());
  // Array elements have empty names; just their JSON text is kept.
  for (auto& e : elements) out.push_back(std::move(e.second));
  return out;
}

Result<std::string> decodeSettingsString(std::string_view json) {
  try {
    auto v = nlohmann::json::parse(json);
    // null, numbers and containers are refused, not converted.
    if (!v.is_string()) return Fail("expected a string");
    return v.get<std::string>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string settingsErrorJSON(std::string_view code, std::string_view message) {
  return "{\"code\":" + settingsQuote(code) + ",\"error\":" + settingsQuote(message) + "}";
}

// Carries a list under "errors", whereas settingsErrorJSON has a single text under "error".
std::string settingsFieldErrorsJSON(std::string_view code, const std::vector<config::FieldError>& errors) {
  return "{\"code\":" + settingsQuote(code) + ",\"errors\":" + settingsJoinJSON(errors) + "}";
}

std::vector<config::FieldMetadata> configurationCatalog(const config::Config& cfg) {
  std::vector<config::FieldMetadata> out = config::FieldCatalog();
  // The general extractors entry is dropped and the fields the registry reports for this
  // configuration take its place.
  std::erase_if(out, [](const config::FieldMetadata& f) { return f.path == "extractors"; });
  auto registry = extractor::NewDefaultRegistry();
  const extractor::Settings settings = extractor::SettingsFrom(cfg.extractors);
  for (auto& f : registry->ConfigurationFields(&settings)) out.push_back(std::move(f));
  return out;
}

// The revision goes into both sources of states. Callers that show a candidate pass an empty one,
// as a candidate is not a generation yet.
std::vector<config::FieldState> configurationStates(const config::Config& cfg, std::string_view revision) {
  std::vector<config::FieldState> out = config::FieldStatesForRevision(cfg, revision, {});
  auto registry = extractor::NewDefaultRegistry();
  (void)registry->Init(extractor::SettingsFrom(cfg.extractors));
  for (auto& s : registry->ConfigurationStates(cfg, revision)) out.push_back(std::move(s));
  return out;
}

// Names providers that are new or altered in the candidate. Removed ones are not reported: from
// {a, b} to {a changed, c} the result is a and c, without b. Callers that care about removal use
// settingsSameProviders.
std::vector<std::string> changedConfigurationProviders(const config::Config& current, const config::Config& candidate) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : candidate.server.oauth) {
    auto it = current.server.oauth.find(name);
    if (it == current.server.oauth.end() || !settingsSameOAuth(entry, it->second)) out.push_back(name);
  }
  return out;  // the map keeps ascending order
}

// Returns the way a login has to prove the new access settings, and the provider if one is fixed;
// an empty first part means no proof is needed. The order of the checks matters, as the first
// match wins.
std::pair<std::string, std::string> configurationAccessVerification(const config::Config& previous,
                                                                    const config::Config& candidate) {
  // With neither user handling nor a token there is no login that could be verified.
  if (!candidate.app.user_handling && candidate.app.access_token.empty()) return {};
  const auto changed = changedConfigurationProviders(previous, candidate);
  if (changed.size() == 1) return {"oauth", changed.front()};
  if (candidate.app.user_handling) {
    // Covers OAuth-only being switched on, and a provider being removed while it stays on. Neither
    // points to one changed provider, so the name is left empty.
    if (candidate.server.oauth_only &&
        !(previous.app.user_handling && previous.server.oauth_only && settingsSameProviders(previous, candidate))) {
      return {"oauth", ""};
    }
    // Once OAuth is no longer the sole way in, the password login is what has to work.
    if (previous.server.oauth_only && !candidate.server.oauth_only) return {"password", ""};
  }
  // What remains are changes to the token, to user handling, to public access or to the set of
  // providers, such as a removal without OAuth-only.
  if (previous.app.access_token != candidate.app.access_token ||
      previous.app.user_handling != candidate.app.user_handling || previous.app.public_ != candidate.app.public_ ||
      !settingsSameProviders(previous, candidate)) {
    return {"credentials", ""};
  }
  return {};
}

// Adds the server's own checks to those of config::PrepareDraftForRevision. The check refers to
// cfg, and its errors come back in the draft beside the others. Both validation and saving go
// through here, so a draft meets the same rules each time.
config::Draft prepareConfigurationDraft(const config::Config& cfg, const std::vector<config::SettingEdit>& edits,
                                        std::string_view revision) {
  const bool directoriesEdited =
      std::any_of(edits.begin(), edits.end(), [](const auto& e) { return e.path == "indexer.directories"; });
  config::DraftCheck serverCheck = [&cfg, directoriesEdited](const config::Config& candidate) {
    std::vector<config::FieldError> errors =
        extractor::ValidateConfiguration(extractor::SettingsFrom(candidate.extractors));
    const auto changed = changedConfigurationProviders(cfg, candidate);
    // configurationAccessVerification can name a single provider, so two changed at once could not
    // both be proven by one login.
    if (changed.size() > 1) {
      errors.push_back(
          {"server.oauth", "invalid_settings", "Change one OAuth provider at a time so its login can be verified."});
    }
    const bool oauthOnlyOn = candidate.server.oauth_only && !cfg.server.oauth_only;
    // Two cases: without user handling a provider may not be added or altered, nor OAuth-only
    // switched on; with it, OAuth-only needs at least one provider. Removing a provider without
    // user handling passes, since removals are not in changed.
    if ((!candidate.app.user_handling && (!changed.empty() || oauthOnlyOn)) ||
        (candidate.app.user_handling && candidate.server.oauth_only && candidate.server.oauth.empty())) {
      errors.push_back(
          {"server.oauth", "invalid_settings", "OAuth verification requires user handling and a configured provider."});
    }
    for (const auto& name : changed) {
      // at() cannot throw here, because the changed names come from the candidate's own map.
      if (name == "oidc" && !candidate.server.oauth.at(name).admin_groups.empty()) {
        errors.push_back({"server.oauth.oidc", "read_only",
                          "OIDC providers that synchronize administrator roles remain file managed."});
      }
    }
    // Directories are checked just when the edit can affect them. An unrelated edit therefore
    // needs no user lookup and is not refused over a directory problem that was there before.
    if (directoriesEdited || candidate.app.user_handling != cfg.app.user_handling) {
      for (auto& e : settingsDirectoryErrors(candidate)) errors.push_back(std::move(e));
    }
    return errors;
  };
  return config::PrepareDraftForRevision(cfg, revision, edits, {serverCheck});
}

// A first test by path alone: it tells whether an edit names a field that may need confirmation.
// Whether the new value has consequences is found later by configurationConfirmation.
bool configurationNeedsReview(const std::vector<config::SettingEdit>& edits) {
  const auto& catalog = config::SharedFieldCatalog();
  for (const auto& edit : edits) {
    for (const auto& entry : catalog) {
      if (entry.path == edit.path && entry.requires_confirmation) return true;
    }
  }
  return false;
}

// Gathers what the edited fields have to say about the move from current to candidate. An empty
// mode means nothing needs confirming, and the callers test for that.
ConfigurationConfirmation configurationConfirmation(const config::Config& current, const config::Config& candidate,
                                                    const std::vector<config::SettingEdit>& edits) {
  ConfigurationConfirmation out;
  for (const auto& entry : configurationCatalog(current)) {
    if (!entry.confirmation || !entry.confirmation->describe) continue;
    const bool named =
        std::any_of(edits.begin(), edits.end(), [&](const config::SettingEdit& e) { return e.path == entry.path; });
    if (!named) continue;
    std::string text = entry.confirmation->describe(current, candidate);
    // An empty description means the edit has no consequence, for example when it sets the value
    // the field already has.
    if (text.empty()) continue;
    // The mode "access" takes precedence whatever the catalog order: it replaces an earlier mode,
    // and a later one does not replace it. Otherwise the first mode found stays.
    if (out.mode.empty() || entry.confirmation->mode == "access") out.mode = entry.confirmation->mode;
    out.consequences.push_back(std::move(text));
  }
  return out;
}

std::string describeConfigurationReview(const config::Config& current, const config::Config& candidate,
                                        const std::vector<config::SettingEdit>& edits,
                                        const ConfigurationConfirmation& confirmation,
                                        const std::string& acknowledgment) {
  const auto catalog = configurationCatalog(current);
  // Both sides are read with the same empty revision, so the revision cannot make two states
  // differ.
  const auto before = configurationStates(current, "");
  const auto after = configurationStates(candidate, "");
  std::string changes = "[";
  bool first = true;
  for (const auto& state : after) {
    const auto old = std::find_if(before.begin(), before.end(), [&](const auto& s) { return s.path == state.path; });
    const bool named =
        std::any_of(edits.begin(), edits.end(), [&](const config::SettingEdit& e) { return e.path == state.path; });
    // Stands in for a field that did not exist before, so that was can be a reference in both
    // cases.
    const config::FieldState empty{};
    const config::FieldState& was = old == before.end() ? empty : *old;
    // Fields named by an edit are listed even if they look the same, as two hidden secrets do.
    // Fields no edit names are listed if they are new or their state changed.
    if (!named && old != before.end() && config::ToJSON(was) == config::ToJSON(state)) continue;
    const auto entry =
        std::find_if(catalog.begin(), catalog.end(), [&](const auto& f) { return f.path == state.path; });
    const config::FieldMetadata* meta = entry == catalog.end() ? nullptr : &*entry;
    const std::string beforeText = old == before.end() ? std::string("No stored value") : settingsShowState(was, meta);
    if (!first) changes += ',';
    first = false;
    changes += "{\"path\":" + settingsQuote(state.path) + ",\"before\":" + settingsQuote(beforeText) +
               ",\"after\":" + settingsQuote(settingsShowState(state, meta)) + "}";
  }
  changes += ']';
  std::string consequences = "[";
  for (std::size_t i = 0; i < confirmation.consequences.size(); ++i) {
    if (i > 0) consequences += ',';
    consequences += settingsQuote(confirmation.consequences[i]);
  }
  consequences += ']';
  std::string out = "{\"mode\":" + settingsQuote(confirmation.mode) +
                    ",\"acknowledgment\":" + settingsQuote(acknowledgment) + ",\"changes\":" + changes +
                    ",\"consequences\":" + consequences;
  // Built from the candidate, so the link already follows a base URL that the draft changes.
  if (confirmation.mode == "access") out += ",\"destination_url\":" + settingsQuote(candidate.BaseURL("/settings"));
  return out + "}";
}

// Identifies a draft by its edits and by the managed selections they lead to. The order of the
// edits counts: the same edits in another order give another digest and need a new review.
Result<std::array<std::uint8_t, 32>> configurationReviewDigest(const config::Config& candidate,
                                                               const std::vector<config::SettingEdit>& edits) {
  if (!candidate.composition) return Fail("configuration was not loaded");
  std::string text = "[";
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (i > 0) text += ',';
    text += "{\"path\":" + settingsQuote(edits[i].path) + ",\"action\":" + settingsQuote(edits[i].action);
    // The value is JSON already and goes in without quoting. An empty text means no value was
    // sent; a JSON null would be the text null.
    if (!edits[i].value.empty()) text += ",\"value\":" + edits[i].value;
    text += '}';
  }
  text += ']';
  // JSON escapes control characters, so a zero byte cannot occur in the first part and marks
  // clearly where the second begins.
  text.push_back('\0');
  text += config::EncodeManagedSelections(candidate.composition->managed);
  return settingsSHA256(text);
}

// Gives the candidate in the form it has after a round trip through the managed file's encoding,
// with a digest of that same text. save hands this form to apply, so the new generation describes
// the encoded content.
Result<config::Config> committedConfiguration(const config::Config& candidate) {
  if (!candidate.composition) return Fail("configuration was not loaded");
  const std::string text = config::EncodeManagedSelections(candidate.composition->managed);
  const std::string target = (std::filesystem::path(candidate.app.directory) / config::kManagedFileName).string();
  VESKO_ASSIGN_OR_RETURN(config::ManagedSelections decoded, config::decodeManagedSelections(text, target));
  // The candidate shares its composition through a pointer, so a copy is changed and the candidate
  // stays as it was.
  auto composition = std::make_shared<config::LoadComposition>(*candidate.composition);
  composition->managed = std::move(decoded);
  composition->managed_digest = settingsSHA256(text);
  config::Config out = candidate;
  out.rules = webserver::cloneRules(candidate.rules);
  out.composition = std::move(composition);
  return out;
}

// --- the endpoints ---

namespace {

struct SettingsDraft {
  std::string revision;
  // Each value is raw JSON text, empty if the edit had none.
  std::vector<config::SettingEdit> edits;
  // Empty if the member was absent or null.
  std::string acknowledgment;
};

const std::vector<config::Override>& settingsOverrides(const webserver::WebContext& ctx) {
  // Static, so that a reference can be returned when there is no reloader.
  static const std::vector<config::Override> kNone;
  return ctx.reloader ? ctx.reloader->overrides() : kNone;
}

// Reads and checks a draft; answers and returns none on the first failure.
std::optional<SettingsDraft> readSettingsDraft(webserver::WebContext& ctx, bool acknowledgmentWanted) {
  // Syntax errors are answered with 400 before the revision and the sources are compared, which
  // give 409. After none is returned the reply has been written, and the caller must just return.
  std::string body;
  {
    char buf[16 * 1024];
    for (;;) {
      auto n = ctx.Request->body->Read(buf, sizeof(buf));
      if (!n) {
        // If this is true, no further reply is written here.
        if (!webserver::requestBodyTooLarge(ctx, n.error())) {
          settingsWrite(ctx, 400, settingsErrorJSON("invalid_request", kSettingsDraftMessage));
        }
        return std::nullopt;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  // A validation request does not list the acknowledgment, so sending one there is refused as an
  // unknown field.
  auto members = acknowledgmentWanted ? decodeSettingsObject(body, {"revision", "edits", "acknowledgment"})
                                      : decodeSettingsObject(body, {"revision", "edits"});
  SettingsDraft draft;
  bool ok = members.has_value();
  if (ok) {
    // A missing revision is left empty here and refused further down together with missing edits.
    if (auto it = members->find("revision"); it != members->end()) {
      auto rev = decodeSettingsString(it->second);
      ok = rev.has_value();
      if (ok) draft.revision = *rev;
    }
  }
  if (!ok) {
    settingsWrite(ctx, 400, settingsErrorJSON("invalid_request", kSettingsDraftMessage));
    return std::nullopt;
  }
  if (auto it = members->find("acknowledgment"); it != members->end() && it->second != "null") {
    auto ack = decodeSettingsString(it->second);
    // Counts bytes: 128 pass, 129 are refused.
    if (!ack || ack->size() > kSettingsMaxOpaque) {
      settingsWrite(
          ctx, 400,
          settingsErrorJSON("invalid_request", "The acknowledgment must be a short opaque string from a review."));
      return std::nullopt;
    }
    draft.acknowledgment = *ack;
  }
  auto edits = members->find("edits");
  // An empty edits array is accepted; a missing or null one is not.
  if (draft.revision.empty() || edits == members->end() || edits->second == "null") {
    settingsWrite(ctx, 400, settingsErrorJSON("invalid_request", kSettingsDraftMessage));
    return std::nullopt;
  }
  auto list = decodeSettingsArray(edits->second);
  if (!list) {
    settingsWrite(ctx, 400, settingsErrorJSON("invalid_request", kSettingsDraftMessage));
    return std::nullopt;
  }
  for (const std::string& text : *list) {
    auto edit = decodeSettingsObject(text, {"path", "action", "value"});
    config::SettingEdit e;
    bool good = edit.has_value();
    if (good) {
      auto path = edit->find("path");
      auto action = edit->find("action");
      Result<std::string> p =
          path == edit->end() ? Result<std::string>(Fail("missing")) : decodeSettingsString(path->second);
      Result<std::string> a =
          action == edit->end() ? Result<std::string>(Fail("missing")) : decodeSettingsString(action->second);
      good = p && a && !p->empty() && !a->empty();
      if (good) {
        e.path = *p;
        e.action = *a;
        // Kept as JSON, so a value of null arrives as the text null and remains distinct from no
        // value at all.
        if (auto v = edit->find("value"); v != edit->end()) e.value = v->second;
      }
    }
    if (!good) {
      settingsWrite(
          ctx, 400,
          settingsErrorJSON("invalid_request", "Each edit requires a path, an action, and an optional value."));
      return std::nullopt;
    }
    draft.edits.push_back(std::move(e));
  }
  const std::string current = ctx.reloader ? ctx.reloader->revision() : std::string();
  // Without a reloader the current revision is empty, and as an empty draft revision was refused
  // above, such a request ends here.
  if (draft.revision != current) {
    settingsWrite(ctx, 409,
                  settingsErrorJSON("stale_revision", "Read the current settings before validating the draft."));
    return std::nullopt;
  }
  // A generation on trial runs a configuration whose file is still staged;
  // its drafts are refused by the save ("confirmation_pending") instead.
  const auto record = RuntimeRequestOf(*ctx.Request);
  // record is null for a request that no runtime handles; it then counts as not on trial.
  const bool onTrial = record && !record->runtime->pendingAccessOf(*record->generation).empty();
  if (!onTrial && !ctx.Config->SourcesUnchanged(settingsOverrides(ctx))) {
    settingsWrite(ctx, 409,
                  settingsErrorJSON("sources_changed",
                                    "Configuration sources changed or cannot be read. Reload the server "
                                    "configuration and read settings again."));
    return std::nullopt;
  }
  return draft;
}

std::string settingsValuesAnswer(const std::string& revision, const config::Config& candidate) {
  return "{\"revision\":" + settingsQuote(revision) +
         ",\"values\":" + settingsJoinJSON(configurationStates(candidate, "")) + ",\"requires_confirmation\":false}";
}

bool settingsEmptyActor(const webserver::ConfigurationActor& actor) { return actor == webserver::ConfigurationActor{}; }

}  // namespace

void serveSettings(webserver::WebContext& ctx) {
  std::string pendingAccess;
  if (auto record = RuntimeRequestOf(*ctx.Request)) {
    pendingAccess = record->runtime->pendingAccessOf(*record->generation);
  }
  const config::Config& cfg = *ctx.Config;
  std::string pending = "null";
  // Three outcomes: an error if the sources cannot be loaded, no value if there is nothing
  // pending, or the configuration that a reload would bring.
  auto fresh = cfg.PendingConfiguration(settingsOverrides(ctx));
  if (!fresh) {
    // Missing files and missing permission are told apart from content that does not load.
    const bool fileError = fresh.error().Is(ErrNotExist) || fresh.error().Is(ErrPermission);
    pending = fileError ? R"({"status":"unreadable"})" : R"({"status":"invalid"})";
  } else if (fresh->has_value()) {
    // The loaded configuration may still have extractor settings that the extractors refuse, which
    // is reported as invalid as well.
    if (!extractor::ValidateConfiguration(extractor::SettingsFrom((*fresh)->extractors)).empty()) {
      pending = R"({"status":"invalid"})";
    } else {
      pending = "{\"status\":\"changed\",\"values\":" + settingsJoinJSON(configurationStates(**fresh, "")) + "}";
    }
  }
  // During a trial the running configuration differs from the files by design. While the files
  // themselves are untouched, that difference is not shown as a pending change.
  if (!pendingAccess.empty() && cfg.SourcesUnchanged(settingsOverrides(ctx))) pending = "null";
  const std::string revision = ctx.reloader ? ctx.reloader->revision() : std::string();
  std::string out = "{\"revision\":" + settingsQuote(revision) +
                    ",\"fields\":" + settingsJoinJSON(configurationCatalog(cfg)) +
                    ",\"values\":" + settingsJoinJSON(configurationStates(cfg, revision)) + ",\"pending\":" + pending +
                    ",\"pending_access\":" + (pendingAccess.empty() ? std::string("null") : pendingAccess) + "}";
  settingsWrite(ctx, 200, out);
}

void serveValidateSettings(webserver::WebContext& ctx) {
  auto draft = readSettingsDraft(ctx, false);
  if (!draft) return;
  auto record = RuntimeRequestOf(*ctx.Request);
  // Drafts that name no field needing confirmation are answered right here, without the runtime's
  // lock. Without a record there is no runtime to keep a review, so this branch takes those
  // requests too.
  if (!configurationNeedsReview(draft->edits) || !record) {
    config::Draft prepared = prepareConfigurationDraft(*ctx.Config, draft->edits, draft->revision);
    if (!prepared.errors.empty()) {
      settingsWrite(ctx, 422, settingsFieldErrorsJSON("invalid_settings", prepared.errors));
      return;
    }
    // An edit may name a sensitive field without consequences, and that passes. Real consequences
    // need a stored review, hence the 503.
    if (record == nullptr && !configurationConfirmation(*ctx.Config, *prepared.candidate, draft->edits).mode.empty()) {
      settingsWrite(ctx, 503, settingsErrorJSON("unavailable", "Configuration reviews require a running server."));
      return;
    }
    settingsWrite(ctx, 200, settingsValuesAnswer(draft->revision, *prepared.candidate));
    return;
  }
  webserver::ConfigurationActor actor = ctx.settingsActor;
  if (settingsEmptyActor(actor)) {
    // Without any identity the review belongs to the browser session.
    auto s = webserver::requestSession(ctx);
    Status saved = s ? Status() : Status(Fail(s.error()));
    // A new session has to be saved first, so that the later save request can present it and be
    // matched to this review.
    if (s && (*s)->isNew) saved = webserver::saveSession(ctx, **s);
    // saved holds the error if s failed, so the test for it has to come first; s is dereferenced
    // only after that.
    if (!saved || (*s)->id.empty()) {
      settingsWrite(ctx, 503, settingsErrorJSON("unavailable", "Cannot establish the review session."));
      return;
    }
    actor = webserver::ConfigurationActor{};
    // The actor carries the hash of the session id, not the id itself. serveApplySettings derives
    // it in the same way, and the two have to agree for the grant to be found.
    actor.session = session::sessionTokenHash((*s)->id);
  }
  // Released before the runtime takes its reload lock; nothing below reads ctx.Config.
  if (ctx.releaseConfig) ctx.releaseConfig();
  record->actor = actor;
  ServerRuntime::JSONAnswer answer = record->runtime->review(*record, draft->edits, draft->revision);
  settingsWrite(ctx, answer.status, answer.body);
}

void serveApplySettings(webserver::WebContext& ctx) {
  auto draft = readSettingsDraft(ctx, true);
  if (!draft) return;
  auto record = RuntimeRequestOf(*ctx.Request);
  if (!record) {
    settingsWrite(ctx, 503, settingsErrorJSON("unavailable", "Server runtime is unavailable."));
    return;
  }
  webserver::ConfigurationActor actor = ctx.settingsActor;
  // The session is consulted just to find a review. A new one cannot own any, so none is created
  // or saved here, and without a usable session the actor stays empty and save decides.
  if (settingsEmptyActor(actor) && !draft->acknowledgment.empty()) {
    auto s = webserver::requestSession(ctx);
    if (s && !(*s)->isNew && !(*s)->id.empty()) actor.session = session::sessionTokenHash((*s)->id);
  }
  if (ctx.releaseConfig) ctx.releaseConfig();
  record->actor = actor;
  ServerRuntime::JSONAnswer answer =
      record->runtime->save(*record, draft->edits, draft->revision, draft->acknowledgment);
  settingsWrite(ctx, answer.status, answer.body);
}

// --- the runtime's side ---

ServerRuntime::JSONAnswer ServerRuntime::review(RuntimeRequest& req, const std::vector<config::SettingEdit>& edits,
                                                const std::string& revision) {
  req.finish();
  // Held to the end, so the checks, the list of reviews and the new grant all refer to one
  // generation. save takes the same lock.
  std::lock_guard reload(reloadMu_);
  // The revision was compared before the lock was taken, and a reload may have come in between;
  // the same holds for the sources below.
  if (!isCurrent(req))
    return {409, settingsErrorJSON("stale_revision", "Server configuration changed; read settings again.")};
  const config::Config& cfg = req.generation->cfg();
  if (!authorized(req.actor, cfg)) {
    return {403, settingsErrorJSON("admin_required", "Administrative authority is no longer available.")};
  }
  if (!cfg.SourcesUnchanged(overrides_)) {
    return {409,
            settingsErrorJSON("sources_changed", "Configuration sources changed; reload and read settings again.")};
  }
  // An actor has at most one review. The old one goes before the draft is checked, so even a draft
  // that fails makes the earlier acknowledgment worthless.
  std::erase_if(reviews_, [&](const auto& entry) { return entry.first == req.actor; });
  config::Draft prepared = prepareConfigurationDraft(cfg, edits, revision);
  if (!prepared.errors.empty()) return {422, settingsFieldErrorsJSON("invalid_settings", prepared.errors)};
  const config::Config& candidate = *prepared.candidate;
  ConfigurationConfirmation confirmation = configurationConfirmation(cfg, candidate, edits);
  // The edits name a sensitive field but have no consequence, so no grant is made.
  if (confirmation.mode.empty()) return {200, settingsValuesAnswer(revision, candidate)};
  if (confirmation.mode == "access") {
    if (Status st = checkConfigurationReviewAdministrator(candidate); !st) {
      return {422, settingsErrorJSON("admin_required", st.error().text())};
    }
  }
  auto digest = configurationReviewDigest(candidate, edits);
  if (!digest) return {500, settingsErrorJSON("invalid_review", "Cannot prepare the configuration review.")};
  // Grants of earlier generations could not be redeemed any more. Dropping them before the count
  // keeps them from using up the limit and lets go of their generations.
  std::erase_if(reviews_, [&](const auto& entry) { return entry.second->generation != req.generation; });
  // With 128 reviews held, the next one is refused until some are removed.
  if (reviews_.size() >= kSettingsMaxReviews) {
    return {429, settingsErrorJSON("review_limit",
                                   "Too many outstanding configuration reviews. Reload configuration "
                                   "before creating another review.")};
  }
  auto grant = std::make_shared<ReviewGrant>();
  grant->token = settingsRandomText();
  grant->revision = revision;
  grant->digest = *digest;
  grant->generation = req.generation;
  reviews_.emplace_back(req.actor, grant);
  const std::string reviewJSON = describeConfigurationReview(cfg, candidate, edits, confirmation, grant->token);
  return {200, "{\"revision\":" + settingsQuote(revision) +
                   ",\"values\":" + settingsJoinJSON(configurationStates(candidate, "")) + ",\"review\":" + reviewJSON +
                   ",\"requires_confirmation\":true}"};
}

ServerRuntime::JSONAnswer ServerRuntime::save(RuntimeRequest& req, const std::vector<config::SettingEdit>& edits,
                                              const std::string& revision, const std::string& acknowledgment) {
  req.finish();
  std::lock_guard reload(reloadMu_);
  // Checked first: while an access change is on trial no other draft is saved, whatever its
  // revision.
  if (pending_) {
    return {409, settingsErrorJSON("confirmation_pending",
                                   "Confirm or cancel the pending configuration before saving another draft.")};
  }
  if (!isCurrent(req))
    return {409, settingsErrorJSON("stale_revision", "Server configuration changed; read settings again.")};
  // A copy, so the comparisons below do not depend on the generation, which this call may replace.
  const config::Config cfg = req.generation->cfg();
  if (!authorized(req.actor, cfg)) {
    return {403, settingsErrorJSON("admin_required", "Administrative authority is no longer available.")};
  }
  if (!cfg.SourcesUnchanged(overrides_)) {
    return {409,
            settingsErrorJSON("sources_changed", "Configuration sources changed; reload and read settings again.")};
  }
  std::shared_ptr<ReviewGrant> grant;
  // The order of the conditions matters: the end is ruled out before the entry is read, and the
  // lengths are compared first because CRYPTO_memcmp reads that many bytes from both. It takes the
  // same time wherever the texts differ. A wrong token leaves the review in place.
  if (auto it = std::find_if(reviews_.begin(), reviews_.end(), [&](const auto& e) { return e.first == req.actor; });
      it != reviews_.end() && !acknowledgment.empty() && it->second->token.size() == acknowledgment.size() &&
      CRYPTO_memcmp(it->second->token.data(), acknowledgment.data(), acknowledgment.size()) == 0) {
    grant = it->second;
    reviews_.erase(it);  // single use, whatever happens next
  }
  // The draft is built again from the edits sent now; the review kept a digest of it, not the
  // candidate.
  config::Draft prepared = prepareConfigurationDraft(cfg, edits, revision);
  if (!prepared.errors.empty()) return {422, settingsFieldErrorsJSON("invalid_settings", prepared.errors)};
  auto candidate = std::make_unique<config::Config>(std::move(*prepared.candidate));
  ConfigurationConfirmation confirmation = configurationConfirmation(cfg, *candidate, edits);
  // An acknowledgment that is sent although nothing needs confirming enters this block too and is
  // refused below, so a caller cannot attach one at random.
  if (!confirmation.mode.empty() || !acknowledgment.empty()) {
    if (acknowledgment.empty()) {
      return {428, settingsErrorJSON("acknowledgment_required",
                                     "Review and explicitly confirm the sensitive changes before applying them.")};
    }
    auto digest = configurationReviewDigest(*candidate, edits);
    // Revision, generation and digest all have to match the review. If, say, one edit differs from
    // what was shown, the digest differs and the answer is 409; the grant is already used up, so a
    // new review is needed.
    if (confirmation.mode.empty() || !grant || !digest || grant->revision != revision ||
        grant->generation != req.generation || grant->digest != *digest) {
      return {409, settingsErrorJSON("invalid_acknowledgment",
                                     "This acknowledgment does not match a current review. Review the draft again.")};
    }
    if (confirmation.mode == "access") {
      // Asked again, because the administrators may have changed since the review.
      if (Status st = checkConfigurationReviewAdministrator(*candidate); !st) {
        return {422, settingsErrorJSON("admin_required", st.error().text())};
      }
      PendingAccessStatus status;
      // Runs under the reload lock held here. The answer is 202, since the change is on trial and
      // not yet final; the staging code below is not reached.
      ApplyResult activated = activatePendingLocked(req, std::move(candidate), status);
      if (!activated.ok()) {
        const RuntimeApplyError& e = *activated.error;
        return {activated.status, settingsErrorJSON(e.code.empty() ? "activation_failed" : e.code, e.message)};
      }
      return {202, ToJSON(status)};
    }
  }
  // If the edits leave the managed selections as they are, nothing is staged and the generation
  // stays.
  if (config::ManagedSelectionsEqual(*candidate, cfg)) return {200, R"({"saved":true})"};
  auto staged = config::StageManaged(*candidate);
  if (!staged) {
    // The sources may still change after the check above. Staging can report that, and it is
    // answered as the same conflict, not as a server error.
    if (staged.error().Is(config::ErrSourcesChanged)) {
      return {409, settingsErrorJSON("sources_changed", staged.error().text())};
    }
    logging::Error().Err(staged.error()).Msg("Cannot stage managed configuration");
    return {500, settingsErrorJSON("persistence_failed",
                                   "Cannot stage managed configuration; active configuration retained.")};
  }
  std::unique_ptr<config::ManagedWrite> write = *std::move(staged);
  if (stagedWriteHook_) stagedWriteHook_(*write);
  // From here on results go into answer and do not return early, so that the Close at the end runs
  // on each of these paths.
  JSONAnswer answer{200, R"({"saved":true})"};
  if (auto view = committedConfiguration(*candidate); !view) {
    logging::Error().Err(view.error()).Msg("Cannot stage managed configuration");
    answer = {500, settingsErrorJSON("persistence_failed",
                                     "Cannot stage managed configuration; active configuration retained.")};
  } else {
    ApplyOptions options;
    // A plain pointer: write keeps ownership and lives until after apply has returned.
    options.write = write.get();
    ApplyResult applied = apply(ctx_, req, *std::move(view), options);
    if (!applied.ok()) {
      const RuntimeApplyError& e = *applied.error;
      // Errors tied to fields go back as a list, others as a single message with a fallback code
      // if none was set.
      if (!e.fields.empty()) {
        answer = {applied.status, settingsFieldErrorsJSON(e.code, e.fields)};
      } else {
        answer = {applied.status, settingsErrorJSON(e.code.empty() ? "apply_failed" : e.code, e.message)};
      }
    }
  }
  // A failure here leaves staging files behind but does not change the outcome, so it is logged
  // and the answer stands.
  if (Status st = write->Close(); !st) logging::Warn().Err(st.error()).Msg("Cannot remove configuration staging files");
  return answer;
}

}  // namespace vesko::server::runtime
