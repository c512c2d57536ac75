/*
 * Declares the record that wraps the listed users in one JSON object; it holds them by value and
 * adds no other field.
 */
#pragma once

#include "platform/json/codec_fwd.h"
#include "server/api/user_dto.h"

#include <vector>

namespace vorantide::server {

// Answer of GET v1/users, newest first.
struct UserListResponse {
  std::vector<UserDTO> users;

  static UserListResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const UserListResponse& a, const UserListResponse& b);
};

} // namespace vorantide::server
