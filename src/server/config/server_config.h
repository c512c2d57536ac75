#pragma once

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

  // Reads the variables in the order of the fields; the first problem is thrown as
  // ServerConfigError.
  static ServerConfig fromEnvironment(const Environment& environment);

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

inline constexpr const char* kDefaultPublicURL = "https://api.vorantide.app:8081";

// The process environment as a map.
Environment processEnvironment();

} // namespace vorantide::server
