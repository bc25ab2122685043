/*
 * Reads a longitude and latitude out of a mapping value or decoded JSON. Both overloads collect
 * coordinates in a Found and return a point only when both halves were set. The mapping overload
 * runs its stages in order, so accessors have the last word; the JSON overload takes one branch by
 * type.
 */
#include "korvi/geo/extract.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "korvi/util/extract.h"

namespace korvi::geo {

namespace {

// The coordinates found so far.
struct Found {
  Point point;
  bool lon = false;
  bool lat = false;

  // A template because it is fed both mapping values and JSON. A value that is not a number leaves
  // an earlier coordinate in place.
  template <class V>
  void SetLon(const V& value) {
    if (auto [v, ok] = util::ExtractNumericValFloat64(value); ok) {
      point.Lon = v;
      lon = true;
    }
  }
  template <class V>
  void SetLat(const V& value) {
    if (auto [v, ok] = util::ExtractNumericValFloat64(value); ok) {
      point.Lat = v;
      lat = true;
    }
  }
  std::optional<Point> Result() const {
    // Tested by flags, since 0 is a valid coordinate.
    if (lon && lat) return point;
    return std::nullopt;
  }
};

// "lat, lon", or a geohash.
void ReadText(std::string_view text, Found& found) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) {
    if (text.size() <= kGeoHashMaxLength) {
      found.point = DecodeGeoHash(text);
      found.lon = found.lat = true;
    }
    return;
  }
  // Exactly two parts: a second comma makes three or more.
  if (text.find(',', comma + 1) != std::string_view::npos) return;
  // Text puts latitude first, the reverse of the list form: "52.5, 13.4" gives Lat 52.5 and Lon
  // 13.4. If either half fails to parse, its flag stays unset and the text gives no point.
  if (auto lat = ParseFloat(vesko::TrimASCIISpace(text.substr(0, comma)))) {
    found.point.Lat = *lat;
    found.lat = true;
  }
  if (auto lon = ParseFloat(vesko::TrimASCIISpace(text.substr(comma + 1)))) {
    found.point.Lon = *lon;
    found.lon = true;
  }
}

bool HasPrefixFold(std::string_view name, std::string_view lower_prefix) {
  // Only the start of the name is compared, so "Longitude" and "LNG" both match.
  return name.size() >= lower_prefix.size() && vesko::EqualFoldASCII(name.substr(0, lower_prefix.size()), lower_prefix);
}

}  // namespace

std::optional<Point> ExtractGeoPoint(const mapping::Value& value, const GeoPointLike* accessors) {
  using Kind = mapping::Value::Kind;
  // Returns before the accessors are asked, so a null value gives nothing even when they are
  // supplied.
  if (value.kind() == Kind::Null) return std::nullopt;
  Found found;
  const auto& items = value.items();

  if ((value.kind() == Kind::List || value.kind() == Kind::Array) && items.size() == 2) {
    found.SetLon(items[0]);
    found.SetLat(items[1]);
  }

  if (value.kind() == Kind::Text) ReadText(value.text(), found);

  if (value.kind() == Kind::Map && value.text_keys()) {
    const auto& keys = value.keys();
    // The choice between "lon" and "lng" waits until all keys are seen, so it does not depend on
    // their order.
    const mapping::Value* lon = nullptr;
    const mapping::Value* lng = nullptr;
    const mapping::Value* lat = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const mapping::Value** slot = keys[i] == "lon"   ? &lon
                                    : keys[i] == "lng" ? &lng
                                    : keys[i] == "lat" ? &lat
                                                       : nullptr;
      // The first entry of a key counts.
      if (slot != nullptr && *slot == nullptr) *slot = &items[i];
    }
    // Presence decides, not content: a "lon" that is not a number still keeps "lng" from being
    // read.
    if (lon != nullptr) {
      found.SetLon(*lon);
    } else if (lng != nullptr) {
      found.SetLon(*lng);
    }
    if (lat != nullptr) found.SetLat(*lat);
  }

  if (value.kind() == Kind::Record) {
    const auto& members = value.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Hidden members still take up an index, which keeps members and items in step.
      if (!members[i].visible) continue;
      const std::string& name = members[i].name;
      if (HasPrefixFold(name, "lon") || HasPrefixFold(name, "lng")) {
        // When several names match, the last numeric one wins.
        found.SetLon(items[i]);
      } else if (HasPrefixFold(name, "lat")) {
        found.SetLat(items[i]);
      }
    }
  }

  // Each coordinate is replaced separately, so an accessor may complete a half-read point.
  if (accessors != nullptr) {
    if (auto lon = accessors->Lon()) {
      found.point.Lon = *lon;
      found.lon = true;
    } else if (auto lng = accessors->Lng()) {
      found.point.Lon = *lng;
      found.lon = true;
    }
    if (auto lat = accessors->Lat()) {
      found.point.Lat = *lat;
      found.lat = true;
    }
  }
  return found.Result();
}

std::optional<Point> ExtractGeoPoint(const nlohmann::json& value) {
  Found found;
  if (value.is_array()) {
    if (value.size() == 2) {
      found.SetLon(value[0]);
      found.SetLat(value[1]);
    }
  } else if (value.is_string()) {
    ReadText(value.get_ref<const std::string&>(), found);
  } else if (value.is_object()) {
    // As with maps, a present "lon" hides "lng" whatever it holds.
    if (auto it = value.find("lon"); it != value.end()) {
      found.SetLon(*it);
    } else if (auto it = value.find("lng"); it != value.end()) {
      found.SetLon(*it);
    }
    if (auto it = value.find("lat"); it != value.end()) found.SetLat(*it);
  }
  return found.Result();
}

}  // namespace korvi::geo
