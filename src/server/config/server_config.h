#pragma once

#include "platform/log/logger.h"

#include <chrono>
#include <map>
#include <string>

namespace vorantide::server {

using Environment = std::map<std::string, std::string>;

// The server's configuration, read from the environment. Apart from the port, values are used
// verbatim (not trimmed); an empty value counts as absent.
struct ServerConfig {
  std::string databaseURL;  // DATABASE_URL, required
  std::string adminToken;   // VORANTIDE_ADMIN_TOKEN, required
  std::string host;         // VORANTIDE_SERVER_HOST, "127.0.0.1"
  int port = 8080;          // VORANTIDE_SERVER_PORT, 8080
  std::string publicURL;    // VORANTIDE_PUBLIC_URL, kDefaultPublicURL
  std::string serverID;     // VORANTIDE_SERVER_ID, "vorantide"
  std::string wechatAppID;  // WECHAT_APPID, required
  std::string wechatSecret; // WECHAT_SECRET, required

  // Limits of the PostgreSQL client, whole decimal numbers read as the port is:
  // VORANTIDE_DATABASE_POOL_WAIT_MS, how long a request waits for a free session, 1 to 2147483647
  std::chrono::milliseconds databasePoolWait{10'000};
  // VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS, the sessions' statement_timeout, 1 to 2147483647
  std::chrono::milliseconds databaseStatementTimeout{30'000};
  // VORANTIDE_DATABASE_KEEPALIVE_IDLE_SECONDS, silence before the first TCP keepalive probe, 1 to 32767
  std::chrono::seconds databaseKeepaliveIdle{15};
  // VORANTIDE_DATABASE_KEEPALIVE_INTERVAL_SECONDS, between probes, 1 to 32767
  std::chrono::seconds databaseKeepaliveInterval{5};
  // VORANTIDE_DATABASE_KEEPALIVE_COUNT, unanswered probes before the peer is given up, 1 to 127
  int databaseKeepaliveCount = 3;

  // LOG_LEVEL, "info": one of the level names exactly as the log writes them (lower case); any
  // other value is refused rather than read as info, so that a mistyped level cannot hide.
  platform::log::Level logLevel = platform::log::Level::info;

  // Reads the variables in the order of the fields; the first problem is thrown as
  // ServerConfigError.
  static ServerConfig fromEnvironment(const Environment& environment);

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

inline constexpr const char* kDefaultPublicURL = "https://api.vorantide.app:8081";

// The process environment as a map.
Environment processEnvironment();

} // namespace vorantide::server
