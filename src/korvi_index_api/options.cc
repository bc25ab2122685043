/*
 * Renders the option bits as readable text in a fixed order.
 */
#include "korvi_index_api/options.h"

namespace korvi {

std::string FieldIndexingOptions::String() const {
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (IsIndexed()) add("INDEXED");
  if (IsStored()) add("STORE");
  if (IncludeTermVectors()) add("TV");
  if (IncludeDocValues()) add("DV");
  // Tests turn negative here: bits 1 gives "INDEXED, FN, DV_COMPRESSION, DV_CHUNKING", and even
  // bits 0 lists the last three.
  if (!SkipFreqNorm()) add("FN");
  if (!SkipDVCompression()) add("DV_COMPRESSION");
  if (!SkipDVChunking()) add("DV_CHUNKING");
  if (UseGPU()) add("GPU");
  return out;
}

}  // namespace korvi
