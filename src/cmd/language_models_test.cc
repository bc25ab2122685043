// The program registers its language models before any command runs
// (main.cc); the commands that these tests run inside the test program find
// them the same way.
#include "lexota/models/embedded.h"

namespace {

[[maybe_unused]] const bool kLanguageModelsRegistered = (lexota::RegisterEmbeddedModels(), true);

}  // namespace
