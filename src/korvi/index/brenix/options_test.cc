/*
 * Checks how a Brenix index reads its JSON options and how the segment plugin and index type
 * registries answer lookups. Two tables drive most of it: one expects option errors from
 * Brenix::New, the other expects New to succeed and Open to report the error. The fixture refills
 * the process-wide plugin registry before each of its tests, because New needs a default plugin
 * and forced versions are looked up among the registered ones. The remaining tests cover
 * callbacks, registration, a wait before Open, and error text and kind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/test_segment.h"
#include "korvi/registry/registry.h"

namespace brenix {
namespace {

using nlohmann::json;

// Gives the tests a known plugin set: type "dru" in versions 11 to 17, with 17 as the default. The
// expected versions and the "supported: [...]" lists in the tests depend on exactly this set.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plugins registered by an earlier test in the same process would otherwise show up in the
    // supported lists or remain the default.
    ResetSegmentPluginsForTesting();
    RegisterSegmentPlugin(std::make_shared<testing::TestPlugin>("dru", 17), true);
    // The counter is unsigned, but the loop ends when v reaches 10, well before it could wrap
    // below zero. Passing false leaves 17 as the default.
    for (std::uint32_t v = 16; v >= 11; --v) {
      RegisterSegmentPlugin(std::make_shared<testing::TestPlugin>("dru", v), false);
    }
  }
};

TEST_F(OptionsTest, CreationOptionsTable) {
  struct Case {
    const char* name;
    json options;
    std::string error;  // empty: creation succeeds
    // The initial values from here on are what an index reports when the option is absent, so a
    // row spells out just the fields up to the last one it changes.
    int keep = 1;
    double retention = 0.5;
    std::chrono::nanoseconds interval{0};
    std::uint32_t version = 17;
  };
  // A braced list of string-keyed pairs becomes a JSON object, while an option-free row needs
  // json::object(), since empty braces would give null. Worked numbers for numSnapshotsToKeep: 2.9
  // becomes 2, 0 and -3 leave 1, and 1e300 ends at 1 << 30, which is 1073741824. A forced version
  // of 1e300 saturates at the largest signed 64-bit value, as its error text shows.
  const std::vector<Case> cases = {
      {"defaults", json::object(), ""},
      {"keep zero keeps default", {{"numSnapshotsToKeep", 0}}, "", 1},
      {"keep negative keeps default", {{"numSnapshotsToKeep", -3}}, "", 1},
      {"keep float truncates", {{"numSnapshotsToKeep", 2.9}}, "", 2},
      {"keep integer", {{"numSnapshotsToKeep", 4}}, "", 4},
      // Out-of-range numbers saturate instead of wrapping (or, for floats,
      // converting with undefined behaviour).
      {"keep huge float", {{"numSnapshotsToKeep", 1e300}}, "", 1 << 30},
      {"keep huge negative float keeps default", {{"numSnapshotsToKeep", -1e300}}, "", 1},
      {"unsupported huge version",
       {{"forceSegmentVersion", 1e300}, {"forceSegmentType", "dru"}},
       "unsupported version 9223372036854775807 for segment type: dru"},
      {"keep text refused", {{"numSnapshotsToKeep", "2"}}, "numSnapshotsToKeep parse err: expects int or float64 value"},
      {"retention one", {{"rollbackRetentionFactor", 1}}, "", 1, 1.0},
      {"retention integer zero", {{"rollbackRetentionFactor", 0}}, "", 1, 0.0},
      {"retention float", {{"rollbackRetentionFactor", 0.25}}, "", 1, 0.25},
      {"retention too big", {{"rollbackRetentionFactor", 1.5}}, "rollbackRetentionFactor must be between 0 and 1"},
      {"retention negative", {{"rollbackRetentionFactor", -0.1}}, "rollbackRetentionFactor must be between 0 and 1"},
      {"retention text refused",
       {{"rollbackRetentionFactor", "0.5"}},
       "rollbackRetentionFactor parse err: expects float64, float32 or int value"},
      {"interval text", {{"rollbackSamplingInterval", "10m"}}, "", 1, 0.5, std::chrono::minutes(10)},
      {"interval number refused",
       {{"rollbackSamplingInterval", 600}},
       "rollbackSamplingInterval parse err: expects a duration string"},
      {"interval bad text", {{"rollbackSamplingInterval", "ten"}}, "rollbackSamplingInterval parse err: "},
      {"version without type",
       {{"forceSegmentVersion", 16}},
       "forceSegmentVersion set to 16, must also specify forceSegmentType"},
      {"version with non-text type",
       {{"forceSegmentVersion", 16}, {"forceSegmentType", 3}},
       "forceSegmentVersion set to 16, must also specify forceSegmentType"},
      {"version and type", {{"forceSegmentVersion", 16}, {"forceSegmentType", "dru"}}, "", 1, 0.5, {}, 16},
      {"version as float", {{"forceSegmentVersion", 16.0}, {"forceSegmentType", "dru"}}, "", 1, 0.5, {}, 16},
      {"version zero forces nothing", {{"forceSegmentVersion", 0}, {"forceSegmentType", "dru"}}, "", 1, 0.5, {}, 17},
      {"empty type forces nothing", {{"forceSegmentVersion", 12}, {"forceSegmentType", ""}}, "", 1, 0.5, {}, 17},
      {"version as text ignored", {{"forceSegmentVersion", "16"}}, "", 1, 0.5, {}, 17},
      {"unknown version",
       {{"forceSegmentVersion", 18}, {"forceSegmentType", "dru"}},
       "unsupported version 18 for segment type: dru, supported: [11 12 13 14 15 16 17]"},
      {"unknown type",
       {{"forceSegmentVersion", 1}, {"forceSegmentType", "alt"}},
       "unsupported segment type: alt, supported: [dru]"},
      {"unknown keys ignored", {{"whatever", json::array({1, 2})}, {"read_only", "yes"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Brenix::New("", c.options, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(b.has_value());
      // Compares a prefix, so a row can stop where the duration parser's own wording begins, as
      // "rollbackSamplingInterval parse err: " does. If the actual text is shorter than the
      // expected one, substr returns all of it and the comparison fails.
      EXPECT_EQ(b.error().text().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ((*b)->NumSnapshotsToKeep(), c.keep);
    EXPECT_DOUBLE_EQ((*b)->RollbackRetentionFactor(), c.retention);
    EXPECT_EQ((*b)->RollbackSamplingInterval(), c.interval);
    // Shows which plugin was chosen: forcing 16, as an integer or as 16.0, gives 16, while a
    // forced version of 0 leaves the default 17.
    EXPECT_EQ((*b)->SegPlugin()->Version(), c.version);
    // Holds for the row with "read_only" set to the text "yes" too: a string does not switch the
    // option on.
    EXPECT_FALSE((*b)->ReadOnly());
    EXPECT_TRUE((*b)->SegmentConfiguration().stats);
  }
}

TEST_F(OptionsTest, OpenOptionsTable) {
  struct Case {
    const char* name;
    json options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"path missing", json::object(), "must specify path"},
      {"path is a number", {{"path", 5}}, "must specify path"},
      {"bad lock timeout", {{"path", ""}, {"skorn_timeout", "abc"}}, "invalid duration specified for skorn_timeout: "},
      {"numeric lock timeout ignored", {{"path", ""}, {"skorn_timeout", 2}}, ""},
      {"good lock timeout", {{"path", ""}, {"skorn_timeout", "2s"}}, ""},
      {"in memory", {{"path", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Brenix::New("store", c.options, nullptr);
    // Even the rows with a bad path or timeout must get through New, because these options are
    // checked by Open.
    ASSERT_TRUE(b.has_value()) << b.error().text();
    auto s = (*b)->Open();
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_TRUE((*b)->UnsafeBatch());  // an index in memory never waits for persistence
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text().substr(0, c.error.size()), c.error);
    }
    // Close has to succeed after a refused Open as well, so this runs for both outcomes.
    EXPECT_TRUE((*b)->Close().has_value());
  }
}

TEST_F(OptionsTest, BooleansAndCallbackNames) {
  int events = 0;
  // The callback is found by name through eventCallbackName, so it is registered before the index
  // is created. It counts through a reference to events, which is declared before the index and
  // therefore outlives it.
  RegisterEventCallback("count", [&](const Event&) {
    ++events;
    return true;
  });
  auto b = Brenix::New("", {{"read_only", true}, {"unsafe_batch", true}, {"eventCallbackName", "count"},
                            {"asyncErrorCallbackName", "nobody"}},
                       nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE((*b)->ReadOnly());
  EXPECT_TRUE((*b)->UnsafeBatch());
  (*b)->FireIndexEvent();
  EXPECT_EQ(events, 1);
  // One fired event must be counted as both started and completed, with none left blocking, even
  // though asyncErrorCallbackName names a callback this test does not register.
  EXPECT_EQ((*b)->stats().TotEventTriggerStarted.load(), 1u);
  EXPECT_EQ((*b)->stats().TotEventTriggerCompleted.load(), 1u);
  EXPECT_EQ((*b)->NumEventsBlocking(), 0u);
}

TEST_F(OptionsTest, NoDefaultPlugin) {
  // Undoes the registrations made by SetUp, so New finds no default and fails before any Open.
  ResetSegmentPluginsForTesting();
  auto b = Brenix::New("", json::object(), nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "no default segment plugin is registered");
}

TEST_F(OptionsTest, PluginRegistry) {
  for (std::uint32_t v = 11; v <= 17; ++v) {
    auto p = ChooseSegmentPlugin("dru", v);
    ASSERT_TRUE(p.has_value()) << v;
    EXPECT_EQ((*p)->Version(), v);
  }
  EXPECT_EQ(DefaultSegmentPlugin()->Version(), 17u);

  // Replacing a registered version without making it the default.
  auto replacement = std::make_shared<testing::TestPlugin>("dru", 16);
  RegisterSegmentPlugin(replacement, false);
  // Compares pointers because the old and the new plugin both report version 16; the version alone
  // could not show that the replacement took effect.
  EXPECT_EQ(ChooseSegmentPlugin("dru", 16).value().get(), replacement.get());
  EXPECT_EQ(DefaultSegmentPlugin()->Version(), 17u);
  // Registering the same object again with true moves the default from 17 down to 16, so the
  // default follows the flag and not the highest version.
  RegisterSegmentPlugin(replacement, true);
  EXPECT_EQ(DefaultSegmentPlugin().get(), replacement.get());

  // Adds a second type so that the error below lists two. "alt" comes before "dru" there although
  // it was registered later, so the list does not follow registration order.
  RegisterSegmentPlugin(std::make_shared<testing::TestPlugin>("alt", 2), false);
  auto bad = ChooseSegmentPlugin("qux", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "unsupported segment type: qux, supported: [alt dru]");
}

TEST_F(OptionsTest, IndexTypeRegistration) {
  // This must be the first registration of the type in the process, since a repeated one is
  // refused, as the next call shows.
  ASSERT_TRUE(RegisterBrenixIndexType().has_value());
  auto again = RegisterBrenixIndexType();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().text().find("brenix"), std::string::npos);
  auto make = korvi::registry::IndexTypeConstructorByName("brenix");
  ASSERT_TRUE(static_cast<bool>(make));
  // Declared before the index so that it is destroyed after it.
  korvi::AnalysisQueue queue(1);
  auto index = make("store", json{{"path", ""}}, queue);
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_TRUE((*index)->Open().has_value());
  ASSERT_TRUE((*index)->Close().has_value());
  // Options errors reach the caller of the constructor.
  EXPECT_FALSE(make("store", json{{"numSnapshotsToKeep", "x"}}, queue).has_value());
}

TEST_F(OptionsTest, EpochWaitBeforeOpenFails) {
  auto b = Brenix::New("", {{"path", ""}}, nullptr).value();
  // The wait must return an error at once; on an index that was not opened, blocking for an epoch
  // above 3 would hang the test.
  auto r = b->WaitForRootEpochAbove(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(segment::ErrIndexClosed));
}

// Uses no fixture because it needs no plugins. The text joins source, kind and message, and the
// kind can still be matched after the error is wrapped in another.
TEST(BrenixErrorTest, TextAndKind) {
  const vesko::Error e = BrenixError("persister", ErrPersist, "got err persisting snapshot: disk full");
  EXPECT_EQ(e.text(), "source: persister, persist error: got err persisting snapshot: disk full");
  EXPECT_TRUE(e.Is(ErrPersist));
  EXPECT_FALSE(e.Is(ErrCleanup));
  const vesko::Error wrapped = vesko::Error::Wrap("background", e);
  EXPECT_TRUE(wrapped.Is(ErrPersist));
}

}  // namespace
}  // namespace brenix
