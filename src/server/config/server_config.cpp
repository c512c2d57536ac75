#include "server/config/server_config.h"

#include "platform/text/parsing.h"
#include "server/config/server_config_error.h"

#include <unistd.h>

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
