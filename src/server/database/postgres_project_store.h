#pragma once

// The server's directory of projects, users and project memberships in PostgreSQL.
//
// A plain value over the shared client: copies are interchangeable, nothing is cached. Every
// statement runs on its own (no transaction around an operation), with the store's logger
// labelled "PostgresProjectStore" (the default level, no metadata). Refusals are VorantideServerError (500, 404 or 409 with their
// Chinese messages); every other failure of the client (lost connection, an untranslated server
// error, a row that does not decode) reaches the caller unchanged.
//
// Tasks belong to a person by the name text in their `assignee` column, not by the user's id.

#include "platform/log/logger.h"
#include "server/api/project_records.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

class PostgresProjectStore {
public:
  // The client is shared with the rest of the server and must outlive every copy of the store.
  explicit PostgresProjectStore(platform::pg::Client& client);

  // Every project with its number of distinct members (0 included), newest first.
  boost::asio::awaitable<std::vector<ProjectDTO>> listProjects() const;
  // conflict "项目 ID '<id>' 已存在" when the id is taken. The answer has no memberCount.
  boost::asio::awaitable<ProjectDTO> createProject(std::string id, std::string name,
                                                   std::optional<std::string> description) const;
  // Sets name and description (none clears it); notFound "项目 '<id>' 不存在".
  boost::asio::awaitable<ProjectDTO> updateProject(std::string id, std::string name,
                                                   std::optional<std::string> description) const;
  // conflict "无法删除项目：该项目还有 <n> 名成员" while it has members; notFound "项目 '<id>' 不存在".
  boost::asio::awaitable<void> deleteProject(std::string id) const;

  // Every user with its number of distinct projects, newest first. A present, non-empty search
  // text keeps the names that contain it, ignoring case, as an ILIKE pattern: "%" and "_" inside
  // it act as wildcards.
  boost::asio::awaitable<std::vector<UserDTO>> listUsers(std::optional<std::string> searchQuery) const;
  // The id is "user_" and a new lower-case UUID. The answer has no projectCount.
  boost::asio::awaitable<UserDTO> createUser(std::string name) const;
  // notFound "User not found"; conflict "该用户有 <n> 个待处理任务，无法删除" while tasks assigned
  // to the user's name are in any state but done, rejected or abandoned.
  boost::asio::awaitable<void> deleteUser(std::string userId) const;

  // Memberships joined with their users, earliest joined first; an unknown project gives none.
  boost::asio::awaitable<std::vector<ProjectMemberDTO>> listProjectMembers(std::string projectId) const;
  // Role "member". conflict "该用户已是项目成员"; notFound "项目或用户不存在" for a project or
  // user that does not exist.
  boost::asio::awaitable<ProjectMemberDTO> addProjectMember(std::string projectId, std::string userId) const;
  // Removing a membership that does not exist succeeds.
  boost::asio::awaitable<void> removeProjectMember(std::string projectId, std::string userId) const;

private:
  // notFound "User not found" when no user has the id.
  boost::asio::awaitable<std::string> getUserName(std::string userId) const;
  boost::asio::awaitable<std::int64_t> countPendingTasks(std::string assignee) const;

  platform::pg::Client& client_;
  platform::log::Logger logger_;
};

} // namespace vorantide::server
