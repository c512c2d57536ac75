#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::server {

// Body of POST v1/tasks. The route fills in what is left out; the record keeps it absent.
// The priority is decimal text: a JSON number there does not decode.
struct CreateTaskRequest {
  std::string title;
  std::string body;
  std::optional<std::string> originalBody;
  std::string source;
  std::optional<std::string> project;
  std::optional<std::string> taskType;
  std::optional<std::string> priority;
  std::optional<bool> isAutoExecutable;
  std::optional<std::string> executionSource;
  std::optional<std::string> creator;
  std::optional<std::string> assignee;

  static CreateTaskRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
