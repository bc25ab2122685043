/*
 * Turns points and shapes into index fields in two stages: construction fixes the stored bytes,
 * and Analyze derives what gets searched. Point and shape fields finish Analyze alike, handing a
 * list of term views to WholeTermFrequency and taking their length from that list. The version-2
 * shape instead fills cell lists, scores and a bounding box, which stay empty or zero until
 * Analyze has run. Both shape classes route their factories through a private Make, which turns a
 * failed shape into a null pointer.
 */
#include "korvi/document/geo.h"

#include <fmt/format.h>

#include "base/size.h"
#include "korvi/analysis/freq.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::document {

// --- GeoPointField ---

GeoPointField::GeoPointField(std::string name, std::vector<std::uint64_t> array_positions,
                             FieldIndexingOptions options, double lon, double lat)
    : FieldBase(std::move(name), std::move(array_positions), options | kGeoDocValueOptions, std::string(), 8) {
  char buf[numeric::kMaxPrefixCodedLength];
  // The hash bits travel as a signed integer, and Lat and Lon cast them back to unsigned, so the
  // casts must stay paired. Longitude comes first in the argument list.
  const auto hash = static_cast<std::int64_t>(geo::MortonHash(lon, lat));
  value_.assign(buf, numeric::EncodePrefixCodedUnchecked(hash, 0, buf));
}

GeoPointField::GeoPointField(StoredTag, std::string name, std::vector<std::uint64_t> array_positions,
                             std::string value)
    : FieldBase(std::move(name), std::move(array_positions), 0x01 | 0x02 | 0x08, std::move(value), 0) {
  // Read from value_ because the parameter has already been moved into the base. An 11-byte stored
  // hash counts as 11 here, where the coordinate constructor reports 8.
  num_plain_text_bytes_ = value_.size();
}

std::unique_ptr<GeoPointField> GeoPointField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                         std::string value) {
  return std::unique_ptr<GeoPointField>(
      new GeoPointField(StoredTag{}, std::move(name), std::move(array_positions), std::move(value)));
}

// Emits the full value first, then either the plugin's tokens or coarser prefixes of the same
// hash, never both. A value that does not decode still yields one term, itself.
void GeoPointField::Analyze() {
  // The terms are views, so owned, bufs and value_ must stay alive and unchanged until
  // WholeTermFrequency returns.
  std::vector<std::string> owned;
  std::vector<std::string_view> terms{value_};
  char bufs[7][numeric::kMaxPrefixCodedLength];
  if (plugin_) {
    auto lat = Lat();
    auto lon = Lon();
    if (lat && lon) {
      owned = plugin_->GetIndexTokens(geo::GeoPoint(*lon, *lat));
      for (const auto& t : owned) terms.push_back(t);
    }
  } else if (auto decoded = numeric::PrefixCodedInt64(value_)) {
    int i = 0;
    // Shifts run 9, 18, 27, 36, 45, 54, 63: seven rounds, exactly the rows in bufs, so a smaller
    // step would need more rows. Each round has its own row because earlier terms still point into
    // theirs.
    for (unsigned shift = 9; shift < 64; shift += 9, ++i) {
      terms.emplace_back(bufs[i], numeric::EncodePrefixCodedUnchecked(*decoded, shift, bufs[i]));
    }
  }
  length_ = static_cast<std::int64_t>(terms.size());
  frequencies_ = analysis::WholeTermFrequency(terms, array_positions_, options_);
  analyzed_ = true;
}

std::size_t GeoPointField::Size() const { return BaseSize(sizeof(GeoPointField)); }

// Recomputed from value_ on each call, so the result is the position the hash can represent, not
// the exact input. Undecodable bytes surface as an error here, not at construction.
vesko::Result<double> GeoPointField::Lat() const {
  VESKO_ASSIGN_OR_RETURN(std::int64_t i, numeric::PrefixCodedInt64(value_));
  return geo::MortonUnhashLat(static_cast<std::uint64_t>(i));
}

vesko::Result<double> GeoPointField::Lon() const {
  VESKO_ASSIGN_OR_RETURN(std::int64_t i, numeric::PrefixCodedInt64(value_));
  return geo::MortonUnhashLon(static_cast<std::uint64_t>(i));
}

std::string GeoPointField::String() const { return fmt::format("&document.GeoPointField{{{}}}", BaseString()); }

// --- GeoShapeField ---

GeoShapeField::GeoShapeField(std::string name, std::vector<std::uint64_t> array_positions,
                             FieldIndexingOptions options, std::string value, std::shared_ptr<const geo::Shape> shape,
                             std::string encoded)
    : FieldBase(std::move(name), std::move(array_positions), options, std::move(value), 0),
      shape_(std::move(shape)),
      encoded_(std::move(encoded)) {
  num_plain_text_bytes_ = value_.size();
}

std::unique_ptr<GeoShapeField> GeoShapeField::Make(std::string name, std::vector<std::uint64_t> array_positions,
                                                   vesko::Result<std::shared_ptr<const geo::Shape>> shape,
                                                   FieldIndexingOptions options) {
  if (!shape) return nullptr;
  // The text and the encoding must both be taken before the shape is moved into the constructor
  // below.
  auto text = (*shape)->Value();
  if (!text) return nullptr;
  std::string encoded = "##" + (*shape)->Encode() + "##";
  return std::unique_ptr<GeoShapeField>(new GeoShapeField(std::move(name), std::move(array_positions),
                                                          options | kGeoDocValueOptions, std::move(*text),
                                                          std::move(*shape), std::move(encoded)));
}

std::unique_ptr<GeoShapeField> GeoShapeField::New(std::string name, std::vector<std::uint64_t> array_positions,
                                                  const geo::ShapeRecord& record, FieldIndexingOptions options) {
  return Make(std::move(name), std::move(array_positions), geo::ShapeFromRecord(record), options);
}

std::unique_ptr<GeoShapeField> GeoShapeField::NewCollection(std::string name,
                                                            std::vector<std::uint64_t> array_positions,
                                                            const std::vector<geo::ShapeRecord>& records,
                                                            FieldIndexingOptions options) {
  return Make(std::move(name), std::move(array_positions), geo::CollectionFromRecords(records), options);
}

std::unique_ptr<GeoShapeField> GeoShapeField::FromStored(std::string name, std::vector<std::uint64_t> array_positions,
                                                         std::string value) {
  return std::unique_ptr<GeoShapeField>(
      new GeoShapeField(std::move(name), std::move(array_positions), 0x01 | 0x08, std::move(value), nullptr, {}));
}

void GeoShapeField::Analyze() {
  std::vector<std::string> tokens;
  // Without the plugin, or without a held shape as after FromStored, the token list stays empty
  // and the length is 0.
  if (auto plugin = geo::GetSpatialAnalyzerPlugin("s2"); plugin && shape_) tokens = plugin->GetIndexTokens(*shape_);
  std::vector<std::string_view> terms(tokens.begin(), tokens.end());
  length_ = static_cast<std::int64_t>(terms.size());
  frequencies_ = analysis::WholeTermFrequency(terms, array_positions_, options_);
  analyzed_ = true;
}

std::size_t GeoShapeField::Size() const { return BaseSize(sizeof(GeoShapeField)) + encoded_.size(); }

vesko::Result<std::shared_ptr<const GeoJSON>> GeoShapeField::GeoShape() const {
  // A held shape is shared, not copied. Otherwise value_ is parsed anew on each call, since the
  // result is not kept.
  if (shape_) return std::shared_ptr<const GeoJSON>(shape_);
  VESKO_ASSIGN_OR_RETURN(auto shape, geo::ParseShape(value_));
  return std::shared_ptr<const GeoJSON>(std::move(shape));
}

std::string GeoShapeField::String() const { return fmt::format("&document.GeoShapeField{{{}}}", BaseString()); }

// --- GeoShapeV2Field ---

GeoShapeV2Field::GeoShapeV2Field(std::string name, std::shared_ptr<const geo::Shape> shape,
                                 FieldIndexingOptions options)
    : name_(std::move(name)), shape_(std::move(shape)), options_(options), shape_bytes_(shape_->Encode()) {}

std::unique_ptr<GeoShapeV2Field> GeoShapeV2Field::Make(std::string name,
                                                       vesko::Result<std::shared_ptr<const geo::Shape>> shape,
                                                       FieldIndexingOptions options) {
  // Must precede construction, because the constructor calls Encode through the pointer. That call
  // also relies on shape_ being declared before shape_bytes_, as members initialize in declaration
  // order.
  if (!shape) return nullptr;
  return std::unique_ptr<GeoShapeV2Field>(new GeoShapeV2Field(std::move(name), std::move(*shape), options));
}

std::unique_ptr<GeoShapeV2Field> GeoShapeV2Field::New(std::string name, const geo::ShapeRecord& record,
                                                      FieldIndexingOptions options) {
  return Make(std::move(name), geo::ShapeFromRecord(record), options);
}

std::unique_ptr<GeoShapeV2Field> GeoShapeV2Field::NewCollection(std::string name,
                                                                const std::vector<geo::ShapeRecord>& records,
                                                                FieldIndexingOptions options) {
  return Make(std::move(name), geo::CollectionFromRecords(records), options);
}

void GeoShapeV2Field::Analyze() {
  auto [inner, cross] = shape_->IndexCells();
  inner_ = std::move(inner);
  cross_ = std::move(cross);
  // Restarting the sums, and clearing bbox_ below, lets a repeated Analyze replace earlier results
  // instead of adding to them.
  score_inner_ = score_cross_ = 0;
  for (auto c : inner_) score_inner_ += geo::CellWeight(c);
  for (auto c : cross_) score_cross_ += geo::CellWeight(c);
  bbox_.clear();
  if (auto box = shape_->BoundingBox()) {
    // Only an envelope is recorded; no box, or another kind, leaves bbox_ empty. env points into
    // box and is valid only inside this block.
    if (const auto* env = dynamic_cast<const geo::Shape*>(box.get());
        env && env->Kind() == vesko::platform::geojson::ShapeType::kEnvelope) {
      bbox_ = env->Encode();
    }
  }
}

std::size_t GeoShapeV2Field::Size() const {
  // Counts cells by number, not vector capacity, and leaves out the object behind shape_.
  return sizeof(GeoShapeV2Field) + vesko::size::SizeOfPtr + name_.size() +
         (inner_.size() + cross_.size()) * vesko::size::SizeOfUint64 + bbox_.size() + shape_bytes_.size();
}

}  // namespace korvi::document
