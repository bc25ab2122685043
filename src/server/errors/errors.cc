#include "server/errors/errors.h"

#include "logging/log.h"

namespace vesko::server::errors {

void logCloseBodyFailure(const Error& err) { logging::Warn().Err(err).Msg("failed to close response body"); }

}  // namespace vesko::server::errors
