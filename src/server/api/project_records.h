#pragma once

// The wire records of the project, user and member routes (routes/project_routes.h), in the order
// of the routes: projects, then users, then the members of a project. The keys "userId" are
// written with a lower-case d.

#include "platform/json/codec_fwd.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::server {

// A server project. The member count is present in the project list (0 included) and
// absent in the answers of creation and update.
struct ProjectDTO {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::int64_t> memberCount;
  platform::time::Timestamp createdAt;

  static ProjectDTO decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectDTO& a, const ProjectDTO& b);
};

// Answer of GET v1/projects, newest first.
struct ProjectListResponse {
  std::vector<ProjectDTO> projects;

  static ProjectListResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectListResponse& a, const ProjectListResponse& b);
};

// Body of POST v1/projects; the client chooses the id.
struct CreateProjectRequest {
  std::string id;
  std::string name;
  std::optional<std::string> description;

  static CreateProjectRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Body of PUT v1/projects/:projectId. An absent description clears the stored one.
struct UpdateProjectRequest {
  std::string name;
  std::optional<std::string> description;

  static UpdateProjectRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// Answer of the project, user and member deletions.
struct SuccessResponse {
  bool success;

  static SuccessResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const SuccessResponse& a, const SuccessResponse& b);
};

// A user. The project count is present in the user list (0 included) and absent in the
// answer of creation.
struct UserDTO {
  std::string id;
  std::string name;
  std::optional<std::int64_t> projectCount;
  platform::time::Timestamp createdAt;

  static UserDTO decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const UserDTO& a, const UserDTO& b);
};

// Answer of GET v1/users, newest first.
struct UserListResponse {
  std::vector<UserDTO> users;

  static UserListResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const UserListResponse& a, const UserListResponse& b);
};

// Body of POST v1/users; the server makes the id.
struct CreateUserRequest {
  std::string name;

  static CreateUserRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

// One membership of a user in a project.
struct ProjectMemberDTO {
  std::string userId;
  std::string name;
  std::string role;
  platform::time::Timestamp joinedAt;

  static ProjectMemberDTO decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectMemberDTO& a, const ProjectMemberDTO& b);
};

// Answer of GET v1/projects/:projectId/members, earliest joined first.
struct ProjectMemberListResponse {
  std::vector<ProjectMemberDTO> members;

  static ProjectMemberListResponse decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
  friend bool operator==(const ProjectMemberListResponse& a, const ProjectMemberListResponse& b);
};

// Body of POST v1/projects/:projectId/members.
struct AddProjectMemberRequest {
  std::string userId;

  static AddProjectMemberRequest decode(const platform::json::ObjectReader& in);
  void encode(platform::json::ObjectWriter& out) const;
};

} // namespace vorantide::server
