/*
 * Converts the project, user and member records between structs and JSON objects. Each decode
 * reads its keys into a braced initializer, and the matching encode passes the same keys back to
 * the writer, so a renamed key has to change in both. The list answers hold one array and rely on
 * their element type for conversion and equality. Records with an operator== compare text through
 * sameText and other values with ==; the request bodies have no equality.
 */
#include "server/api/project_records.h"

#include "platform/json/codec.h"
#include "server/api/wire_equality.h"

namespace vorantide::server {

// The initializer is positional and must keep the struct's member order. "description" and
// "memberCount" are read as optional because some answers leave them out.
ProjectDTO ProjectDTO::decode(const platform::json::ObjectReader& in) {
  return ProjectDTO{
      in.required<std::string>("id"),
      in.required<std::string>("name"),
      in.optional<std::string>("description"),
      in.optional<std::int64_t>("memberCount"),
      in.required<platform::time::Timestamp>("createdAt"),
  };
}

void ProjectDTO::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("description", description);
  out.field("memberCount", memberCount);
  out.field("createdAt", createdAt);
}

// Optional counts are equal when both are absent or both hold the same number, so an absent
// memberCount is not equal to 0.
bool operator==(const ProjectDTO& a, const ProjectDTO& b) {
  return sameText(a.id, b.id) && sameText(a.name, b.name) && sameText(a.description, b.description) &&
         a.memberCount == b.memberCount && a.createdAt == b.createdAt;
}

ProjectListResponse ProjectListResponse::decode(const platform::json::ObjectReader& in) {
  return ProjectListResponse{
      in.required<std::vector<ProjectDTO>>("projects"),
  };
}

void ProjectListResponse::encode(platform::json::ObjectWriter& out) const { out.field("projects", projects); }

// Compares element by element in list order, through ProjectDTO's own equality.
bool operator==(const ProjectListResponse& a, const ProjectListResponse& b) { return a.projects == b.projects; }

// Unlike a user creation, the id is required here, since it comes from the client.
CreateProjectRequest CreateProjectRequest::decode(const platform::json::ObjectReader& in) {
  return CreateProjectRequest{
      in.required<std::string>("id"),
      in.required<std::string>("name"),
      in.optional<std::string>("description"),
  };
}

void CreateProjectRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("description", description);
}

// The body has no id, as the project is named by the route's path. The name is required even when
// only the description is to change.
UpdateProjectRequest UpdateProjectRequest::decode(const platform::json::ObjectReader& in) {
  return UpdateProjectRequest{
      in.required<std::string>("name"),
      in.optional<std::string>("description"),
  };
}

// An empty description must not be replaced by an empty text here, because absence has its own
// meaning in an update.
void UpdateProjectRequest::encode(platform::json::ObjectWriter& out) const {
  out.field("name", name);
  out.field("description", description);
}

SuccessResponse SuccessResponse::decode(const platform::json::ObjectReader& in) {
  return SuccessResponse{
      in.required<bool>("success"),
  };
}

void SuccessResponse::encode(platform::json::ObjectWriter& out) const { out.field("success", success); }

bool operator==(const SuccessResponse& a, const SuccessResponse& b) { return a.success == b.success; }

// "projectCount" is optional because the same record also answers a user creation, which has no
// count to show.
UserDTO UserDTO::decode(const platform::json::ObjectReader& in) {
  return UserDTO{
      in.required<std::string>("id"),
      in.required<std::string>("name"),
      in.optional<std::int64_t>("projectCount"),
      in.required<platform::time::Timestamp>("createdAt"),
  };
}

void UserDTO::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("projectCount", projectCount);
  out.field("createdAt", createdAt);
}

// As with projects, an absent count and a count of 0 make two users unequal.
bool operator==(const UserDTO& a, const UserDTO& b) {
  return sameText(a.id, b.id) && sameText(a.name, b.name) && a.projectCount == b.projectCount &&
         a.createdAt == b.createdAt;
}

UserListResponse UserListResponse::decode(const platform::json::ObjectReader& in) {
  return UserListResponse{
      in.required<std::vector<UserDTO>>("users"),
  };
}

void UserListResponse::encode(platform::json::ObjectWriter& out) const { out.field("users", users); }

// Two lists with the same users in a different order are unequal.
bool operator==(const UserListResponse& a, const UserListResponse& b) { return a.users == b.users; }

// Only the name is read; an "id" in the body would not reach the struct.
CreateUserRequest CreateUserRequest::decode(const platform::json::ObjectReader& in) {
  return CreateUserRequest{
      in.required<std::string>("name"),
  };
}

void CreateUserRequest::encode(platform::json::ObjectWriter& out) const { out.field("name", name); }

// Three strings in a row are filled by position, so a swap of "name" and "role" would go unnoticed
// by the compiler.
ProjectMemberDTO ProjectMemberDTO::decode(const platform::json::ObjectReader& in) {
  return ProjectMemberDTO{
      in.required<std::string>("userId"),
      in.required<std::string>("name"),
      in.required<std::string>("role"),
      in.required<platform::time::Timestamp>("joinedAt"),
  };
}

void ProjectMemberDTO::encode(platform::json::ObjectWriter& out) const {
  out.field("userId", userId);
  out.field("name", name);
  out.field("role", role);
  out.field("joinedAt", joinedAt);
}

bool operator==(const ProjectMemberDTO& a, const ProjectMemberDTO& b) {
  return sameText(a.userId, b.userId) && sameText(a.name, b.name) && sameText(a.role, b.role) &&
         a.joinedAt == b.joinedAt;
}

ProjectMemberListResponse ProjectMemberListResponse::decode(const platform::json::ObjectReader& in) {
  return ProjectMemberListResponse{
      in.required<std::vector<ProjectMemberDTO>>("members"),
  };
}

void ProjectMemberListResponse::encode(platform::json::ObjectWriter& out) const { out.field("members", members); }

// Sizes and positions must match as well as the members themselves.
bool operator==(const ProjectMemberListResponse& a, const ProjectMemberListResponse& b) {
  return a.members == b.members;
}

// Only the user is named in the body: the project stands in the route's path, and no role is read
// although ProjectMemberDTO carries one.
AddProjectMemberRequest AddProjectMemberRequest::decode(const platform::json::ObjectReader& in) {
  return AddProjectMemberRequest{
      in.required<std::string>("userId"),
  };
}

void AddProjectMemberRequest::encode(platform::json::ObjectWriter& out) const { out.field("userId", userId); }

} // namespace vorantide::server
