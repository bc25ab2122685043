/*
 * Checks the shared extractor types on their own, without a registry. The tests cover the decision
 * and error held by each kind of result, which configuration record the holder returns and when,
 * the rules for option metadata, and the exact JSON texts. Pointer comparisons are deliberate in
 * the holder tests, since they tell a shared record from a fresh one.
 */
#include "server/extractor/sdk/sdk.h"

#include <gtest/gtest.h>

namespace vesko::server::extractor::sdk {
namespace {

TEST(ResultsTest, ConstructorsAndAccessors) {
  const ExtractResult done = Extracted();
  EXPECT_EQ(done.Decision(), DecisionDone);
  EXPECT_FALSE(done.Err());

  const ExtractResult pass = ExtractFallback(Error("no article"));
  auto [d, err] = pass.Unpack();
  EXPECT_EQ(d, DecisionContinue);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "no article");
  // Falling back without an error is legal and stays without one; the sentinel is filled in for
  // aborts alone.
  EXPECT_FALSE(ExtractFallback().Err());

  const ExtractResult abort = AbortExtraction();
  EXPECT_EQ(abort.Decision(), DecisionAbort);
  ASSERT_TRUE(abort.Err());
  EXPECT_TRUE(abort.Err()->Is(ErrAbortedWithoutError));
  EXPECT_EQ(abort.Err()->text(), "extractor aborted without an error");
  // An error given by the extractor must not be replaced by the sentinel.
  EXPECT_EQ(AbortExtraction(Error("boom")).Err()->text(), "boom");

  // Zero is none of the named decisions, so a result that was never filled in can be recognised as
  // invalid.
  EXPECT_EQ(static_cast<int>(ExtractResult().Decision()), 0);

  const PreviewResult shown = Previewed("<p>x</p>", "code");
  auto [response, pd, perr] = shown.Unpack();
  EXPECT_EQ(response, (PreviewResponse{"<p>x</p>", "code"}));
  EXPECT_EQ(pd, DecisionDone);
  EXPECT_FALSE(perr);

  const PreviewResult aborted = AbortPreview();
  EXPECT_EQ(aborted.Decision(), DecisionAbort);
  // An abort carries an empty payload.
  EXPECT_EQ(aborted.Response(), PreviewResponse{});
  EXPECT_TRUE(aborted.Err()->Is(ErrAbortedWithoutError));
  EXPECT_EQ(PreviewFallback(Error("x")).Decision(), DecisionContinue);
}

TEST(ConfigSupportTest, EmptyHolder) {
  ConfigSupport holder;
  const ConfigPtr a = holder.GetConfig();
  const ConfigPtr b = holder.GetConfig();
  EXPECT_TRUE(a->enable);
  EXPECT_TRUE(a->options.empty());
  // Before any SetConfig, each call builds its own record, so callers cannot affect one another.
  EXPECT_NE(a.get(), b.get());

  auto none = std::make_shared<config::Extractor>();
  EXPECT_TRUE(holder.SetConfig(none));
  // After acceptance the holder returns the very object it was given, hence the comparison of
  // addresses and not of contents.
  EXPECT_EQ(holder.GetConfig().get(), none.get());

  auto with_option = std::make_shared<config::Extractor>();
  // The empty holder allows no options, so a single key is enough for a refusal.
  with_option->options["x"] = config::Value(1);
  auto st = holder.SetConfig(with_option);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown option \"x\"");
  // The refused record is not kept.
  EXPECT_EQ(holder.GetConfig().get(), none.get());
}

TEST(ConfigSupportTest, DefaultsAndAllowedOptions) {
  config::Extractor defaults;
  // Both flags differ from what the empty holder returns or leaves unset, so the checks below
  // would catch defaults that were ignored or copied in part.
  defaults.enable = false;
  defaults.enable_omitted = true;
  defaults.options["format"] = config::Value("best");
  ConfigSupport holder(defaults, {"format"});
  const ConfigPtr cfg = holder.GetConfig();
  EXPECT_FALSE(cfg->enable);
  EXPECT_TRUE(cfg->enable_omitted);
  EXPECT_EQ(cfg->options.at("format").as_string(), "best");
  cfg->options["format"] = config::Value("worst");  // a copy: the defaults stay
  EXPECT_EQ(holder.GetConfig()->options.at("format").as_string(), "best");

  auto next = std::make_shared<config::Extractor>();
  next->options["format"] = config::Value("audio");
  EXPECT_TRUE(holder.SetConfig(next));
}

config::SettingSchema StringSchema() {
  config::SettingSchema s;
  s.type = "string";
  s.control = "text";
  s.collection = "none";
  s.sensitivity = "none";
  return s;
}

TEST(OptionMetadataTest, Validate) {
  // Yields metadata that is valid apart from the key and effect passed in, so each failing row has
  // one cause.
  auto meta = [](std::string key, std::string effect) {
    OptionMetadata m;
    m.Key = std::move(key);
    m.Label = "Label";
    m.Description = "Description";
    m.Schema = StringSchema();
    m.Effect = std::move(effect);
    return m;
  };
  const std::string kKey = "option metadata requires a key, label, and description";
  const std::string kEffect = "option metadata requires an explicit runtime or index effect";
  struct Case {
    OptionMetadata m;
    std::string want;  // empty: valid
  };
  // The effect is compared by exact case, so "Runtime" fails. Rows with a bad key use a valid
  // effect, because the key is checked first and would hide a second problem.
  std::vector<Case> cases = {
      {meta("a_1", "runtime"), ""},
      {meta("format", "reindex"), ""},
      {meta("Format", "runtime"), kKey},
      {meta("1a", "runtime"), kKey},
      {meta("a-b", "runtime"), kKey},
      {meta("", "runtime"), kKey},
      {meta("a", "Runtime"), kEffect},
      {meta("a", ""), kEffect},
  };
  OptionMetadata no_label = meta("a", "runtime");
  no_label.Label = "";
  cases.push_back({no_label, kKey});
  OptionMetadata bad_schema = meta("a", "runtime");
  // An empty type makes the schema inconsistent, and the schema's own message must come through
  // unchanged.
  bad_schema.Schema.type = "";
  cases.push_back({bad_schema, "incomplete or inconsistent setting schema"});
  OptionMetadata bad_default = meta("a", "runtime");
  // A boolean does not fit the string schema, while "x" further down does.
  bad_default.Default = config::SettingValue(true);
  cases.push_back({bad_default, "option metadata has an invalid default"});
  OptionMetadata good_default = meta("a", "runtime");
  good_default.Default = config::SettingValue("x");
  cases.push_back({good_default, ""});
  for (const Case& c : cases) {
    auto st = c.m.Validate();
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st) << c.m.Key << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.m.Key;
      EXPECT_EQ(st.error().text(), c.want) << c.m.Key;
    }
  }
}

TEST(JSONTest, CapabilitiesAndIssuePreview) {
  EXPECT_EQ(ToJSON(Capabilities{.Extract = true, .Preview = true}),
            R"({"enrich":false,"extract":true,"preview":true})");
  // State, labels, URL and repository stay empty and must vanish from the text, while the body,
  // which has no author, is reduced to its bodyHTML member. The exact string also pins the member
  // order.
  IssuePreview p;
  p.Title = "Crash";
  p.Number = "7";
  p.Body.BodyHTML = "<p>x</p>";
  IssueComment c;
  c.Author = "ann";
  c.BodyHTML = "ok";
  p.Comments.push_back(c);
  EXPECT_EQ(ToJSON(p),
            R"({"title":"Crash","number":"7","body":{"bodyHTML":"<p>x</p>"},"comments":[{"author":"ann","bodyHTML":"ok"}]})");
}

}  // namespace
}  // namespace vesko::server::extractor::sdk
