#pragma once

#include "platform/log/logger.h"

#include <chrono>
#include <map>
#include <string>

namespace vorantide::server {

using Environment = std::map<std::string, std::string>;

// WeChat's own address, where the code-to-session exchange goes unless the configuration names
// another.
inline constexpr const char* kWechatAPIBase = "https://api.weixin.qq.com";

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
  // VORANTIDE_WECHAT_API_BASE, kWechatAPIBase: where WeChat's API is reached. Only https is
  // accepted, or http on a loopback address (a stand-in for WeChat, as the end-to-end tests run).
  std::string wechatAPIBase = kWechatAPIBase;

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
  // VORANTIDE_DATABASE_REQUEST_DEADLINE_MS, all of one request's database work (the wait for a
  // session, the creation queue, every statement), 1 to 2147483647; unset, the statement time-out
  std::chrono::milliseconds databaseRequestDeadline{30'000};
  // VORANTIDE_SHUTDOWN_GRACE_SECONDS, how long requests in flight may go on after SIGTERM or
  // SIGINT before their statements are cancelled, 1 to 86400
  std::chrono::seconds shutdownGrace{30};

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
