// The extraction, preview and file chains, and the extractor listings.
#include <map>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "files/extract/extract.h"
#include "logging/log.h"
#include "server/extractor/builtin.h"
#include "server/extractor/internal.h"
#include "server/extractor/registry.h"

namespace vesko::server::extractor {

// Callers tell these apart by identity, not by text, so errors built from them below carry them as
// sentinel or cause.
const Error ErrNoExtractorFound = Error::Sentinel("no extractor found");
const Error ErrExtractorAborted = Error::Sentinel("extractor aborted");
const Error ErrInvalidExtractorResult = Error::Sentinel("invalid extractor result");

namespace {

using internal::LowerASCII;

enum class Pass { kEnrich, kExtract, kPreview };

// Match runs last, so a disabled extractor or one without the needed capability never looks at the
// document.
bool Eligible(const sdk::Extractor& e, Pass pass, const document::Document& doc) {
  if (!e.GetConfig()->enable) return false;
  const sdk::Capabilities caps = e.Capabilities();
  const bool capable = pass == Pass::kEnrich ? caps.Enrich : pass == Pass::kExtract ? caps.Extract : caps.Preview;
  return capable && e.Match(doc);
}

// An extractor that can be cancelled midway is recognised by its type and gets the token. Any
// other runs to its end, and the caller notices the cancellation afterwards.
sdk::ExtractResult CallExtract(const sdk::Extractor& e, const CancelToken& cancel, document::Document& doc) {
  if (const auto* c = dynamic_cast<const sdk::ContextExtractor*>(&e)) return c->ExtractContext(cancel, doc);
  return e.Extract(doc);
}

sdk::PreviewResult CallPreview(const sdk::Extractor& e, const CancelToken& cancel, const document::Document& doc) {
  if (const auto* c = dynamic_cast<const sdk::ContextPreviewer*>(&e)) return c->PreviewContext(cancel, doc);
  return e.Preview(doc);
}

// "extractor <Name>: extractor aborted: <its error>", recognised both as
// ErrExtractorAborted and as the extractor's own error.
Error Aborted(const std::string& name, const std::optional<Error>& err) {
  // An abort without an error still needs a cause, so a standard one takes its place.
  const Error cause = err ? *err : sdk::ErrAbortedWithoutError;
  return Error::WithSentinel("extractor " + name + ": " + ErrExtractorAborted.text() + ": " + cause.text(),
                             ErrExtractorAborted, cause);
}

Error Invalid(const std::string& name) { return Error::Wrap("extractor " + name, ErrInvalidExtractorResult); }

void LogStep(logging::Level level, const document::Document& doc, const std::string& name,
             const std::optional<Error>& err, std::string_view message) {
  logging::Event ev = logging::Log().At(level);
  // Leaves before the fields are filled in when the level is switched off.
  if (!ev.enabled()) return;
  ev.Str("URL", doc.URL).Str("Extractor", name);
  if (err) ev.Err(*err);
  ev.Msg(message);
}

// The failures of the chain's steps that handed the document on. A failure
// that a later step made good is no news to the user: it is logged at debug
// level once the chain has produced the document, and as a warning only
// when no step did.
class StepFailures {
 public:
  void Add(std::string name, Error err) { failures_.emplace_back(std::move(name), std::move(err)); }
  // The list is emptied once logged, so a failure is reported at one level and not again.
  void Log(logging::Level level, const document::Document& doc, std::string_view message) {
    for (const auto& [name, err] : failures_) LogStep(level, doc, name, err, message);
    failures_.clear();
  }

 private:
  std::vector<std::pair<std::string, Error>> failures_;
};

// Runs one pass of the extraction chain. Done ends the pass with success
// unless it is the enrich pass.
std::optional<Status> RunPass(const std::vector<ExtractorPtr>& list, Pass pass, const CancelToken& cancel,
                              document::Document& doc) {
  // In the enrich pass done and continue both move on to the next extractor, so several can add to
  // one document. That pass returns a failure or nullopt, never success; nullopt means that the
  // list ran out and the caller decides what follows.
  const bool enrich = pass == Pass::kEnrich;
  StepFailures failed;
  // Used on the ways out where no step produced the document. In the enrich pass it logs nothing,
  // because failures there are logged at once and not collected.
  const auto unresolved = [&] { failed.Log(logging::Level::kWarn, doc, "Failed to extract content"); };
  for (const ExtractorPtr& e : list) {
    if (!Eligible(*e, pass, doc)) continue;
    const sdk::ExtractResult r = CallExtract(*e, cancel, doc);
    // Cancellation is checked before the decision, so a result that arrives after it is not used,
    // not even a done.
    if (auto err = cancel.Err()) return Fail(*err);
    const std::string name = e->Name();
    LogStep(logging::Level::kDebug, doc, name, std::nullopt, enrich ? "Enriching document" : "Extracting data");
    switch (r.Decision()) {
      case sdk::DecisionDone:
        if (!enrich) {
          failed.Log(logging::Level::kDebug, doc, "Failed to extract content");
          return Ok();
        }
        break;
      case sdk::DecisionContinue:
        if (r.Err()) {
          // Enrichers add to a document that the extract pass still has to
          // produce: nothing later makes good what one of them missed.
          if (enrich) {
            LogStep(logging::Level::kWarn, doc, name, r.Err(), "Failed to enrich document");
          } else {
            failed.Add(name, *r.Err());
          }
        }
        break;
      case sdk::DecisionAbort:
        unresolved();
        return Fail(Aborted(name, r.Err()));
      // A decision outside the three known values stops the chain instead of being taken for a
      // pass.
      default:
        unresolved();
        return Fail(Invalid(name));
    }
  }
  unresolved();
  return std::nullopt;
}

// The pointer leads into the document's own metadata and holds while that is unchanged. Missing
// metadata, a missing key and a value that is not a string all give nullptr.
const std::string* MetadataText(const document::Document& doc, const std::string& key) {
  if (!doc.Metadata) return nullptr;
  auto it = doc.Metadata->find(key);
  if (it == doc.Metadata->end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

nlohmann::json ValueJSON(const config::Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_bool()) return v.as_bool();
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  if (v.is_string()) return v.as_string();
  if (v.is_list()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v.as_list()) out.push_back(ValueJSON(e));
    return out;
  }
  // What is left after the checks above is a map; nested values are converted by recursion.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, e] : v.as_map()) out[k] = ValueJSON(e);
  return out;
}

// The ordered type keeps the keys in the order written here. The options go through the plain
// type, which sorts them by key, and are left out altogether when there are none.
nlohmann::ordered_json InfoJSON(const ExtractorInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = info.Name;
  j["description"] = info.Description;
  j["enabled"] = info.Enabled;
  j["capabilities"] = {{"enrich", info.Capabilities.Enrich},
                       {"extract", info.Capabilities.Extract},
                       {"preview", info.Capabilities.Preview}};
  if (!info.Options.empty()) {
    nlohmann::json opts = nlohmann::json::object();
    for (const auto& [k, v] : info.Options) opts[k] = ValueJSON(v);
    j["options"] = std::move(opts);
  }
  return j;
}

// Names and option values may hold bytes that are not UTF-8. With the default handler dump would
// throw on them; this one writes U+FFFD in their place.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

}  // namespace

std::string ToJSON(const ExtractorInfo& info) { return InfoJSON(info).dump(-1, ' ', false, kReplace); }

std::string ToJSON(const std::vector<ExtractorInfo>& infos) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& i : infos) j.push_back(InfoJSON(i));
  return j.dump(-1, ' ', false, kReplace);
}

// The list is fetched once, so both passes walk the same extractors in the same order. Enriching
// comes first, and a failure in it, such as an abort, keeps the extract pass from running.
Status Registry::ExtractContext(const CancelToken& cancel, document::Document& doc) const {
  if (auto err = cancel.Err()) return Fail(*err);
  const std::vector<ExtractorPtr> list = Extractors();
  if (auto r = RunPass(list, Pass::kEnrich, cancel, doc)) return *r;
  if (auto r = RunPass(list, Pass::kExtract, cancel, doc)) return *r;
  return Fail(ErrNoExtractorFound);
}

// Without a name, stored files are offered to the file renderer first and the extractor chain is
// the fallback. With a name the renderer is skipped and the chain starts at that extractor.
Result<sdk::PreviewResponse> Registry::PreviewContext(const CancelToken& cancel, const document::Document& doc,
                                                      std::string_view name,
                                                      const files::extract::Extractor& files) const {
  if (auto err = cancel.Err()) return Fail(*err);
  if (name.empty()) {
    // The metadata decides here, before the document type is looked at. The renderer gets a fixed
    // file name, since the URL of such a document need not end in ".pdf".
    if (const std::string* type = MetadataText(doc, "type"); type != nullptr && *type == "pdf") {
      files::extract::Result stored;
      stored.Text = doc.Text;
      VESKO_ASSIGN_OR_RETURN(auto r, files.Render(cancel, "document.pdf", stored));
      return sdk::PreviewResponse{std::move(r.Content), std::move(r.Template)};
    }
    if (doc.Type == document::DocType::Local || doc.Type == document::DocType::Remote) {
      // A URI reference may lack a scheme, so a bare path parses as well. The path handed to the
      // renderer below is percent-decoded: "/a%20b.md" becomes "/a b.md".
      auto url = boost::urls::parse_uri_reference(doc.URL);
      if (!url) return Fail("parse " + doc.URL + ": " + url.error().message());
      files::extract::Result stored;
      stored.Title = doc.Title;
      stored.Text = doc.Text;
      stored.HTML = doc.HTML;
      auto r = files.Render(cancel, url->path(), stored);
      if (r) return sdk::PreviewResponse{std::move(r->Content), std::move(r->Template)};
      // Having no renderer for this kind of file is no failure, and the search goes on; other
      // errors are returned. A document without HTML ends at its escaped text, one with HTML
      // continues to the extractors.
      if (!r.error().Is(files::extract::ErrNoRenderer)) return Fail(std::move(r).error());
      if (doc.HTML.empty()) return sdk::PreviewResponse{EscapeHTML(doc.Text), ""};
    }
  }
  const std::vector<ExtractorPtr> list = Extractors();
  std::size_t start = 0;
  if (!name.empty()) {
    // Names are compared without regard to ASCII case, so "basic" finds "Basic".
    const std::string want = LowerASCII(name);
    auto found = std::find_if(list.begin(), list.end(), [&](const ExtractorPtr& e) {
      return LowerASCII(e->Name()) == want;
    });
    const std::string given(name);
    // The reasons share one sentinel and differ in text, as in "no extractor found: Basic is
    // disabled". The checks follow the order used in Eligible.
    auto missing = [&](std::string_view why) {
      return Fail(Error::WithCause(ErrNoExtractorFound.text() + ": " + given + std::string(why), ErrNoExtractorFound));
    };
    if (found == list.end()) return missing("");
    const sdk::Extractor& e = **found;
    if (!e.GetConfig()->enable) return missing(" is disabled");
    if (!e.Capabilities().Preview) return missing(" does not provide previews");
    if (!e.Match(doc)) return missing(" does not match document");
    // The named extractor is a starting point, not the sole candidate. In a list A, B, C the name
    // "b" gives start 1: A is not tried, and C is when B passes.
    start = static_cast<std::size_t>(found - list.begin());
  }
  StepFailures failed;
  const auto unresolved = [&] { failed.Log(logging::Level::kWarn, doc, "Failed to preview content"); };
  for (std::size_t i = start; i < list.size(); ++i) {
    const sdk::Extractor& e = *list[i];
    if (!Eligible(e, Pass::kPreview, doc)) continue;
    const std::string ename = e.Name();
    LogStep(logging::Level::kDebug, doc, ename, std::nullopt, "Creating preview");
    const sdk::PreviewResult r = CallPreview(e, cancel, doc);
    // As in the extraction chain, a preview finished after cancellation is dropped.
    if (auto err = cancel.Err()) return Fail(*err);
    switch (r.Decision()) {
      case sdk::DecisionDone:
        failed.Log(logging::Level::kDebug, doc, "Failed to preview content");
        return r.Response();
      case sdk::DecisionContinue:
        if (r.Err()) failed.Add(ename, *r.Err());
        break;
      case sdk::DecisionAbort:
        unresolved();
        return Fail(Aborted(ename, r.Err()));
      default:
        unresolved();
        return Fail(Invalid(ename));
    }
  }
  unresolved();
  return Fail(ErrNoExtractorFound);
}

Status Registry::ExtractFile(const CancelToken& cancel, const files::extract::Extractor& files,
                             std::string_view path, document::Document& doc, std::string_view bytes) const {
  VESKO_ASSIGN_OR_RETURN(files::extract::Result extracted, files.Extract(cancel, path, bytes));
  // All work is done on a second document and moved over at the very end, so an error on the way,
  // from the chain or the size check, leaves the caller's title, text and HTML as they were.
  document::Document work;
  work.URL = doc.URL;
  work.Title = doc.Title;
  work.HTML = doc.HTML;
  work.Text = std::move(extracted.Text);
  work.Metadata = doc.Metadata;
  const std::string& format = extracted.Format;
  if (format == "docx") {
    work.HTML = std::move(extracted.HTML);
    // A docx title fills a gap but does not replace a title the caller set, whereas markdown and
    // org below take the extracted title in any case.
    if (doc.Title.empty()) work.Title = std::move(extracted.Title);
  } else if (format == "html") {
    work.HTML = std::move(extracted.HTML);
    // An HTML file goes through the same chain as a web page, which may replace the text set
    // above.
    VESKO_RETURN_IF_ERROR(ExtractContext(cancel, work));
  } else if (format == "markdown" || format == "org") {
    work.Title = std::move(extracted.Title);
    work.HTML = std::move(extracted.HTML);
  }
  // The type recorded here is what a later preview reads; "pdf" sends it to the file renderer.
  // HTML and other formats get no type.
  if (format == "org" || format == "pdf" || format == "docx" || format == "markdown") {
    work.AddMetadata("type", std::string_view(format));
  }
  if (auto err = cancel.Err()) return Fail(*err);
  // Checked after the chain has run, so its output counts too. Sizes are in bytes, each field is
  // measured by itself, and one exactly at the limit is accepted.
  if (work.Title.size() > files::extract::kContentLimit || work.Text.size() > files::extract::kContentLimit ||
      work.HTML.size() > files::extract::kContentLimit) {
    return Fail(files::extract::ErrContentTooLarge);
  }
  doc.Title = std::move(work.Title);
  doc.Text = std::move(work.Text);
  doc.HTML = std::move(work.HTML);
  doc.Metadata = std::move(work.Metadata);
  return Ok();
}

std::vector<ExtractorInfo> Registry::List() const {
  std::vector<ExtractorInfo> out;
  for (const ExtractorPtr& e : Extractors()) {
    // Holding one config for the whole entry keeps its enabled flag and its options from the same
    // state.
    const sdk::ConfigPtr cfg = e->GetConfig();
    out.push_back({e->Name(), e->Description(), cfg->enable, e->Capabilities(), cfg->options});
  }
  return out;
}

std::vector<ExtractorInfo> Registry::ListForDisplay() const {
  std::vector<ExtractorInfo> out = List();
  std::map<std::string, config::SettingSchema, std::less<>> schemas;
  // Indexes the settings by path for the lookup below; for a path that occurs twice the first
  // schema is kept.
  for (auto& f : ConfigurationFields(nullptr)) schemas.emplace(f.path, std::move(f.schema));
  for (ExtractorInfo& info : out) {
    // Setting paths use the lower-case name: an option "x" of Readability is looked up as
    // "extractors.readability.options.x".
    const std::string prefix = "extractors." + LowerASCII(info.Name) + ".options.";
    config::Value::Map shown;
    for (const auto& [key, value] : info.Options) {
      // Hidden is the starting value. It is replaced only if a schema exists, marks the option's
      // sensitivity as "none" and accepts the value, so an unknown or invalid option keeps its key
      // in the listing but not its content. What is shown is the normalised value.
      config::Value v("[REDACTED]");
      if (auto it = schemas.find(prefix + key); it != schemas.end() && it->second.sensitivity == "none") {
        auto [normal, message] = it->second.ValidateValue(config::SettingValue::From(value));
        if (message.empty()) v = internal::ToValue(normal);
      }
      shown.emplace(key, std::move(v));
    }
    info.Options = std::move(shown);
  }
  return out;
}

// Uses the same test as the preview chain, so an entry here can be passed to PreviewContext by
// name. Enabled is plainly true because Eligible has checked it, and the options are left empty.
std::vector<ExtractorInfo> Registry::ListMatchingPreview(const document::Document& doc) const {
  std::vector<ExtractorInfo> out;
  for (const ExtractorPtr& e : Extractors()) {
    if (!Eligible(*e, Pass::kPreview, doc)) continue;
    out.push_back({e->Name(), e->Description(), true, e->Capabilities(), {}});
  }
  return out;
}

// The free functions from here on do the same work on the default registry, for callers that hold
// none of their own.
Status ExtractContext(const CancelToken& cancel, document::Document& doc) {
  return DefaultRegistry().ExtractContext(cancel, doc);
}

Result<sdk::PreviewResponse> PreviewContext(const CancelToken& cancel, const document::Document& doc,
                                            std::string_view name) {
  // Also supplies the default file extractor, which the method expects from its caller.
  return DefaultRegistry().PreviewContext(cancel, doc, name, DefaultFileExtractor());
}

Status ExtractFile(const CancelToken& cancel, const files::extract::Extractor& files, std::string_view path,
                   document::Document& doc, std::string_view bytes) {
  return DefaultRegistry().ExtractFile(cancel, files, path, doc, bytes);
}

std::vector<ExtractorInfo> ListMatchingPreview(const document::Document& doc) {
  return DefaultRegistry().ListMatchingPreview(doc);
}

}  // namespace vesko::server::extractor
