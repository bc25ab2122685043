/*
 * Keeps one process-wide table of segment formats, looked up by type and then version, with a
 * separate default. Registering and resetting take its lock exclusively, lookups take it shared.
 * Lookups return a shared pointer copied under the lock, so a plugin already handed out outlives
 * its replacement or a reset.
 */
#include "korvi/index/brenix/plugin.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace brenix {
namespace {

struct Registry {
  // Registration happens at start-up, but a lock keeps late registrations
  // (tests, tools) from racing with readers at no measurable cost.
  std::shared_mutex mu;
  // The transparent std::less<> lets a lookup by string_view run without building a string;
  // ordered maps also make the names and versions in error texts come out sorted.
  std::map<std::string, std::map<std::uint32_t, std::shared_ptr<SegmentPlugin>>, std::less<>> plugins;
  std::shared_ptr<SegmentPlugin> default_plugin;
};

Registry& TheRegistry() {
  // Created on first use, which the language makes thread-safe, and never deleted, so destructors
  // running at exit can still reach it.
  static Registry* r = new Registry();
  return *r;
}

// "[a b c]"
template <class T>
std::string ListText(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ' ';
    out += fmt::format("{}", items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

void RegisterSegmentPlugin(std::shared_ptr<SegmentPlugin> plugin, bool make_default) {
  // A null plugin changes nothing, not even the default when make_default is set.
  if (!plugin) return;
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.plugins[std::string(plugin->Type())][plugin->Version()] = plugin;
  if (make_default) r.default_plugin = std::move(plugin);
}

std::shared_ptr<SegmentPlugin> DefaultSegmentPlugin() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.default_plugin;
}

vesko::Result<std::shared_ptr<SegmentPlugin>> ChooseSegmentPlugin(std::string_view type, std::uint32_t version) {
  Registry& r = TheRegistry();
  // Held to the end because the error texts walk the maps too.
  std::shared_lock lock(r.mu);
  auto t = r.plugins.find(type);
  if (t == r.plugins.end()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : r.plugins) names.push_back(name);
    return vesko::Fail(fmt::format("unsupported segment type: {}, supported: {}", type, ListText(names)));
  }
  auto v = t->second.find(version);
  if (v == t->second.end()) {
    std::vector<std::uint32_t> versions;
    for (const auto& [ver, _] : t->second) versions.push_back(ver);
    return vesko::Fail(fmt::format("unsupported version {} for segment type: {}, supported: {}", version, type,
                                   ListText(versions)));
  }
  return v->second;
}

void ResetSegmentPluginsForTesting() {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.plugins.clear();
  r.default_plugin.reset();
}

vesko::Status SegmentPlugin::WriteSegmentTo(segment::Segment& /*segment*/, korvi::WriteCloser& /*out*/) {
  return vesko::Fail("no stream-writing segment implementation found");
}

}  // namespace brenix
