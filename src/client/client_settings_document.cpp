/*
 * Converts the older two-key settings to and from JSON; decoding treats both keys as required, so
 * a document holding just one of them does not decode.
 */
#include "client/client_settings_document.h"

#include "platform/json/codec.h"

namespace vorantide::client {

ClientSettingsDocument ClientSettingsDocument::decode(const platform::json::ObjectReader& in) {
  return ClientSettingsDocument{in.required<std::string>("apiURL"), in.required<std::string>("tokenFile")};
}

void ClientSettingsDocument::encode(platform::json::ObjectWriter& out) const {
  out.field("apiURL", apiURL);
  out.field("tokenFile", tokenFile);
}

} // namespace vorantide::client
