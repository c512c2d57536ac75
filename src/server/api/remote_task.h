#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <optional>
#include <string>

namespace vorantide::server {

// One task as the API shows it. Values travel as stored: the priority stays its decimal text
// ("2", a JSON string), state, type and execution source stay their stored names.
struct RemoteTask {
  std::string id;
  std::string title;
  std::string body;
  std::string originalBody;
  std::string state;
  std::string priority;
  std::string project;
  std::string source;
  std::string taskType;
  bool isAutoExecutable;
  std::optional<std::string> executionSource;
  std::optional<std::string> creator;
  std::optional<std::string> assignee;
  platform::time::Timestamp createdAt;
  platform::time::Timestamp updatedAt;
  std::optional<platform::time::Timestamp> doneAt;

  static RemoteTask decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteTask& a, const RemoteTask& b);
};

} // namespace vorantide::server
