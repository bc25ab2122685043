// The logging settings of the App section, for the log manager.
#ifndef VESKO_CONFIG_LOG_SETTINGS_H_
#define VESKO_CONFIG_LOG_SETTINGS_H_

#include "config/config.h"
#include "logging/manager.h"

namespace vesko::config {

inline logging::LogSettings LogSettingsOf(const App& app) {
  return logging::LogSettings{app.log_level, app.log_format, app.log_file};
}

}  // namespace vesko::config

#endif  // VESKO_CONFIG_LOG_SETTINGS_H_
