// Read-only checks of whether the configured extractors can work: the
// extractor sections applied to a fresh registry, and the external programs
// the enabled extractors need.
#ifndef VESKO_SERVER_DIAGNOSTICS_DIAGNOSTICS_H_
#define VESKO_SERVER_DIAGNOSTICS_DIAGNOSTICS_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "server/extractor/registry.h"
#include "server/types/types.h"

namespace vesko::server::diagnostics {

// A new registry of the built-in extractors in chain order with the
// configuration's `extractors` sections applied. Never touches the registry
// the process runs with. Fails for a section name that is not exactly a
// built-in extractor's lower-case name ("unknown extractor %q; use a lower
// case extractor name") and with the registry's own initialisation error.
Result<std::unique_ptr<extractor::Registry>> Extractors(const config::Config& cfg);

// The dependency checks of a registry, at least one: "extractor.ytdlp" when
// the video extractor is enabled, else the single "extractors" check.
std::vector<types::DiagnosticCheck> Dependencies(const extractor::Registry& registry);

}  // namespace vesko::server::diagnostics

#endif  // VESKO_SERVER_DIAGNOSTICS_DIAGNOSTICS_H_
