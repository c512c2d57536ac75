#pragma once

#include "platform/json/codec_fwd.h"

#include <optional>
#include <string>

namespace vorantide::server {

// Body of PATCH v1/tasks/:id; a field left out is not changed. The priority is decimal text.
struct UpdateTaskRequest {
  std::optional<std::string> body;
  std::optional<std::string> project;
  std::optional<std::string> priority;
  std::optional<std::string> creator;
  std::optional<std::string> assignee;
  std::optional<bool> isAutoExecutable;

  static UpdateTaskRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
