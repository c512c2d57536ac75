#include "server/config/server_config.h"

#include "platform/text/parsing.h"
#include "server/config/server_config_error.h"

#include <unistd.h>

#include <cstdint>
#include <optional>

namespace vorantide::server {
namespace {

// The value when present and not empty.
const std::string* present(const Environment& environment, const std::string& name) {
  auto it = environment.find(name);
  return it == environment.end() || it->second.empty() ? nullptr : &it->second;
}

std::string required(const Environment& environment, const std::string& name) {
  const std::string* value = present(environment, name);
  if (!value) throw ServerConfigError::missingEnvironmentVariable(name);
  return *value;
}

std::string optional(const Environment& environment, const std::string& name, const std::string& fallback) {
  const std::string* value = present(environment, name);
  return value ? *value : fallback;
}

int portFrom(const Environment& environment) {
  const std::string* raw = present(environment, "VORANTIDE_SERVER_PORT");
  if (!raw) return 8080;
  std::optional<std::int64_t> port = platform::text::parseStrictInt64(*raw);
  if (!port || *port < 1 || *port > 65535) throw ServerConfigError::invalidPort(*raw);
  return static_cast<int>(*port);
}

// A limit: absent or empty gives the default; otherwise the value must read as the port's does
// and lie within 1...max.
std::int64_t limitFrom(const Environment& environment, const std::string& name, std::int64_t fallback,
                       std::int64_t max) {
  const std::string* raw = present(environment, name);
  if (!raw) return fallback;
  std::optional<std::int64_t> value = platform::text::parseStrictInt64(*raw);
  if (!value || *value < 1 || *value > max) throw ServerConfigError::invalidValue(name, *raw);
  return *value;
}

// The largest values the settings accept: PostgreSQL's for a time-out in milliseconds, Linux's
// for keepalive timing.
constexpr std::int64_t kMaxMilliseconds = 2147483647;
constexpr std::int64_t kMaxKeepaliveSeconds = 32767;
constexpr std::int64_t kMaxKeepaliveCount = 127;
// A day: far beyond what any service manager waits for a stop.
constexpr std::int64_t kMaxShutdownGraceSeconds = 86400;

} // namespace

ServerConfig ServerConfig::fromEnvironment(const Environment& environment) {
  ServerConfig config;
  config.databaseURL = required(environment, "DATABASE_URL");
  config.adminToken = required(environment, "VORANTIDE_ADMIN_TOKEN");
  config.host = optional(environment, "VORANTIDE_SERVER_HOST", "127.0.0.1");
  config.port = portFrom(environment);
  config.publicURL = optional(environment, "VORANTIDE_PUBLIC_URL", kDefaultPublicURL);
  config.serverID = optional(environment, "VORANTIDE_SERVER_ID", "vorantide");
  config.wechatAppID = required(environment, "WECHAT_APPID");
  config.wechatSecret = required(environment, "WECHAT_SECRET");
  config.wechatAPIBase = optional(environment, "VORANTIDE_WECHAT_API_BASE", kWechatAPIBase);
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const ServerConfig defaults;
  config.databasePoolWait = milliseconds(
      limitFrom(environment, "VORANTIDE_DATABASE_POOL_WAIT_MS", defaults.databasePoolWait.count(), kMaxMilliseconds));
  config.databaseStatementTimeout =
      milliseconds(limitFrom(environment, "VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS",
                             defaults.databaseStatementTimeout.count(), kMaxMilliseconds));
  config.databaseKeepaliveIdle = seconds(limitFrom(environment, "VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS",
                                                   defaults.databaseKeepaliveIdle.count(), kMaxKeepaliveSeconds));
  config.databaseKeepaliveInterval =
      seconds(limitFrom(environment, "VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS",
                        defaults.databaseKeepaliveInterval.count(), kMaxKeepaliveSeconds));
  config.databaseKeepaliveCount = static_cast<int>(limitFrom(environment, "VORANTIDE_DATABASE_KEEPALIVE_COUNT",
                                                             defaults.databaseKeepaliveCount, kMaxKeepaliveCount));
  config.databaseRequestDeadline = milliseconds(limitFrom(environment, "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS",
                                                          config.databaseStatementTimeout.count(), kMaxMilliseconds));
  config.shutdownGrace = seconds(limitFrom(environment, "VORANTIDE_SHUTDOWN_GRACE_SECONDS",
                                           defaults.shutdownGrace.count(), kMaxShutdownGraceSeconds));
  if (const std::string* level = present(environment, "LOG_LEVEL")) {
    std::optional<platform::log::Level> named = platform::log::levelFromName(*level);
    if (!named) throw ServerConfigError::invalidValue("LOG_LEVEL", *level);
    config.logLevel = *named;
  }
  return config;
}

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition wins, as getenv sees it.
    environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return environment;
}

} // namespace vorantide::server
