// Removing old data from the store on request.
#ifndef VESKO_SERVER_MODEL_PURGE_H_
#define VESKO_SERVER_MODEL_PURGE_H_

#include <cstdint>

#include "base/cancel.h"
#include "base/error.h"
#include "base/rfc3339.h"
#include "server/types/types.h"

namespace vesko::server::model {

// The request and result records travel over the API, so they live with the
// other shared JSON records.
using types::PurgeRequest;
using types::PurgeResult;

// A purge's result together with its error: an invalid request keeps
// `dry_run`, any other failure gives an all-zero result.
struct PurgeOutcome {
  PurgeResult result;
  Status status;
};

// Runs in one transaction; cancelling `cancel` rolls everything back.
PurgeOutcome Purge(const CancelToken& cancel, const PurgeRequest& request);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_PURGE_H_
