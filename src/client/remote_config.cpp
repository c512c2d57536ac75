/*
 * Builds a configuration from two environment variables, checking the URL before the token, so
 * missingAPIURL is reported when both are absent.
 */
#include "client/remote_config.h"

#include "client/remote_config_error.h"
#include "client/url_parts.h"

namespace vorantide::client {

RemoteConfig RemoteConfig::fromEnvironment(const Environment& environment) {
  auto url = lookup(environment, "VORANTIDE_API_URL");
  auto parts = url ? parseURL(*url) : std::nullopt;
  // Neither the host nor the kind of scheme is checked here.
  if (!parts || !parts->scheme) throw RemoteConfigError(RemoteConfigError::Kind::missingAPIURL);
  auto token = lookup(environment, "VORANTIDE_DEVICE_TOKEN");
  if (!token || token->empty()) throw RemoteConfigError(RemoteConfigError::Kind::missingDeviceToken);
  return RemoteConfig{*url, *token};
}

} // namespace vorantide::client
