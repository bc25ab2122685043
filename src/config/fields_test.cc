#include "config/fields.h"

#include <gtest/gtest.h>

#include "config/setting.h"
#include "config/store.h"

namespace vesko::config {
namespace {

// One plain setting of the table with a value other than its default.
struct Probe {
  std::string path;
  Value value;          // as a configuration layer gives it
  SettingValue expect;  // as the settings editor then reads it
};

template <class R>
void CollectProbes(const R& defaults, const std::string& prefix, std::vector<Probe>& out) {
  ForEachField<R>([&](const auto& field) {
    using Member = typename std::decay_t<decltype(field)>::MemberType;
    const std::string path = prefix.empty() ? field.key : prefix + "." + field.key;
    const Member& d = defaults.*(field.member);
    if constexpr (std::is_same_v<Member, bool>) {
      out.push_back({path, Value(!d), SettingValue(!d)});
    } else if constexpr (std::is_same_v<Member, std::int64_t>) {
      out.push_back({path, Value(d + 7), SettingValue(d + 7)});
    } else if constexpr (std::is_same_v<Member, double>) {
      out.push_back({path, Value(d + 0.25), SettingValue(d + 0.25)});
    } else if constexpr (std::is_same_v<Member, std::string>) {
      out.push_back({path, Value("x-" + path), SettingValue("x-" + path)});
    } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
      out.push_back({path, Value(Value::List{"a", "b"}), SettingValue(SettingValue::List{"a", "b"})});
    } else if constexpr (SettingsRecord<Member>) {
      CollectProbes(d, path, out);
    }
    // Tables and lists of records have keys and rows of the user's own.
  });
}

Value::Map Layer(const std::string& path, const Value& v) {
  Value::Map root;
  Value::Map* cur = &root;
  std::string_view rest = path;
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
    Value& next = (*cur)[std::string(rest.substr(0, dot))];
    next = Value(Value::Map{});
    cur = &next.as_map();
  }
  (*cur)[std::string(rest)] = v;
  return root;
}

// Every row of the table is a known setting path, decodes into its member
// and reads back from it: the table alone makes a setting known to the
// layers, the record and the settings editor.
TEST(FieldsTest, EveryPlainSettingTravelsFromLayerToEditor) {
  const Config defaults = CreateDefaultConfig();
  std::vector<Probe> probes;
  CollectProbes(defaults, "", probes);
  ASSERT_GT(probes.size(), 50u);
  for (const Probe& p : probes) {
    EXPECT_EQ(sourceSettingPath(p.path), p.path);
    Config c = CreateDefaultConfig();
    std::vector<std::string> unknown;
    ASSERT_TRUE(DecodeSettings(Value(Layer(p.path, p.value)), c, unknown).has_value()) << p.path;
    EXPECT_TRUE(unknown.empty()) << p.path << ": " << (unknown.empty() ? "" : unknown.front());
    EXPECT_EQ(ToJSON(settingValue(c, p.path)), ToJSON(p.expect)) << p.path;
  }
}

TEST(FieldsTest, UnknownKeysAndWrongKindsAreReported) {
  Config c = CreateDefaultConfig();
  std::vector<std::string> unknown;
  Value::Map layer = Layer("indexer.max_file_size_mib", Value(std::int64_t{5}));
  layer["app"] = Value(Value::Map{{"colour_scheme", Value("dark")}});
  ASSERT_TRUE(DecodeSettings(Value(layer), c, unknown).has_value());
  EXPECT_EQ(unknown, (std::vector<std::string>{"app.colour_scheme", "indexer.max_file_size_mib"}));

  auto bad = DecodeSettings(Value(Layer("indexer.pdf_parser.timeout", Value("soon"))), c, unknown);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid configuration value at indexer.pdf_parser.timeout");
}

}  // namespace
}  // namespace vesko::config
