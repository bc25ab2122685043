// The check that decides whether an index may be opened with a changed
// mapping without analysing its documents again: only changes that can be
// carried out by ignoring data already stored are accepted (a field removed,
// no longer stored, indexed or kept as doc values); every other change is
// refused with a message that names the rule.
#ifndef KORVI_DELETED_FIELDS_H_
#define KORVI_DELETED_FIELDS_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "korvi/mapping/mapping.h"
#include "korvi_index_api/records.h"

namespace korvi {

// Field name to what is to be ignored of it from now on.
using FieldUpdates = std::unordered_map<std::string, std::shared_ptr<UpdateFieldInfo>>;

// Compares the stored mapping with the updated one. The result holds only
// fields with at least one flag set (empty for equal mappings); an error
// names the first refused change found. Types, properties and paths are
// walked in sorted order, so the same pair of mappings always gives the same
// message. Neither mapping is changed.
vesko::Result<FieldUpdates> DeletedFields(const mapping::IndexMappingImpl& stored,
                                          const mapping::IndexMappingImpl& updated);

}  // namespace korvi

#endif  // KORVI_DELETED_FIELDS_H_
