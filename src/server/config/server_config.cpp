#include "server/config/server_config.h"

#include "platform/text/parsing.h"
#include "server/config/server_config_error.h"

#include <unistd.h>

#include <array>
#include <type_traits>

namespace vorantide::server {
namespace {

// The largest values the settings accept: PostgreSQL's for a time-out in milliseconds, Linux's
// for keepalive timing.
constexpr std::int64_t kMaxMilliseconds = 2147483647;
constexpr std::int64_t kMaxKeepaliveSeconds = 32767;
constexpr std::int64_t kMaxKeepaliveCount = 127;
// A day: far beyond what any service manager waits for a stop.
constexpr std::int64_t kMaxShutdownGraceSeconds = 86400;

constexpr std::string_view kPortName = "VORANTIDE_SERVER_PORT";

using Setting = EnvironmentSetting;

const std::array kSettings{
    Setting{.name = "DATABASE_URL",
            .field = &ServerConfig::databaseURL,
            .required = true,
            .meaning = "PostgreSQL URL, postgresql://user:password@host:port/database (user and database default "
                       "to vorantide, the port to 5432); a sslmode query parameter is honoured, otherwise TLS is "
                       "off."},
    Setting{.name = "VORANTIDE_ADMIN_TOKEN",
            .field = &ServerConfig::adminToken,
            .required = true,
            .meaning = "Bearer token of the administration routes (POST /v1/admin/...)."},
    Setting{.name = "VORANTIDE_SERVER_HOST", .field = &ServerConfig::host, .meaning = "Address to bind."},
    Setting{.name = kPortName, .field = &ServerConfig::port, .max = 65535, .meaning = "Port to bind."},
    Setting{.name = "VORANTIDE_PUBLIC_URL",
            .field = &ServerConfig::publicURL,
            .meaning = "The API address handed to devices at registration and silent login: the address at "
                       "which devices reach this server."},
    Setting{.name = "VORANTIDE_SERVER_ID",
            .field = &ServerConfig::serverID,
            .meaning = "Server id reported by the sync snapshot."},
    Setting{.name = "WECHAT_APPID",
            .field = &ServerConfig::wechatAppID,
            .required = true,
            .meaning = "The WeChat mini-program's app id; used only by WeChat registration and silent login."},
    Setting{.name = "WECHAT_SECRET",
            .field = &ServerConfig::wechatSecret,
            .required = true,
            .meaning = "The WeChat mini-program's secret; used only by WeChat registration and silent login."},
    Setting{.name = "VORANTIDE_WECHAT_API_BASE",
            .field = &ServerConfig::wechatAPIBase,
            .meaning = "Base URL of WeChat's API: https, or http on a loopback address (a stand-in for WeChat)."},
    Setting{.name = "VORANTIDE_DATABASE_POOL_WAIT_MS",
            .field = &ServerConfig::databasePoolWait,
            .max = kMaxMilliseconds,
            .meaning = "How long a request waits for a free database session while all are busy before it is "
                       "answered 500."},
    Setting{.name = "VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS",
            .field = &ServerConfig::databaseStatementTimeout,
            .max = kMaxMilliseconds,
            .meaning = "PostgreSQL's statement_timeout for the server's sessions (lock waits included); the "
                       "start-up migration runs without it."},
    Setting{.name = "VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS",
            .field = &ServerConfig::databaseKeepaliveIdle,
            .max = kMaxKeepaliveSeconds,
            .meaning = "Silence on a database connection before the first TCP keepalive probe."},
    Setting{.name = "VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS",
            .field = &ServerConfig::databaseKeepaliveInterval,
            .max = kMaxKeepaliveSeconds,
            .meaning = "Time between keepalive probes."},
    Setting{.name = "VORANTIDE_DATABASE_KEEPALIVE_COUNT",
            .field = &ServerConfig::databaseKeepaliveCount,
            .max = kMaxKeepaliveCount,
            .meaning = "Unanswered probes after which the database is taken for gone."},
    Setting{.name = "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS",
            .field = &ServerConfig::databaseRequestDeadline,
            .max = kMaxMilliseconds,
            .meaning = "All of one request's database work (the wait for a session, the queue of creations, every "
                       "statement) must end within this; then its statement is cancelled and the request answered "
                       "500. JSONL imports run without it, and the exchange with WeChat of registration and silent "
                       "login does not count towards it.",
            .sameAs = &ServerConfig::databaseStatementTimeout,
            .sameAsText = "the statement time-out"},
    Setting{.name = "VORANTIDE_SHUTDOWN_GRACE_SECONDS",
            .field = &ServerConfig::shutdownGrace,
            .max = kMaxShutdownGraceSeconds,
            .meaning = "After SIGTERM or SIGINT, how long requests in flight may go on. A stop that answered them "
                       "all exits 0. When the grace ends with a connection still open, their statements are "
                       "cancelled and the server exits with status 3, as it does at once on a second signal (see "
                       "Exit status below)."},
    Setting{.name = "LOG_LEVEL",
            .field = &ServerConfig::logLevel,
            .meaning = "Level of the log on standard error, one of trace, debug, info, notice, warning, error or "
                       "critical, exactly so written; any other value is read as info, and a warning at the start "
                       "says so."},
};

// The value when present and not empty.
const std::string* present(const Environment& environment, std::string_view name) {
  auto it = environment.find(std::string(name));
  return it == environment.end() || it->second.empty() ? nullptr : &it->second;
}

// A whole decimal number, read as the port is, from 1 to the setting's max.
std::int64_t number(const Setting& setting, const std::string& raw) {
  std::optional<std::int64_t> value = platform::text::parseStrictInt64(raw);
  if (value && *value >= 1 && *value <= setting.max) return *value;
  if (setting.name == kPortName) throw ServerConfigError::invalidPort(raw);
  throw ServerConfigError::invalidValue(std::string(setting.name), raw);
}

// Reads one variable (none when unset or empty) into its field; unset, an optional one keeps the
// field's initializer or follows the field it is the same as. A level that is none of the names
// is read as info and kept to be reported at the start: a misspelt level must not keep the
// server from serving.
void read(ServerConfig& config, const Setting& setting, const std::string* raw) {
  if (!raw) {
    if (setting.required) throw ServerConfigError::missingEnvironmentVariable(std::string(setting.name));
    if (setting.sameAs)
      config.*std::get<std::chrono::milliseconds ServerConfig::*>(setting.field) = config.*setting.sameAs;
    return;
  }
  std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(config.*field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          config.*field = *raw;
        } else if constexpr (std::is_same_v<T, platform::log::Level>) {
          std::optional<platform::log::Level> level = platform::log::levelFromName(*raw);
          if (level) {
            config.*field = *level;
          } else {
            config.*field = platform::log::Level::info;
            config.unrecognisedLogLevel = *raw;
          }
        } else if constexpr (std::is_same_v<T, int>) {
          config.*field = static_cast<int>(number(setting, *raw));
        } else {
          config.*field = T(static_cast<typename T::rep>(number(setting, *raw)));
        }
      },
      setting.field);
}

} // namespace

ServerConfig ServerConfig::fromEnvironment(const Environment& environment) {
  ServerConfig config;
  for (const Setting& setting : kSettings) read(config, setting, present(environment, setting.name));
  return config;
}

std::span<const EnvironmentSetting> environmentSettings() { return kSettings; }

std::string fallbackText(const EnvironmentSetting& setting) {
  if (setting.required) return "required";
  if (setting.sameAs) return std::string(setting.sameAsText);
  const ServerConfig defaults;
  return std::visit(
      [&](auto field) -> std::string {
        using T = std::remove_cvref_t<decltype(defaults.*field)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return defaults.*field;
        } else if constexpr (std::is_same_v<T, platform::log::Level>) {
          return std::string(platform::log::levelName(defaults.*field));
        } else if constexpr (std::is_same_v<T, int>) {
          return std::to_string(defaults.*field);
        } else {
          return std::to_string((defaults.*field).count());
        }
      },
      setting.field);
}

std::string logLevelNames() {
  std::string names;
  for (int level = static_cast<int>(platform::log::Level::trace);
       level <= static_cast<int>(platform::log::Level::critical); ++level) {
    if (!names.empty()) names += ", ";
    names += platform::log::levelName(static_cast<platform::log::Level>(level));
  }
  return names;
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
