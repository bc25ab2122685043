// The language models that ship inside the executable.
#ifndef VESKO_LEXOTA_MODELS_EMBEDDED_H_
#define VESKO_LEXOTA_MODELS_EMBEDDED_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace lexota {

// One embedded model file: a language code ("en"), a file name
// ("bigrams.pb.bin.zip") and its bytes, which live as long as the process.
struct EmbeddedModelFile {
  std::string_view code;
  std::string_view name;
  vesko::Bytes contents;
};

// Every embedded model file, ordered by code and name.
const std::vector<EmbeddedModelFile>& EmbeddedModelFiles();

// Registers the embedded model sets with the process-wide registry, one set
// per language code. Safe to call more than once.
void RegisterEmbeddedModels();

}  // namespace lexota

#endif  // VESKO_LEXOTA_MODELS_EMBEDDED_H_
