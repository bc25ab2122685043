/*
 * Keeps the process-wide list of sections that segment writing walks, ordered by type. The first
 * access builds it with three built-in sections; later registrations replace an entry or add one.
 * Separately, it supplies the predicates that claim geo shape and synonym fields.
 */
#include "drux/v17/section.h"

#include <mutex>

#include "base/type_cast.h"
#include "drux/v17/geo_section.h"
#include "drux/v17/inverted.h"
#include "drux/v17/synonym_section.h"

namespace drux::v17 {
namespace {

std::mutex g_registry_mu;

struct Registry {
  std::vector<std::unique_ptr<Section>> owned;
  std::vector<RegisteredSection> sections;

  void Put(std::uint16_t type, std::unique_ptr<Section> s) {
    Section* raw = s.get();
    // A replaced section stays owned here, so a raw pointer copied from the list earlier remains
    // valid.
    owned.push_back(std::move(s));
    for (auto& r : sections) {
      if (r.type == type) {
        r.section = raw;
        return;
      }
    }
    // Inserting before the first larger type keeps the order: with 0, 2 and 3 present, type 1
    // lands before 2.
    auto it = sections.begin();
    while (it != sections.end() && it->type < type) ++it;
    sections.insert(it, RegisteredSection{type, raw});
  }
};

Registry& TheRegistry() {
  static Registry* r = [] {
    // Never deleted, so sections stay usable while other statics are destroyed at exit.
    auto* reg = new Registry;
    reg->Put(kSectionInvertedTextIndex, std::make_unique<InvertedTextSection>());
    reg->Put(kSectionSynonymIndex, std::make_unique<SynonymSection>());
    reg->Put(kSectionGeoShapeIndex, std::make_unique<GeoShapeSection>());
    return reg;
  }();
  return *r;
}

}  // namespace

const std::vector<RegisteredSection>& SegmentSections() { return TheRegistry().sections; }

void RegisterSegmentSection(std::uint16_t type, std::unique_ptr<Section> section) {
  std::lock_guard lock(g_registry_mu);
  TheRegistry().Put(type, std::move(section));
}

const std::vector<std::function<bool(korvi::Field&)>>& FieldClaims() {
  static const std::vector<std::function<bool(korvi::Field&)>> claims = {
      [](korvi::Field& f) { return vesko::CastIfKind<korvi::GeoShapeV2Field>(&f) != nullptr; },
      [](korvi::Field& f) { return vesko::CastIfKind<korvi::SynonymField>(&f) != nullptr; },
  };
  return claims;
}

}  // namespace drux::v17
