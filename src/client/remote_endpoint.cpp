/*
 * Turns a stored endpoint into the configuration for requests and maps the record to and from
 * JSON. Decoding takes apiURL as plain text, so a bad URL surfaces only when the endpoint is
 * converted for use.
 */
#include "client/remote_endpoint.h"

#include "client/remote_endpoint_error.h"
#include "client/url_parts.h"
#include "platform/json/codec.h"

namespace vorantide::client {

using platform::time::Timestamp;

RemoteConfig RemoteEndpoint::toRemoteConfig() const {
  // The token is tested first, so an endpoint with neither a token nor a valid URL reports
  // notRegistered. deviceId plays no part here, unlike in isRegistered().
  if (!deviceToken || deviceToken->empty()) throw RemoteEndpointError::notRegistered(id, name);
  if (!parseURL(apiURL)) throw RemoteEndpointError::invalidURL(apiURL);
  return RemoteConfig{apiURL, *deviceToken};
}

RemoteEndpoint RemoteEndpoint::decode(const platform::json::ObjectReader& in) {
  return RemoteEndpoint{
      in.required<std::string>("id"),          in.required<std::string>("name"),     in.required<std::string>("apiURL"),
      in.optional<std::string>("deviceToken"), in.optional<std::string>("deviceId"), in.required<bool>("isActive"),
      in.required<Timestamp>("createdAt"),     in.optional<Timestamp>("lastUsedAt"),
  };
}

void RemoteEndpoint::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("apiURL", apiURL);
  out.field("deviceToken", deviceToken);
  out.field("deviceId", deviceId);
  out.field("isActive", isActive);
  out.field("createdAt", createdAt);
  out.field("lastUsedAt", lastUsedAt);
}

} // namespace vorantide::client
