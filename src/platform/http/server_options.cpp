/*
 * Turns a log level name, or the LOG_LEVEL environment variable, into a level, falling back to
 * info when the name is absent or unknown.
 */
#include "platform/http/server_options.h"

#include <cstdlib>

namespace vorantide::platform::http {

log::Level logLevelFromName(std::optional<std::string_view> name) {
  if (!name) return log::Level::info;
  return log::levelFromName(*name).value_or(log::Level::info);
}

log::Level logLevelFromEnvironment() {
  const char* value = std::getenv("LOG_LEVEL");
  return logLevelFromName(value ? std::optional<std::string_view>(value) : std::nullopt);
}

} // namespace vorantide::platform::http
