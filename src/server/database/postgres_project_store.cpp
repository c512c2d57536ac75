/*
 * Each operation sends constant SQL with its values bound to numbered placeholders, then builds
 * the answer from the rows by column position, so a statement's column list and the code that
 * reads it must change together. Reads go through queryReadOnly and writes through query. Whether
 * a row exists or is a duplicate is mostly learnt from the write itself, by an empty RETURNING or
 * a constraint's SQLSTATE; the two deletes that can be refused count what stands in their way
 * first. Ids that no row could hold are answered before any query where an operation looks one up.
 */
#include "server/database/postgres_project_store.h"

#include "platform/log/logger.h"
#include "platform/pg/client.h"
#include "platform/text/uuid.h"
#include "server/database/unstorable_id.h"
#include "server/database/vorantide_server_error.h"

#include <fmt/format.h>

#include <string_view>

namespace vorantide::server {
namespace {

using boost::asio::awaitable;
using platform::time::Timestamp;
namespace pg = platform::pg;

// ---- projects ----

constexpr std::string_view kListProjects =
    "SELECT p.id, p.name, p.description, COALESCE(COUNT(DISTINCT pm.user_id), 0) as member_count, p.created_at "
    "FROM projects p LEFT JOIN project_members pm ON p.id = pm.project_id "
    "GROUP BY p.id, p.name, p.description, p.created_at "
    "ORDER BY p.created_at DESC";
// NOW() is fixed for the whole statement, so a new row starts with created_at equal to updated_at.
// The RETURNING order is the one projectFromRow reads.
constexpr std::string_view kInsertProject =
    "INSERT INTO projects (id, name, description, created_at, updated_at) VALUES ($1, $2, $3, NOW(), NOW()) "
    "RETURNING id, name, description, created_at";
// The id is the last parameter here but the first in the insert; callers must bind name,
// description, id in that order.
constexpr std::string_view kUpdateProject =
    "UPDATE projects SET name = $1, description = $2, updated_at = NOW() WHERE id = $3 "
    "RETURNING id, name, description, created_at";
// An aggregate without GROUP BY yields one row even when nothing matches, so an unknown project
// counts 0 members.
constexpr std::string_view kCountProjectMembers = "SELECT COUNT(*) as count FROM project_members WHERE project_id = $1";
// RETURNING id is there only to show whether a row went: an empty result means that no project had
// the id.
constexpr std::string_view kDeleteProject = "DELETE FROM projects WHERE id = $1 RETURNING id";

// ---- users ----

constexpr std::string_view kListUsersSelect =
    "SELECT u.id, u.name, COALESCE(COUNT(DISTINCT pm.project_id), 0) as project_count, u.created_at "
    "FROM users u LEFT JOIN project_members pm ON u.id = pm.user_id";
// Kept apart from the select because a WHERE clause has to stand before GROUP BY. The leading
// space matters: without it the joined text would run "$1" into "GROUP".
constexpr std::string_view kListUsersGrouping = " GROUP BY u.id, u.name, u.created_at ORDER BY u.created_at DESC";
const std::string kListUsers = fmt::format("{}{}", kListUsersSelect, kListUsersGrouping);
const std::string kSearchUsers = fmt::format("{} WHERE u.name ILIKE $1{}", kListUsersSelect, kListUsersGrouping);
constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, name, created_at, updated_at) VALUES ($1, $2, NOW(), NOW()) RETURNING id, name, created_at";
constexpr std::string_view kSelectUserName = "SELECT name FROM users WHERE id = $1";
// Pending: every state but the three in which the task listing counts a task as closed.
constexpr std::string_view kCountPendingTasks =
    "SELECT COUNT(*) as count FROM tasks WHERE assignee = $1 AND state NOT IN ('done', 'rejected', 'abandoned')";
// No RETURNING: deleteUser has already established that the user exists by reading the name.
constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id = $1";

// ---- members ----

constexpr std::string_view kListProjectMembers =
    "SELECT pm.user_id, u.name, pm.role, pm.joined_at FROM project_members pm "
    "JOIN users u ON pm.user_id = u.id WHERE pm.project_id = $1 ORDER BY pm.joined_at ASC";
// The membership row holds no user name, so addProjectMember has to fetch that separately.
constexpr std::string_view kInsertProjectMember =
    "INSERT INTO project_members (project_id, user_id, role, joined_at) VALUES ($1, $2, 'member', NOW()) "
    "RETURNING user_id, role, joined_at";
// The two columns form the table's primary key, so at most one row goes.
constexpr std::string_view kDeleteProjectMember = "DELETE FROM project_members WHERE project_id = $1 AND user_id = $2";

// Rows of the insert and update: id, name, description, created_at.
ProjectDTO projectFromRow(const pg::Row& row, std::optional<std::int64_t> memberCount) {
  // Does not fit the rows of kListProjects, which carry the member count at position 3 and
  // created_at at 4.
  return ProjectDTO{
      .id = row.get<std::string>(0),
      .name = row.get<std::string>(1),
      .description = row.get<std::optional<std::string>>(2),
      .memberCount = memberCount,
      .createdAt = row.get<Timestamp>(3),
  };
}

} // namespace

PostgresProjectStore::PostgresProjectStore(pg::Client& client) : client_(client), logger_("PostgresProjectStore") {}

// ---- projects ----

awaitable<std::vector<ProjectDTO>> PostgresProjectStore::listProjects() const {
  // The LEFT JOIN gives a project without members one row with a null user_id, which COUNT skips,
  // hence 0 and not a lost project.
  auto rows = co_await client_.queryReadOnly(logger_, kListProjects);
  std::vector<ProjectDTO> projects;
  projects.reserve(static_cast<std::size_t>(rows.size()));
  for (auto row : rows) {
    projects.push_back(ProjectDTO{
        .id = row.get<std::string>(0),
        .name = row.get<std::string>(1),
        .description = row.get<std::optional<std::string>>(2),
        .memberCount = row.get<std::int64_t>(3),
        .createdAt = row.get<Timestamp>(4),
    });
  }
  co_return projects;
}

awaitable<ProjectDTO> PostgresProjectStore::createProject(std::string id, std::string name,
                                                          std::optional<std::string> description) const {
  // Declared outside the try because the row is read after it.
  pg::Result rows;
  try {
    const pg::Param descriptionParam = pg::toParam(description);
    rows = co_await client_.query(logger_, kInsertProject, id, name, descriptionParam);
  } catch (const pg::ServerError& e) {
    // The primary key is the table's only unique constraint, so this violation can only mean that
    // the id is taken. Leaving the decision to the insert also settles two simultaneous creations
    // with one id: one succeeds, the other gets the conflict.
    if (e.sqlState() == pg::sqlstate::uniqueViolation) {
      throw VorantideServerError::conflict(fmt::format("项目 ID '{}' 已存在", id));
    }
    throw;
  }
  if (rows.empty()) throw VorantideServerError::databaseError("Failed to create project");
  co_return projectFromRow(rows.front(), std::nullopt);
}

awaitable<ProjectDTO> PostgresProjectStore::updateProject(std::string id, std::string name,
                                                          std::optional<std::string> description) const {
  if (namesNothingStored(id)) throw VorantideServerError::notFound(fmt::format("项目 '{}' 不存在", id));
  const pg::Param descriptionParam = pg::toParam(description);
  auto rows = co_await client_.query(logger_, kUpdateProject, name, descriptionParam, id);
  // The update doubles as the existence check: with no matching id it changes nothing and returns
  // no row.
  if (rows.empty()) throw VorantideServerError::notFound(fmt::format("项目 '{}' 不存在", id));
  co_return projectFromRow(rows.front(), std::nullopt);
}

awaitable<void> PostgresProjectStore::deleteProject(std::string id) const {
  if (namesNothingStored(id)) throw VorantideServerError::notFound(fmt::format("项目 '{}' 不存在", id));
  // With 3 members the count row holds 3 and the conflict names that number. An unknown id counts
  // 0, passes the loop and is reported as not found by the empty result of the delete. The
  // members' reference to projects has no cascade, so the database itself also refuses to delete a
  // project that still has some.
  auto counts = co_await client_.queryReadOnly(logger_, kCountProjectMembers, id);
  for (auto row : counts) {
    auto members = row.get<std::int64_t>(0);
    if (members > 0) {
      throw VorantideServerError::conflict(fmt::format("无法删除项目：该项目还有 {} 名成员", members));
    }
  }
  auto deleted = co_await client_.query(logger_, kDeleteProject, id);
  if (deleted.empty()) throw VorantideServerError::notFound(fmt::format("项目 '{}' 不存在", id));
}

// ---- users ----

awaitable<std::vector<UserDTO>> PostgresProjectStore::listUsers(std::optional<std::string> searchQuery) const {
  // No stored name holds NUL: a search holding it matches no user.
  if (searchQuery && namesNothingStored(*searchQuery)) co_return std::vector<UserDTO>{};
  pg::Result rows;
  // An empty text lists everyone, just like an absent one. Otherwise "an" becomes "%an%", which
  // matches both "Dan" and "ANNA".
  if (searchQuery && !searchQuery->empty()) {
    // The text goes in unchanged: "%" and "_" inside it keep their pattern meaning.
    const std::string pattern = "%" + *searchQuery + "%";
    // The pattern is bound as a parameter, so quotes in the text remain data and cannot end the
    // SQL literal.
    rows = co_await client_.queryReadOnly(logger_, kSearchUsers, pattern);
  } else {
    rows = co_await client_.queryReadOnly(logger_, kListUsers);
  }
  // Both statements are built from the same select, so one loop reads either result.
  std::vector<UserDTO> users;
  users.reserve(static_cast<std::size_t>(rows.size()));
  for (auto row : rows) {
    users.push_back(UserDTO{
        .id = row.get<std::string>(0),
        .name = row.get<std::string>(1),
        .projectCount = row.get<std::int64_t>(2),
        .createdAt = row.get<Timestamp>(3),
    });
  }
  co_return users;
}

// The schema puts no unique constraint on names: a repeated name creates a second user with its
// own id.
awaitable<UserDTO> PostgresProjectStore::createUser(std::string name) const {
  std::string id = "user_" + platform::text::newUUIDLower();
  auto rows = co_await client_.query(logger_, kInsertUser, id, name);
  if (rows.empty()) throw VorantideServerError::databaseError("Failed to create user");
  auto row = rows.front();
  // created_at is at position 2 here, not 3 as in the listing, because the insert returns no
  // project count.
  co_return UserDTO{
      .id = row.get<std::string>(0),
      .name = row.get<std::string>(1),
      .projectCount = std::nullopt,
      .createdAt = row.get<Timestamp>(2),
  };
}

awaitable<void> PostgresProjectStore::deleteUser(std::string userId) const {
  // Comes first for two reasons: it turns an unknown id into "User not found", and it supplies the
  // name by which tasks are counted. Users who share a name therefore share that count: one open
  // task under the name blocks the deletion of each of them.
  std::string name = co_await getUserName(userId);
  std::int64_t pending = co_await countPendingTasks(name);
  if (pending > 0) {
    throw VorantideServerError::conflict(fmt::format("该用户有 {} 个待处理任务，无法删除", pending));
  }
  // The schema's cascading reference takes the user's memberships with it.
  co_await client_.query(logger_, kDeleteUser, userId);
}

awaitable<std::string> PostgresProjectStore::getUserName(std::string userId) const {
  if (namesNothingStored(userId)) throw VorantideServerError::notFound("User not found");
  auto rows = co_await client_.queryReadOnly(logger_, kSelectUserName, userId);
  if (rows.empty()) throw VorantideServerError::notFound("User not found");
  co_return rows.front().get<std::string>(0);
}

// Takes a name, not a user id. Tasks without an assignee are never counted, since null equals
// nothing in SQL.
awaitable<std::int64_t> PostgresProjectStore::countPendingTasks(std::string assignee) const {
  auto rows = co_await client_.queryReadOnly(logger_, kCountPendingTasks, assignee);
  if (rows.empty()) co_return 0;
  co_return rows.front().get<std::int64_t>(0);
}

// ---- members ----

awaitable<std::vector<ProjectMemberDTO>> PostgresProjectStore::listProjectMembers(std::string projectId) const {
  // Gives the same empty list that an unknown project gets from the query, not an error.
  if (namesNothingStored(projectId)) co_return std::vector<ProjectMemberDTO>{};
  // The inner join loses no membership, because user_id must refer to an existing user.
  auto rows = co_await client_.queryReadOnly(logger_, kListProjectMembers, projectId);
  std::vector<ProjectMemberDTO> members;
  members.reserve(static_cast<std::size_t>(rows.size()));
  for (auto row : rows) {
    members.push_back(ProjectMemberDTO{
        .userId = row.get<std::string>(0),
        .name = row.get<std::string>(1),
        .role = row.get<std::string>(2),
        .joinedAt = row.get<Timestamp>(3),
    });
  }
  co_return members;
}

awaitable<ProjectMemberDTO> PostgresProjectStore::addProjectMember(std::string projectId, std::string userId) const {
  if (namesNothingStored(projectId) || namesNothingStored(userId)) {
    throw VorantideServerError::notFound("项目或用户不存在");
  }
  pg::Result rows;
  // The constraints do the checking, so no lookup precedes the insert: the primary key over
  // project and user catches a repeated membership, the foreign keys a missing project or user.
  // The SQLSTATE alone does not tell which of the two is missing, so the message names both.
  try {
    rows = co_await client_.query(logger_, kInsertProjectMember, projectId, userId);
  } catch (const pg::ServerError& e) {
    if (e.sqlState() == pg::sqlstate::uniqueViolation) throw VorantideServerError::conflict("该用户已是项目成员");
    if (e.sqlState() == pg::sqlstate::foreignKeyViolation) throw VorantideServerError::notFound("项目或用户不存在");
    throw;
  }
  // Runs outside the try, so errors of this lookup are not translated by the handler above.
  std::string name = co_await getUserName(userId);
  if (rows.empty()) throw VorantideServerError::databaseError("Failed to add project member");
  auto row = rows.front();
  co_return ProjectMemberDTO{
      .userId = row.get<std::string>(0),
      .name = std::move(name),
      .role = row.get<std::string>(1),
      .joinedAt = row.get<Timestamp>(2),
  };
}

awaitable<void> PostgresProjectStore::removeProjectMember(std::string projectId, std::string userId) const {
  // No membership can exist under such an id, so this ends as quietly as a delete that matches no
  // row.
  if (namesNothingStored(projectId) || namesNothingStored(userId)) co_return;
  co_await client_.query(logger_, kDeleteProjectMember, projectId, userId);
}

} // namespace vorantide::server
