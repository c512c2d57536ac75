#pragma once

#include "platform/json/codec_fwd.h"

#include <string>

namespace vorantide::client {

// The older two-key settings: one server's API URL and the file holding its device token.
struct ClientSettingsDocument {
  std::string apiURL;
  std::string tokenFile;

  static ClientSettingsDocument decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ClientSettingsDocument&, const ClientSettingsDocument&) = default;
};

} // namespace vorantide::client
