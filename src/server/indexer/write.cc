// The write road: from a submitted document to its stored entry.
#include <boost/url/parse.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/path.h"
#include "base/quote.h"
#include "files/files.h"
#include "korvi/alias/alias.h"
#include "korvi/analysis/limits.h"
#include "korvi/batch.h"
#include "korvi/errors.h"
#include "korvi/index.h"
#include "korvi/request/search_request.h"
#include "korvi/request/search_result.h"
#include "korvi/search/query/field_queries.h"
#include "korvi/search/query/term_query.h"
#include "languages/languages.h"
#include "logging/log.h"
#include "server/document/language.h"
#include "server/indexer/indexer.h"
#include "server/indexer/mapping.h"
#include "server/model/user.h"

namespace vesko::server::indexer {

namespace fs = std::filesystem;
namespace kq = korvi::search::query;
using document::Document;

namespace {

constexpr std::string_view kIgnoreSkipRules = "ignore_skip_rules";

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::optional<Error> contextError(const CancelToken& ctx) {
  if (!ctx.Done()) return std::nullopt;
  return ctx.Err();
}

Error fileNotAllowed(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", ErrFileURLNotAllowed.text(), detail), ErrFileURLNotAllowed);
}

// The owner lookup of the directory helpers: the relational store's user
// of that name.
Result<std::uint64_t> lookupUser(std::string_view username) {
  VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(username));
  return user.common.id;
}

// A loaded stored field as text, or empty.
const std::string* textField(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end() || !it->second.IsString()) return nullptr;
  return &it->second.AsString();
}

std::optional<double> numberField(const korvi::search::DocumentMatch& hit, std::string_view name) {
  auto it = hit.Fields.find(name);
  if (it == hit.Fields.end()) return std::nullopt;
  if (it->second.IsDouble()) return it->second.AsDouble();
  if (it->second.IsInt()) return static_cast<double>(it->second.AsInt());
  return std::nullopt;
}

// Whether the part of `text` the index analyses has more distinct words
// than the index keeps terms of one value: the words beyond them are not
// searchable. Words are runs of letters and digits (any byte outside ASCII
// counts as one), without regard to ASCII letter case; the analyzers fold,
// stem and drop stop words besides, so this may count a few more. A text
// too short to hold that many words is not read.
bool beyondDistinctWordLimit(std::string_view text) {
  constexpr std::size_t kLimit = korvi::analysis::kMaxIndexedDistinctTerms;
  // Each word takes a character and its separator at least.
  if (text.size() <= 2 * kLimit) return false;
  text = korvi::analysis::IndexedPrefix(text);
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(kLimit + 1);
  constexpr std::uint64_t kBasis = 1469598103934665603ULL;  // FNV-1a
  std::uint64_t h = kBasis;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) seen.insert(h);
    in_word = false;
    h = kBasis;
    return seen.size() > kLimit;
  };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    const bool word = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!word) {
      if (end_word()) return true;
      continue;
    }
    if (u >= 'A' && u <= 'Z') u = static_cast<unsigned char>(u - 'A' + 'a');
    h = (h ^ u) * 1099511628211ULL;
    in_word = true;
  }
  return end_word();
}

void appendDistinct(std::vector<std::string>& list, const std::string& value) {
  if (value.empty()) return;
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::mutex& Indexer::keyStripe(std::string_view key) {
  return keyStripes_[std::hash<std::string_view>{}(key) % keyStripes_.size()];
}

// ---------------------------------------------------------------------------
// Entry points

Status Indexer::AddContext(const CancelToken& ctx, Document& doc, const std::vector<AddOption>& options) {
  VESKO_RETURN_IF_ERROR(validateFileDocument(doc));
  return AddDocumentContext(ctx, doc, options);
}

Status Indexer::AddDocumentContext(const CancelToken& ctx, Document& doc, const std::vector<AddOption>& options) {
  const AddOptions opts = CollectAddOptions(options);
  return addDocument(
      ctx, doc, true, opts.rules,
      [this](std::string_view type, std::chrono::steady_clock::time_point start) { recordIndexingMetric(type, start); },
      [this](Document& d, documentWritePlan& plan) { return applyDocumentWrite(d, plan); });
}

Status Indexer::Save(Document& doc) { return save(doc); }

Status Indexer::save(Document& doc) {
  auto gate = liveWriteGate();
  std::unique_lock key_lock(keyStripe(doc.ID()));
  VESKO_ASSIGN_OR_RETURN(storedDocumentState state, getStoredDocumentState(doc.ID()));
  VESKO_ASSIGN_OR_RETURN(documentWritePlan plan, prepareStorageWrite(doc, state));
  plan.needsEmbedding = false;
  return applyDocumentWrite(doc, plan);
}

// ---------------------------------------------------------------------------
// Checking and processing

Status Indexer::validateFileDocument(const Document& doc) {
  auto parsed = boost::urls::parse_uri_reference(doc.URL);
  if (!parsed) return Fail(fmt::format("parse {}: {}", Quote(doc.URL), parsed.error().message()));
  const std::string_view scheme = parsed->has_scheme() ? std::string_view(parsed->scheme()) : std::string_view();
  if (!EqualFoldASCII(scheme, "file") || (!doc.HTML.empty() && !doc.Processed)) return Ok();
  if (doc.Text.empty()) return Fail(fileNotAllowed("submitted content is required"));
  const fs::path path = fs::path(FileURLToPath(doc.URL)).lexically_normal();
  if (!path.is_absolute()) return Fail(ErrFileURLNotAllowed);
  const config::Directory* dir = files::FindMatchingDir(directories_, path.string());
  if (dir == nullptr || !files::DirectoryMatchesPath(dir, path.string())) return Fail(ErrFileURLNotAllowed);
  auto owner = files::FindDirUser(directories_, path.string(), userLookup_ ? userLookup_ : lookupUser);
  if (!owner) return Fail(fileNotAllowed(owner.error().text()));
  if (*owner != doc.UserID) return Fail(fileNotAllowed("directory owner mismatch"));
  return Ok();
}

Status Indexer::processDocument(const CancelToken& ctx, Document& doc) {
  VESKO_RETURN_IF_ERROR(normalizeDocumentLanguageOverride(doc));
  // A submitted file URL without content is read only inside the configured
  // directories and up to the size limit.
  std::vector<std::string> allowed;
  allowed.reserve(directories_.size());
  for (const auto& d : directories_) allowed.push_back(ExpandHome(d.path));
  doc.SetLocalReadPolicy(false, std::move(allowed), maxFileSize_);
  VESKO_RETURN_IF_ERROR(
      doc.ProcessWithSensitivePatternContext(ctx, langDetector_.get(), extract_, sensitivePattern_.get()));
  // The page is stored whole, but a search finds it only by its first words
  // beyond the limit: say so, or its owner never learns why.
  if (!doc.SkipIndexing && beyondDistinctWordLimit(doc.Text)) {
    logging::Warn()
        .Str("url", doc.URL)
        .Int("limit", static_cast<std::int64_t>(korvi::analysis::kMaxIndexedDistinctTerms))
        .Msg("page has more distinct words than the index keeps; words beyond the limit are not searchable");
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// The road

Status Indexer::addDocument(const CancelToken& ctx, Document& doc, bool add_count, const config::Rules* rules,
                            const MetricFn& metric, const ApplyFn& apply, const storedStateMap* known) {
  const auto start = std::chrono::steady_clock::now();
  if (auto err = contextError(ctx)) return Fail(*err);
  const bool ignore_rules = doc.IgnoreSkipRules();
  if (!ignore_rules && config::IsSkip(rules, doc.URL)) {
    logging::Debug().Str("url", doc.URL).Msg("skip indexing document excluded by rules");
    return Ok();
  }
  {
    VESKO_ASSIGN_OR_RETURN(std::optional<documentWritePlan> plan, prepareDocumentWrite(ctx, doc, add_count, known));
    if (auto err = contextError(ctx)) return Fail(*err);  // the plan's references go with it
    if (plan) {
      VESKO_RETURN_IF_ERROR(apply(doc, *plan));
      plan.reset();
      if (metric) metric(document::String(doc.Type), start);
    }
  }
  for (Document& extra : doc.ExtraDocuments) {
    if (auto err = contextError(ctx)) return Fail(*err);
    if (auto st = validateFileDocument(extra); !st) {
      logging::Warn().Err(st.error()).Str("url", extra.URL).Msg("failed to index extra document");
      continue;
    }
    if (ignore_rules) extra.SetIgnoreSkipRules(true);
    if (auto st = addDocument(ctx, extra, false, rules, metric, apply, known); !st) {
      if (auto err = contextError(ctx)) return Fail(*err);
      logging::Warn().Err(st.error()).Str("url", extra.URL).Msg("failed to index extra document");
    }
  }
  return Ok();
}

Result<std::optional<documentWritePlan>> Indexer::prepareDocumentWrite(const CancelToken& ctx, Document& doc,
                                                                       bool add_count, const storedStateMap* known) {
  if (auto err = contextError(ctx)) return Fail(*err);
  if (doc.Processed) {
    VESKO_RETURN_IF_ERROR(normalizeDocumentLanguageOverride(doc));
    // A page processed by its sender without a language (a crawl of the
    // command line) gets it from this indexer's detector, as every page
    // processed here does.
    if (doc.Language.empty() && doc.LanguageOverride.empty()) doc.ResolveLanguage(langDetector_.get());
  } else {
    VESKO_RETURN_IF_ERROR(processDocument(ctx, doc));
    if (auto err = contextError(ctx)) return Fail(*err);
  }
  if (doc.SkipIndexing) return std::optional<documentWritePlan>();
  // A local file's recorded state describes bytes this indexer read; one
  // that arrives with a submission (an export from another machine, say)
  // would let a later scan take a file for unchanged that it never read.
  if (!doc.TrustedLocalFile() && doc.Metadata) doc.Metadata->erase(std::string(kFileStateKey));

  // Writes of one key are serialised from here to the end of the apply
  // step, so that no add count or stale-copy removal is lost.
  const std::string key = doc.ID();
  auto gate = liveWriteGate();
  std::unique_lock key_lock(keyStripe(key));
  storedDocumentState state;
  if (auto it = known != nullptr ? known->find(key) : storedStateMap::const_iterator();
      known != nullptr && it != known->end()) {
    state = it->second;
  } else {
    VESKO_ASSIGN_OR_RETURN(state, getStoredDocumentState(key));
  }
  if (!state.languageOverride.empty()) {
    doc.LanguageOverride = state.languageOverride;
    doc.Language = state.languageOverride;
  }
  const std::int64_t now = nowUnix();
  if (state.exists && state.firstAdded != 0) {
    doc.Added = state.firstAdded;
  } else if (doc.Added == 0) {
    doc.Added = now;
  }
  if (doc.Updated == 0) doc.Updated = state.exists ? now : doc.Added;
  if (add_count) {
    doc.AddCount = state.exists ? state.addCount + 1 : 1;
  } else if (doc.AddCount == 0) {
    doc.AddCount = 1;
  }
  if (doc.Label.empty()) doc.Label = state.label;
  VESKO_ASSIGN_OR_RETURN(documentWritePlan plan, prepareStorageWrite(doc, state));
  // A new document, or a changed text or language, needs new vectors.
  plan.needsEmbedding =
      semanticReady() &&
      (!state.exists || std::find(state.texts.begin(), state.texts.end(), doc.Text) == state.texts.end() ||
       std::find(state.languages.begin(), state.languages.end(), doc.Language) == state.languages.end());
  plan.gateLock = std::move(gate);
  plan.keyLock = std::move(key_lock);
  return std::optional<documentWritePlan>(std::move(plan));
}

namespace {

// The stored fields that make up a key's state.
std::vector<std::string> storedStateFields(bool semantic) {
  std::vector<std::string> fields = {"html_key", "favicon_key", "language", "language_override", "add_count",
                                     "label",    "added",       "metadata.ignore_skip_rules"};
  if (semantic) fields.push_back("text");
  return fields;
}

// Folds one stored copy into its key's state; `first_added_seen` belongs to
// the key.
void foldStoredCopy(const korvi::search::DocumentMatch& hit, bool semantic, storedDocumentState& state,
                    bool& first_added_seen) {
  if (!state.exists) {
    state.exists = true;
    state.addCount = 1;
  }
  if (auto it = hit.Fields.find("metadata.ignore_skip_rules"); it != hit.Fields.end()) {
    if ((it->second.IsBool() && it->second.AsBool()) || (it->second.IsString() && it->second.AsString() == "true")) {
      state.ignoreSkipRules = true;
    }
  }
  if (const auto* o = textField(hit, "language_override"); o && !o->empty()) state.languageOverride = *o;
  if (const auto* k = textField(hit, "html_key")) appendDistinct(state.htmlKeys, *k);
  if (const auto* k = textField(hit, "favicon_key")) appendDistinct(state.faviconKeys, *k);
  if (semantic) {
    const auto* t = textField(hit, "text");
    const std::string text = t ? *t : std::string();
    if (std::find(state.texts.begin(), state.texts.end(), text) == state.texts.end()) state.texts.push_back(text);
  }
  const auto* lang = textField(hit, "language");
  state.languages.push_back(lang ? *lang : std::string());
  state.indexNames->insert(!hit.Index.empty() ? hit.Index : indexNameForLanguage(lang ? *lang : ""));
  if (auto n = numberField(hit, "add_count")) {
    state.addCount = std::max<std::uint64_t>(state.addCount, static_cast<std::uint64_t>(std::max(0.0, *n)));
  }
  if (state.label.empty()) {
    if (const auto* l = textField(hit, "label"); l && !l->empty()) state.label = *l;
  }
  if (auto a = numberField(hit, "added")) {
    const auto added = static_cast<std::int64_t>(*a);
    // A copy without a first-added time leaves the time unset.
    if (!first_added_seen || added == 0 || (state.firstAdded != 0 && added < state.firstAdded)) {
      state.firstAdded = added;
    }
    first_added_seen = true;
  }
}

}  // namespace

Result<storedDocumentState> Indexer::getStoredDocumentState(std::string_view key) {
  VESKO_ASSIGN_OR_RETURN(storedStateMap states, getStoredDocumentStates({std::string(key)}));
  return std::move(states.begin()->second);
}

Result<storedStateMap> Indexer::getStoredDocumentStates(const std::vector<std::string>& keys) {
  korvi::SearchRequest req;
  req.Query = kq::NewDocIDQuery(keys);
  req.SortBy({"-_score"});
  req.Explain = false;
  const bool semantic = semanticReady();
  req.Fields = storedStateFields(semantic);
  Result<korvi::SearchResult> result = [&]() -> Result<korvi::SearchResult> {
    std::shared_lock lock(indexesMu_);
    // Every copy of every key: at most one per index each.
    req.Size = static_cast<std::int64_t>((indexers_.size() + 1) * std::max<std::size_t>(keys.size(), 1));
    return idx_->Search(req);
  }();
  // A lookup that fails must not pass for "no copy": the write would reset
  // the stored first-added time, add count, label, override and flag.
  if (!result) return Fail(result.error());

  storedStateMap states;
  std::map<std::string, bool, std::less<>> first_added_seen;
  for (const auto& key : keys) {
    states[key].indexNames.emplace();
    first_added_seen[key] = false;
  }
  for (const auto& hit_ptr : result->Hits) {
    auto it = states.find(hit_ptr->ID);
    if (it == states.end()) continue;
    foldStoredCopy(*hit_ptr, semantic, it->second, first_added_seen[hit_ptr->ID]);
  }
  return states;
}

Result<documentWritePlan> Indexer::prepareStorageWrite(Document& doc, const storedDocumentState& state) {
  VESKO_RETURN_IF_ERROR(normalizeDocumentLanguageOverride(doc));
  if (auto resolved = languages::Resolve(doc.Language); resolved) {
    doc.Language = resolved->Tag;
  } else {
    doc.Language = "unknown";
  }
  if (state.ignoreSkipRules && (!doc.Metadata || !doc.Metadata->contains(std::string(kIgnoreSkipRules)))) {
    doc.SetIgnoreSkipRules(true);
  }
  std::vector<std::string> candidates;
  if (state.indexNames) {
    candidates.assign(state.indexNames->begin(), state.indexNames->end());
  } else {
    for (const auto& [name, index] : indexes()) candidates.push_back(name);
  }
  VESKO_ASSIGN_OR_RETURN(dataWrite data, prepareForStorage(doc));
  documentWritePlan plan(std::move(data));
  plan.oldHTMLKeys = state.htmlKeys;
  plan.oldFaviconKeys = state.faviconKeys;
  plan.newHTMLKey = doc.HTMLKey;
  plan.newFaviconKey = doc.FaviconKey;
  plan.target = getOrCreate(doc.Language);
  if (!plan.target) return Fail(korvi::ErrIndexClosed);
  const std::string target_name = plan.target->Name();
  for (const auto& name : candidates) {
    if (name == target_name) continue;
    if (auto index = indexByName(name)) plan.staleIndexes.push_back(std::move(index));
  }
  return plan;
}

Result<dataWrite> Indexer::prepareForStorage(Document& doc) {
  dataWrite data = data_->begin();
  if (disablePreviews_) {
    doc.HTML.clear();
    doc.HTMLKey.clear();
  } else {
    if (!doc.HTML.empty()) {
      auto key = data.write(kAreaHTML, doc.HTML);
      if (!key) return Fail(Error::Wrap("store HTML", key.error()));
      doc.HTMLKey = *std::move(key);
    }
    if (!doc.HTMLKey.empty()) {
      VESKO_RETURN_IF_ERROR(data.retain(kAreaHTML, doc.HTMLKey));
      doc.HTML.clear();
    }
  }
  if (!doc.Favicon.empty()) {
    auto key = data.write(kAreaFavicon, doc.Favicon);
    if (!key) return Fail(Error::Wrap("store favicon", key.error()));
    doc.FaviconKey = *std::move(key);
  }
  if (!doc.FaviconKey.empty()) {
    VESKO_RETURN_IF_ERROR(data.retain(kAreaFavicon, doc.FaviconKey));
    doc.Favicon.clear();
  }
  return data;
}

Status Indexer::applyDocumentWrite(Document& doc, documentWritePlan& plan) {
  struct Releaser {
    documentWritePlan& plan;
    ~Releaser() { plan.data.release(); }
  } releaser{plan};
  logging::Debug().Str("URL", doc.URL).Msg("item added to index");
  const std::string key = doc.ID();
  noteLiveWrite(key);
  // A write that readers already see but the disk could not take yet is
  // finished like any other (the index makes it durable later); its error
  // still reaches the caller, who must not report the document as refused.
  Status written = plan.target->Index(key, LentDocumentValue(doc).value());
  if (!written && !written.error().Is(korvi::ErrBatchNotDurable)) return written;
  for (const auto& stale : plan.staleIndexes) {
    Status st = stale->Delete(key);
    if (!st && !st.error().Is(korvi::ErrBatchNotDurable)) return st;
  }
  cleanupDataKeys(plan.oldHTMLKeys, plan.newHTMLKey, plan.oldFaviconKeys, plan.newFaviconKey);
  if (plan.needsEmbedding) VESKO_RETURN_IF_ERROR_WRAP(enqueueEmbedding(key), "enqueue embedding");
  return written;
}

void Indexer::cleanupDataKeys(const std::vector<std::string>& old_html_keys, std::string_view new_html_key,
                              const std::vector<std::string>& old_favicon_keys, std::string_view new_favicon_key) {
  if (keepContent_) return;
  const ReferenceCounter count = [this](std::string_view field, std::string_view key) {
    return countKeyRefs(field, key);
  };
  for (const auto& k : old_html_keys) {
    if (!k.empty() && k != new_html_key) data_->deleteIfOrphaned(kFieldHTMLKey, kAreaHTML, k, count);
  }
  for (const auto& k : old_favicon_keys) {
    if (!k.empty() && k != new_favicon_key) data_->deleteIfOrphaned(kFieldFaviconKey, kAreaFavicon, k, count);
  }
}

std::uint64_t Indexer::countKeyRefs(std::string_view field, std::string_view key) {
  korvi::SearchRequest req;
  auto q = kq::NewTermQuery(std::string(key));
  q->SetField(std::string(field));
  req.Query = q;
  req.Size = 0;
  req.SortBy({"-_score"});
  auto result = searchIndexes(req);
  // A failed count keeps the content: it may still be in use.
  return result ? result->Total : 1;
}

Result<std::uint64_t> Indexer::cleanupData(std::string_view area) {
  const std::string_view field = area == kAreaHTML ? kFieldHTMLKey : kFieldFaviconKey;
  return data_->cleanup(field, area, [this](std::string_view f, std::string_view k) { return countKeyRefs(f, k); });
}

}  // namespace vesko::server::indexer
