#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::client {

// What a client shows about its settings: the mode, and the API URL and token file that apply.
struct ClientSettingsSummary {
  std::string mode; // "local", "remote", "incomplete" or a mode text from the settings file
  std::optional<std::string> apiURL;
  std::optional<std::string> tokenFile;
  bool tokenFileReadable = false;

  static ClientSettingsSummary decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ClientSettingsSummary&, const ClientSettingsSummary&) = default;
};

} // namespace vorantide::client
