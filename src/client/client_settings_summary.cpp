/*
 * Maps the settings summary to and from JSON. The mode and the readable flag must be present on
 * decoding, while the API URL and token file may be absent and are then left without a value.
 */
#include "client/client_settings_summary.h"

#include "platform/json/codec.h"

namespace vorantide::client {

ClientSettingsSummary ClientSettingsSummary::decode(const platform::json::ObjectReader& in) {
  return ClientSettingsSummary{
      in.required<std::string>("mode"),
      in.optional<std::string>("apiURL"),
      in.optional<std::string>("tokenFile"),
      in.required<bool>("tokenFileReadable"),
  };
}

void ClientSettingsSummary::encode(platform::json::ObjectWriter& out) const {
  out.field("mode", mode);
  out.field("apiURL", apiURL);
  out.field("tokenFile", tokenFile);
  out.field("tokenFileReadable", tokenFileReadable);
}

} // namespace vorantide::client
