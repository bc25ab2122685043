// The background upkeep of one opening of the indexes: named tasks run one
// after another in a task of their own, stopped by cancelling the runner's
// context, their failures gathered for whoever waits for the runner.
#ifndef VESKO_SERVER_INDEXER_MAINTENANCE_H_
#define VESKO_SERVER_INDEXER_MAINTENANCE_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace vesko::server::indexer {

struct maintenanceTask {
  std::string name;
  std::function<Status(const CancelToken&)> run;
};

struct maintenanceResult {
  std::string name;
  std::optional<Error> error;
};

class maintenanceRunner {
 public:
  maintenanceRunner() = default;
  // Cancels and waits.
  ~maintenanceRunner();
  maintenanceRunner(const maintenanceRunner&) = delete;
  maintenanceRunner& operator=(const maintenanceRunner&) = delete;

  // Starts the tasks in a background task; later calls do nothing.
  void start(std::vector<maintenanceTask> tasks);
  // Stops the tasks: none starts after this, the running one sees its
  // context cancelled.
  void cancel() { source_.Cancel(); }
  // Waits for the background task; the failures as "<task>: <error>",
  // joined by new lines (the first one kept as the cause), or success.
  Status wait();

  const CancelToken token() const { return source_.token(); }

 private:
  CancelSource source_;
  std::once_flag started_;
  std::thread worker_;
  std::mutex waitMu_;  // serialises joining the worker
  std::mutex mu_;
  std::vector<maintenanceResult> results_;  // guarded by mu_
};

}  // namespace vesko::server::indexer

#endif  // VESKO_SERVER_INDEXER_MAINTENANCE_H_
