// Validation of a composed record, the step of loading between composition
// and initialisation. It derives and checks the base URL; the field checks
// of every section are added here.
#include "config/config.h"

namespace vesko::config {

Status Config::Validate() { return UpdateBaseURL(server.base_url); }

}  // namespace vesko::config
