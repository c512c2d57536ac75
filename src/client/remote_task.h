#pragma once

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <optional>
#include <string>

namespace vorantide::client {

// One task as the server's task and sync routes show it. The server also sends "creator" and
// "assignee"; this record does not keep them.
struct RemoteTask {
  std::string id;
  std::string title;
  std::string body;
  std::string originalBody;
  std::string state;    // a task state's name
  std::string priority; // "0" to "3", as the server writes it
  std::string project;
  std::string source;
  std::string taskType;
  bool isAutoExecutable;
  std::optional<std::string> executionSource;
  platform::time::Timestamp createdAt;
  platform::time::Timestamp updatedAt;
  std::optional<platform::time::Timestamp> doneAt;

  static RemoteTask decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const RemoteTask&, const RemoteTask&) = default;
};

} // namespace vorantide::client
