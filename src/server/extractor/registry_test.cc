/*
 * Exercises the extractor registry from registration through configuration to the metadata shown
 * for its settings. Small builders make option schemas, metadata and settings records, which the
 * tests feed to registries of fake extractors or to the default registry. Positions matter
 * throughout: extractors keep their registration order, Init works along it, and the field and
 * state lists follow it too, so many checks index straight into those lists. Adding, removing or
 * moving a default extractor or one of its options therefore shifts the numbers used here.
 * Registry errors are checked by exact text, and settings problems by path and code.
 */
#include "server/extractor/registry.h"

#include <gtest/gtest.h>

#include "server/extractor/testing_test.h"

namespace vesko::server::extractor {
namespace {

using testing::DescribedExtractor;
using testing::Fake;

// Accepts whole numbers from 1 to 10. The tests lean on these bounds: 2, 3 and 4 serve as good
// values, while 99 is used to provoke a field error.
config::SettingSchema IntSchema() {
  config::SettingSchema s;
  s.type = "integer";
  s.control = "number";
  s.collection = "none";
  s.sensitivity = "none";
  s.min = 1;
  s.max = 10;
  return s;
}

// The "secret" sensitivity is what makes the field list drop the option's default, so an option
// built on this schema can carry one and still show none.
config::SettingSchema SecretSchema() {
  config::SettingSchema s;
  s.type = "string";
  s.control = "secret";
  s.collection = "none";
  s.sensitivity = "secret";
  return s;
}

// Builds metadata that passes validation as long as the key is well formed, so a test can spoil
// one part at a time.
sdk::OptionMetadata Option(std::string key, config::SettingSchema schema, config::SettingValue def = {}) {
  sdk::OptionMetadata m;
  m.Key = std::move(key);
  // Reads m.Key because the parameter has just been moved from. For the key "limit" the label
  // becomes "Label of limit".
  m.Label = "Label of " + m.Key;
  m.Description = "Description of " + m.Key + ".";
  m.Schema = std::move(schema);
  m.Default = std::move(def);
  m.Effect = "runtime";
  return m;
}

// Setting `omitted` says that no source gave the enable value, in which case Init ignores `enable`
// and keeps the extractor's present state.
config::Extractor Settings1(bool enable, config::Value::Map options = {}, bool omitted = false) {
  config::Extractor e;
  e.enable = enable;
  e.options = std::move(options);
  e.enable_omitted = omitted;
  return e;
}

TEST(RegisterTest, ValidationErrors) {
  Registry r;
  // This entry must go in first, since the "reddit" case below is a duplicate only because of it.
  ASSERT_TRUE(r.Register(Fake("Reddit")));
  struct Case {
    ExtractorPtr e;
    const Error* sentinel;
    std::string want;
  };
  // Each row breaks one rule. " Idle " shows that the name is trimmed before it appears in the
  // message, "Bad-Key" fails on its capital letter and hyphen, and the two "n" options are valid
  // one by one, so their repetition alone is refused.
  const Case cases[] = {
      {nullptr, &ErrInvalidExtractor, "invalid extractor: value is nil"},
      {Fake("  "), &ErrInvalidExtractor, "invalid extractor: name is empty"},
      {Fake(" Idle ", {}), &ErrInvalidExtractor, "invalid extractor: Idle declares no capabilities"},
      {Fake("reddit"), &ErrDuplicateExtractor, "duplicate extractor: reddit"},
      {std::make_shared<DescribedExtractor>("Bad", std::vector{Option("Bad-Key", IntSchema())},
                                            std::set<std::string>{}),
       &ErrInvalidExtractor, "invalid extractor: Bad has invalid option metadata"},
      {std::make_shared<DescribedExtractor>("Twice",
                                            std::vector{Option("n", IntSchema()), Option("n", IntSchema())},
                                            std::set<std::string>{"n"}),
       &ErrInvalidExtractor, "invalid extractor: Twice has duplicate option metadata"},
  };
  // The rows share one registry, so a refused extractor that was kept by mistake would show up in
  // the size check after the loop.
  for (const Case& c : cases) {
    auto st = r.Register(c.e);
    ASSERT_FALSE(st) << c.want;
    // The sentinel check proves that callers can tell the kinds of error apart without parsing
    // text, and the text check pins the detail added to it.
    EXPECT_TRUE(st.error().Is(*c.sentinel)) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  ASSERT_EQ(r.Extractors().size(), 1u);
  EXPECT_EQ(r.Extractors()[0]->Name(), "Reddit");
  // Names are compared with Unicode case folding.
  ASSERT_TRUE(r.Register(Fake("Straße")));
  // The letter ß folds to "ss", so both names become "strasse". Lower-casing byte by byte would
  // take them for two different names.
  EXPECT_TRUE(r.Register(Fake("STRASSE")).error().Is(ErrDuplicateExtractor));

  // Building a registry from a list fails as a whole on a clash, and the message carries the
  // spelling of the later entry, "a".
  auto failed = NewRegistry({Fake("A"), Fake("a")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "duplicate extractor: a");
}

TEST(DefaultRegistryTest, NamesOrderAndDefaults) {
  auto r = NewDefaultRegistry();
  // The order is part of the contract, because the chain tries extractors in sequence. Later tests
  // also count on these positions, such as reddit at 5, ytdlp at 16 and basic at 19.
  const std::vector<std::string> want = {
      "Markdown", "OrgMode",    "EmbeddedVideo", "Discourse", "JSONLD",   "Reddit", "StackExchange",
      "GoDoc",    "GitHub",     "Lobsters",      "HackerNews", "Wikipedia", "Mastodon", "Bluesky",
      "Twitter",  "Notion",     "Ytdlp",         "ChatGPT",   "Readability", "Basic"};
  std::vector<std::string> names;
  for (const auto& e : r->Extractors()) {
    names.push_back(e->Name());
    std::string lower = e->Name();
    // The cast to unsigned char is needed because std::tolower has undefined behaviour for
    // negative values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // EnabledDefault is asked with the lower-case name, the form used as configuration key. Of the
    // twenty, ytdlp alone starts switched off.
    EXPECT_EQ(r->EnabledDefault(lower), lower != "ytdlp") << lower;
  }
  EXPECT_EQ(names, want);
  const auto ex = r->Extractors();
  // Comparing whole records also proves that the unnamed flags are false: EmbeddedVideo enriches
  // but neither extracts nor previews.
  EXPECT_EQ(ex[2]->Capabilities(), (sdk::Capabilities{.Enrich = true}));
  EXPECT_EQ(ex[0]->Capabilities(), (sdk::Capabilities{.Preview = true}));
  EXPECT_EQ(ex[18]->Capabilities(), (sdk::Capabilities{.Extract = true, .Preview = true}));
  // New instances on every call.
  EXPECT_NE(DefaultExtractors()[0].get(), DefaultExtractors()[0].get());
}

TEST(InitTest, EnableOptionsAndFailures) {
  auto described = std::make_shared<DescribedExtractor>(
      "Video", std::vector{Option("limit", IntSchema(), config::SettingValue(3))}, std::set<std::string>{"limit"});
  auto first = Fake("First");
  auto reddit = Fake("Reddit");
  auto last = Fake("Last");
  // The order sets up the partial failure below: two extractors that accept their settings, then
  // one that refuses, then one that must not be reached.
  auto r = mustNewRegistry({first, described, reddit, last});

  Settings s;
  s["first"] = Settings1(false);
  s["video"] = Settings1(true, {{"limit", config::Value(4)}});
  // The fake accepts no option named "x", so this entry makes Init stop at the third extractor.
  s["reddit"] = Settings1(true, {{"x", config::Value(1)}});
  s["last"] = Settings1(false);
  // No extractor has this name. The error checked below is still the one from Reddit.
  s["unknown"] = Settings1(false);
  auto st = r->Init(s);
  ASSERT_FALSE(st);
  // The inner text is what the configuration holder reports for a key outside its allowed set; the
  // display name is put in front of it.
  EXPECT_EQ(st.error().text(), "extractor Reddit: unknown option \"x\"");
  // Earlier extractors keep their new configuration; later ones are untouched.
  EXPECT_FALSE(first->GetConfig()->enable);
  EXPECT_EQ(described->GetConfig()->options.at("limit").as_int(), 4);
  // The settings asked for false here, so a value of true shows that Init never got this far.
  EXPECT_TRUE(last->GetConfig()->enable);

  // Enable not given by any source keeps the current state.
  Settings keep;
  // Relies on the Init above having switched First off. The record says true but is marked as
  // omitted, so the state must stay false, and the mark itself must be cleared in the stored
  // record.
  keep["first"] = Settings1(true, {}, /*omitted=*/true);
  ASSERT_TRUE(r->Init(keep));
  EXPECT_FALSE(first->GetConfig()->enable);
  EXPECT_FALSE(first->GetConfig()->enable_omitted);

  Settings bad;
  // The key is allowed but 99 exceeds the maximum of 10, so the failure comes from the value check
  // and not from the unknown-option check.
  bad["video"] = Settings1(true, {{"limit", config::Value(99)}});
  auto bst = r->Init(bad);
  ASSERT_FALSE(bst);
  // The field error has to be recoverable from the error Init returns, with a path that uses the
  // lower-case extractor name.
  auto field = config::FindFieldError(bst.error());
  ASSERT_TRUE(field);
  EXPECT_EQ(field->path, "extractors.video.options.limit");
  EXPECT_EQ(field->code, "invalid_value");
  EXPECT_FALSE(field->message.empty());
}

TEST(ValidateConfigurationTest, Codes) {
  EXPECT_TRUE(ValidateConfiguration({}).empty());

  Settings mixed;
  // The capital letter is the mistake: configuration keys must be lower case even though the
  // display name is "Reddit".
  mixed["Reddit"] = Settings1(true);
  auto errs = ValidateConfiguration(mixed);
  ASSERT_EQ(errs.size(), 1u);
  // The path stops at "extractors" and does not repeat the unknown key.
  EXPECT_EQ(errs[0], (config::FieldError{"extractors", "unknown_extractor",
                                         "Use a registered lower case extractor name."}));

  Settings none;
  // An entry that is present but holds no record is an error of that extractor, unlike an entry
  // that is absent.
  none["reddit"] = std::nullopt;
  errs = ValidateConfiguration(none);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], (config::FieldError{"extractors.reddit", "invalid_extractor",
                                         "Check this extractor's option names, types, and values."}));

  Settings several;
  // basic does not accept an option called "depth".
  several["basic"] = Settings1(true, {{"depth", config::Value(2)}});
  // This entry is valid and adds no error, which is why four entries give three errors.
  several["ytdlp"] = Settings1(true);
  several["zzz"] = Settings1(true);
  several["aaa"] = Settings1(true);
  errs = ValidateConfiguration(several);
  ASSERT_EQ(errs.size(), 3u);
  // basic comes first although "aaa" sorts before it, so problems of known extractors are listed
  // ahead of unknown names.
  EXPECT_EQ(errs[0].path, "extractors.basic");
  EXPECT_EQ(errs[0].code, "invalid_extractor");
  EXPECT_EQ(errs[1].code, "unknown_extractor");
  EXPECT_EQ(errs[2].code, "unknown_extractor");
  // The live registry is not touched.
  EXPECT_TRUE(DefaultRegistry().Extractors().back()->GetConfig()->options.empty());
}

TEST(ConfigurationFieldsTest, DefaultRegistry) {
  auto r = NewDefaultRegistry();
  const auto fields = r->ConfigurationFields(nullptr);
  // Twenty enable switches and the nine declared options of Ytdlp.
  ASSERT_EQ(fields.size(), 29u);
  EXPECT_EQ(fields.front().path, "extractors.markdown.enable");
  EXPECT_EQ(fields.back().path, "extractors.basic.enable");
  const config::FieldMetadata& basic = fields.back();
  EXPECT_EQ(basic.category, "extractors");
  EXPECT_EQ(basic.group, "Basic");
  EXPECT_EQ(basic.label, "Enable Basic");
  EXPECT_EQ(basic.description, "Fallback extractor that strips HTML tags and extracts plain text from any web page.");
  EXPECT_EQ(basic.schema.type, "boolean");
  EXPECT_EQ(basic.schema.control, "switch");
  EXPECT_EQ(basic.effect, "runtime");
  EXPECT_EQ(basic.default_value, config::SettingValue(true));
  // Sixteen extractors with one switch each fill indexes 0 to 15. Ytdlp's switch is at 16, its
  // nine options run from 17 to 25, and ChatGPT, Readability and Basic follow at 26, 27 and 28.
  EXPECT_EQ(fields[16].path, "extractors.ytdlp.enable");
  EXPECT_EQ(fields[16].default_value, config::SettingValue(false));
  EXPECT_EQ(fields[17].path, "extractors.ytdlp.options.timeout");
  EXPECT_EQ(fields[17].default_value, config::SettingValue(15));
  EXPECT_EQ(fields[24].path, "extractors.ytdlp.options.binary");
  EXPECT_EQ(fields[24].read_only_reason, "Executable selections are file managed.");
  EXPECT_TRUE(fields[24].default_value.is_absent());  // a secret's default is never shown
  EXPECT_EQ(fields[26].path, "extractors.chatgpt.enable");
}

TEST(ConfigurationFieldsTest, DeclaredAndUndeclaredOptions) {
  auto described = std::make_shared<DescribedExtractor>(
      "Video",
      std::vector{Option("limit", IntSchema(), config::SettingValue(3)),
                  Option("token", SecretSchema(), config::SettingValue("dflt"))},
      std::set<std::string>{"limit", "token", "zeta"});
  auto r = mustNewRegistry({Fake("Before"), described, Fake("After")});
  auto cfg = std::make_shared<config::Extractor>();
  cfg->enable = true;
  // "zeta" is allowed but has no metadata. Setting it on the extractor itself tests that
  // undescribed keys are also collected from the live configuration.
  cfg->options["zeta"] = config::Value(1);
  ASSERT_TRUE(described->SetConfig(cfg));
  Settings s;
  // "alpha" is known from these settings alone, while "limit" is both set here and described, and
  // must not be listed twice.
  s["video"] = Settings1(true, {{"alpha", config::Value("x")}, {"limit", config::Value(2)}});
  const auto fields = r->ConfigurationFields(&s);
  std::vector<std::string> paths;
  for (const auto& f : fields) paths.push_back(f.path);
  // Within an extractor the switch comes first, then described options in their declared order,
  // then the undescribed ones, all before the next extractor starts.
  EXPECT_EQ(paths, (std::vector<std::string>{"extractors.before.enable", "extractors.video.enable",
                                             "extractors.video.options.limit", "extractors.video.options.token",
                                             "extractors.video.options.alpha", "extractors.video.options.zeta",
                                             "extractors.after.enable"}));
  // The field reports the declared default of 3, not the 2 configured above.
  EXPECT_EQ(fields[2].default_value, config::SettingValue(3));
  EXPECT_EQ(fields[2].group, "Video");
  EXPECT_TRUE(fields[3].default_value.is_absent());  // a secret's default is never shown
  const config::FieldMetadata& alpha = fields[4];
  EXPECT_EQ(alpha.label, "alpha");
  // Without metadata the key doubles as the label and the group stays empty, whereas "limit" is
  // grouped under "Video".
  EXPECT_EQ(alpha.group, "");
  EXPECT_EQ(alpha.description, "This option has no editing metadata.");
  EXPECT_EQ(alpha.schema.type, "unknown");
  EXPECT_EQ(alpha.schema.sensitivity, "unknown");
  EXPECT_EQ(alpha.read_only_reason, "Undescribed options are file managed.");
  EXPECT_EQ(alpha.effect, "");
}

TEST(ConfigurationStatesTest, StatesOfExtractorSettings) {
  auto r = NewDefaultRegistry();
  config::Config cfg;
  cfg.extractors["reddit"] = Settings1(false);
  // An unknown extractor yields no state, so the count stays at 29, the same as the number of
  // fields.
  cfg.extractors["nosuch"] = Settings1(false);
  const auto states = r->ConfigurationStates(cfg);
  ASSERT_EQ(states.size(), 29u);
  EXPECT_EQ(states[5].path, "extractors.reddit.enable");
  EXPECT_EQ(states[5].value, config::SettingValue(false));
  EXPECT_EQ(states[28].path, "extractors.basic.enable");
  // basic is missing from the configuration, so its state falls back to the default.
  EXPECT_EQ(states[28].value, config::SettingValue(true));
}

TEST(RegisterSettingsTest, HandsEnableFieldsToCatalogOnce) {
  ASSERT_TRUE(RegisterSettings());
  ASSERT_TRUE(RegisterSettings());  // later calls give the first result
  // Looks the field up in the config catalog, which shows that registration crossed over to that
  // module.
  const config::FieldMetadata* basic = config::ExtractorSetting("extractors.basic.enable");
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(basic->label, "Enable Basic");
  EXPECT_NE(config::ExtractorSetting("extractors.ytdlp.enable"), nullptr);
}

TEST(ReplaceTest, TakesOverListAndDefaults) {
  auto a = mustNewRegistry({Fake("One")});
  auto b = NewDefaultRegistry();
  a->Replace(*b);
  EXPECT_EQ(a->Extractors().size(), 20u);
  // "one" was enabled in the old registry. After Replace its name is no longer known and the
  // answer is false.
  EXPECT_FALSE(a->EnabledDefault("one"));
  EXPECT_TRUE(a->EnabledDefault("basic"));
}

}  // namespace
}  // namespace vesko::server::extractor
