// The qutebrowser companion: watches the pages a running qutebrowser renders
// through the browser's local DevTools endpoint and submits each one, as
// rendered, to the Vesko server.
//
//   companion::Options o = companion::DefaultOptions();
//   o.veskoURL = "http://127.0.0.1:4433/";
//   Status s = companion::Run(cancel, &submitter, o);  // until `cancel`
#ifndef VESKO_CMD_COMPANION_COMPANION_H_
#define VESKO_CMD_COMPANION_COMPANION_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace vesko::client {
struct Document;
}

namespace vesko::cmd::companion {

using std::chrono::nanoseconds;

// What the companion is told; DefaultOptions holds the defaults.
struct Options {
  std::string devToolsURL = "http://127.0.0.1:9222";
  std::string veskoURL = "http://127.0.0.1:4433/";
  std::string label;
  nanoseconds initialDelay = std::chrono::seconds(1);
  nanoseconds debounce = std::chrono::seconds(10);
  nanoseconds maxWait = std::chrono::seconds(30);
  nanoseconds retryDelay = std::chrono::seconds(30);
  nanoseconds reconnectDelay = std::chrono::seconds(3);
  nanoseconds commandTimeout = std::chrono::seconds(10);
  nanoseconds requestTimeout = std::chrono::seconds(30);
  std::int64_t maxFaviconBytes = 1048576;
  std::string userAgent = "Vesko qutebrowser companion";
};

Options DefaultOptions();

// The companion's only way to the server. An error may carry the server's
// HTTP status (found with client::FindHTTPError).
class DocumentSubmitter {
 public:
  virtual ~DocumentSubmitter() = default;
  virtual Status AddDocumentJSON(client::Document& doc) = 0;
};

// Validates `options`, then watches the browser until `ctx` ends, connecting
// again whenever the browser goes away. Returns the validation error, or
// the context's error once it ends; never anything else.
Status Run(const CancelToken& ctx, DocumentSubmitter* submitter, const Options& options);

}  // namespace vesko::cmd::companion

#endif  // VESKO_CMD_COMPANION_COMPANION_H_
