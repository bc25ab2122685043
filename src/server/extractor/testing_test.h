// A scriptable extractor for the tests of this package.
#ifndef VESKO_SERVER_EXTRACTOR_TESTING_TEST_H_
#define VESKO_SERVER_EXTRACTOR_TESTING_TEST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "server/extractor/registry.h"

namespace vesko::server::extractor::testing {

// Each hook left unset has a default: extraction succeeds, every document matches and the preview
// shows the name. The counters are atomic but the hooks are plain members, so set the hooks before
// other threads can call the extractor.
class FakeExtractor : public sdk::ConfiguredExtractor {
 public:
  FakeExtractor(std::string name, sdk::Capabilities caps) : name_(std::move(name)), caps_(caps) {}

  sdk::Capabilities Capabilities() const override { return caps_; }
  std::string Description() const override { return name_ + " test extractor."; }
  // The call is counted before the hook runs, so a hook that reports an error is counted too.
  // Without a hook the document is left untouched.
  sdk::ExtractResult Extract(document::Document& doc) const override {
    ++extract_calls;
    if (on_extract) return on_extract(doc);
    return sdk::Extracted();
  }
  bool Match(const document::Document& doc) const override {
    ++match_calls;
    return match ? match(doc) : true;
  }
  std::string Name() const override { return name_; }
  // The default preview holds the extractor's name, so a test can tell which of several fakes
  // answered.
  sdk::PreviewResult Preview(const document::Document& doc) const override {
    ++preview_calls;
    if (on_preview) return on_preview(doc);
    return sdk::Previewed("<p>" + name_ + "</p>", "");
  }

  std::function<sdk::ExtractResult(document::Document&)> on_extract;
  std::function<sdk::PreviewResult(const document::Document&)> on_preview;
  std::function<bool(const document::Document&)> match;
  // Mutable, because the methods that count are const.
  mutable std::atomic<int> extract_calls{0};
  mutable std::atomic<int> preview_calls{0};
  mutable std::atomic<int> match_calls{0};

 private:
  std::string name_;
  sdk::Capabilities caps_;
};

// A fake that declares options.
class DescribedExtractor : public FakeExtractor, public sdk::OptionDescriber {
 public:
  // `options` is what OptionMetadata reports and `allowed` goes into the configuration support.
  // The two are not compared, so a test can make them differ. config_ is inherited, so it is
  // assigned in the body and not in the initialiser list.
  DescribedExtractor(std::string name, std::vector<sdk::OptionMetadata> options, std::set<std::string> allowed)
      : FakeExtractor(std::move(name), {.Extract = true}), options_(std::move(options)) {
    config::Extractor defaults;
    defaults.enable = true;
    config_ = sdk::ConfigSupport(std::move(defaults), std::move(allowed));
  }
  std::vector<sdk::OptionMetadata> OptionMetadata() const override { return options_; }

 private:
  std::vector<sdk::OptionMetadata> options_;
};

// Sends the process log as JSON lines to a file while it lives.
class LogCapture {
 public:
  // Changes the process-wide log manager, so two captures must not overlap. If Prepare fails
  // nothing is applied, and no check reports it.
  explicit LogCapture(const std::string& level) {
    auto change = logging::DefaultManager().Prepare({level, "json", (dir_ / "log.jsonl").string()});
    if (change) (void)change->Apply();
  }
  // The body runs before dir_ is destroyed, so the manager is closed while the log's directory
  // still exists.
  ~LogCapture() {
    (void)logging::DefaultManager().Close();
    // Sets the level to info, whatever it was before the capture.
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  // Everything logged so far.
  std::string Read() const {
    // Opened afresh on each call, so a later Read also returns the earlier lines.
    std::ifstream in(dir_ / "log.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  vesko::testing::TempDir dir_;
};

// Returns a shared pointer, so a test can register the fake and still set its hooks and read its
// counters. By default it can extract but not preview.
inline std::shared_ptr<FakeExtractor> Fake(std::string name, sdk::Capabilities caps = {.Extract = true}) {
  return std::make_shared<FakeExtractor>(std::move(name), caps);
}

}  // namespace vesko::server::extractor::testing

#endif  // VESKO_SERVER_EXTRACTOR_TESTING_TEST_H_
