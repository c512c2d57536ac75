#pragma once

#include "platform/log/logger.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vorantide::server {

using Environment = std::map<std::string, std::string>;

inline constexpr const char* kDefaultPublicURL = "https://api.vorantide.app:8081";

// WeChat's own address, where the code-to-session exchange goes unless the configuration names
// another.
inline constexpr const char* kWechatAPIBase = "https://api.weixin.qq.com";

// The server's configuration, read from the environment. Each field's initializer is the value
// an unset variable gives; which variable sets it, the values it takes and what it means are in
// the table of environmentSettings(), the one place a setting is declared. Apart from the
// numbers, values are used verbatim (not trimmed); an empty value counts as unset.
struct ServerConfig {
  std::string databaseURL;
  std::string adminToken;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string publicURL = kDefaultPublicURL;
  std::string serverID = "vorantide";
  std::string wechatAppID;
  std::string wechatSecret;
  std::string wechatAPIBase = kWechatAPIBase;

  // Limits of the PostgreSQL client.
  std::chrono::milliseconds databasePoolWait{10'000};
  std::chrono::milliseconds databaseStatementTimeout{30'000};
  std::chrono::seconds databaseKeepaliveIdle{15};
  std::chrono::seconds databaseKeepaliveInterval{5};
  int databaseKeepaliveCount = 3;
  // Unset, it is the statement time-out as read.
  std::chrono::milliseconds databaseRequestDeadline{30'000};
  std::chrono::seconds shutdownGrace{30};

  platform::log::Level logLevel = platform::log::Level::info;
  // A LOG_LEVEL that names none of the levels exactly: read as info, and said once at the start.
  std::optional<std::string> unrecognisedLogLevel;

  // Reads the variables in the order of environmentSettings(); the first problem is thrown as
  // ServerConfigError.
  static ServerConfig fromEnvironment(const Environment& environment);

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// One environment variable the server reads: its name, the field it sets, whether it is required,
// the range of a number (1 to `max`) and its meaning. --help prints the table; the README's
// configuration table names the same variables with the same defaults (a test checks).
struct EnvironmentSetting {
  using Field =
      std::variant<std::string ServerConfig::*, int ServerConfig::*, std::chrono::milliseconds ServerConfig::*,
                   std::chrono::seconds ServerConfig::*, platform::log::Level ServerConfig::*>;

  std::string_view name;
  Field field;
  bool required = false;
  std::int64_t max = 0; // a whole decimal number from 1 to max; 0: not a number
  std::string_view meaning;
  // Set: unset, the variable takes the value this other field was read with, so described.
  std::chrono::milliseconds ServerConfig::*sameAs = nullptr;
  std::string_view sameAsText;
};

// Every variable, in the order they are read and listed.
std::span<const EnvironmentSetting> environmentSettings();

// What an unset or empty variable gives, as --help and the README show it: "required", the
// default value, or the words for the setting it follows.
std::string fallbackText(const EnvironmentSetting& setting);

// The level names LOG_LEVEL accepts, in order, joined by ", ".
std::string logLevelNames();

// The process environment as a map.
Environment processEnvironment();

} // namespace vorantide::server
