/*
 * Runs project, user and membership operations against a real PostgreSQL database and checks both
 * the returned DTOs and the stored rows. Each test builds its state through the store, running
 * every coroutine to its end with run(), and turns to raw SQL for tasks and for what only the
 * tables can prove. Expected refusals go through refusal(), which makes a thrown
 * VorantideServerError a value to compare, while a text snapshot of three tables shows that
 * nothing was written. The tests count on starting with empty tables and on SetUp having built the
 * store.
 */
#include "server/database/postgres_project_store.h"

#include "projects_pg_fixture.h"
#include "server/database/vorantide_server_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vorantide::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ProjectsPgFixture;
using Kind = VorantideServerError::Kind;

class PostgresProjectStorePgTest : public ProjectsPgFixture {
protected:
  void SetUp() override {
    ProjectsPgFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before client() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_.emplace(client());
  }

  // Dereferences the optional unchecked, so it may be called only after SetUp has run to its end.
  const PostgresProjectStore& store() const { return *store_; }

  // The values go into the SQL text as they are, so they must contain no single quote. The
  // assignee is plain text and need not name an existing user.
  void addTask(const std::string& id, const std::string& state, const std::string& assignee) {
    exec("INSERT INTO tasks (id, title, body, state, assignee) VALUES ('" + id + "', 't', 'b', '" + state + "', '" +
         assignee + "')");
  }

  // Every row of the three tables, for checking that a refused operation changed nothing.
  std::string directorySnapshot() const {
    // The ORDER BY clauses make the text independent of physical row order, so two snapshots
    // compare equal when the rows do. An empty table aggregates to NULL, which concat_ws leaves
    // out. Timestamps are included, so even a write that only moves a project's updated_at shows.
    return scalar("SELECT concat_ws(' | ', "
                  "(SELECT string_agg(concat_ws(',', id, name, description, created_at, updated_at), ';' ORDER BY id) "
                  "FROM projects), "
                  "(SELECT string_agg(concat_ws(',', id, name, created_at), ';' ORDER BY id) FROM users), "
                  "(SELECT string_agg(concat_ws(',', project_id, user_id, role, joined_at), ';' "
                  "ORDER BY project_id, user_id) FROM project_members))");
  }

  // An empty result means that the operation succeeded; its value is dropped. Exceptions of other
  // types pass through and fail the test.
  template <class T>
  std::optional<VorantideServerError> refusal(boost::asio::awaitable<T> operation) {
    try {
      run(std::move(operation));
    } catch (const VorantideServerError& e) {
      return e;
    }
    return std::nullopt;
  }

private:
  // Optional because the store needs client(), which is asked for only after the base SetUp.
  std::optional<PostgresProjectStore> store_;
};

// Keeps the order of the list, so that callers can check sorting as well as content.
std::vector<std::string> userNames(const std::vector<UserDTO>& users) {
  std::vector<std::string> names;
  for (const auto& u : users) names.push_back(u.name);
  return names;
}

TEST_F(PostgresProjectStorePgTest, ProjectsAreCreatedListedUpdatedAndDeleted) {
  EXPECT_THAT(run(store().listProjects()), IsEmpty());

  ProjectDTO plain = run(store().createProject("plain", "Plain", std::nullopt));
  EXPECT_EQ(plain.id, "plain");
  EXPECT_EQ(plain.name, "Plain");
  EXPECT_EQ(plain.description, std::nullopt);
  EXPECT_EQ(plain.memberCount, std::nullopt);
  // Asks the table itself, to tell a stored NULL from an empty string.
  EXPECT_EQ(scalar("SELECT description IS NULL FROM projects WHERE id = 'plain'"), "t");

  // The quote in the id and the non-ASCII text must come back unchanged.
  ProjectDTO described = run(store().createProject("it's", "名字", "说明"));
  EXPECT_EQ(described.id, "it's");
  EXPECT_EQ(described.description, "说明");
  // Creating and updating leave the member count unset; only the listing below fills it in, with 0
  // for a project without members.
  EXPECT_EQ(described.memberCount, std::nullopt);

  UserDTO ann = run(store().createUser("Ann"));
  UserDTO ben = run(store().createUser("Ben"));
  run(store().addProjectMember("it's", ann.id));
  run(store().addProjectMember("it's", ben.id));

  auto listed = run(store().listProjects());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "it's"); // newest first
  EXPECT_EQ(listed[0].memberCount, 2);
  EXPECT_EQ(listed[0].createdAt, described.createdAt);
  EXPECT_EQ(listed[1].id, "plain");
  EXPECT_EQ(listed[1].memberCount, 0);

  // An update sets both fields; one without a description clears the stored one.
  ProjectDTO renamed = run(store().updateProject("plain", "Renamed", "now described"));
  EXPECT_EQ(renamed.name, "Renamed");
  EXPECT_EQ(renamed.description, "now described");
  EXPECT_EQ(renamed.createdAt, plain.createdAt);
  EXPECT_EQ(renamed.memberCount, std::nullopt);
  ProjectDTO cleared = run(store().updateProject("plain", "Renamed", std::nullopt));
  EXPECT_EQ(cleared.description, std::nullopt);
  // Both columns default to now(), which stands still within a transaction, so a strictly later
  // updated_at shows that the update moved it.
  EXPECT_EQ(scalar("SELECT description IS NULL AND updated_at > created_at FROM projects WHERE id = 'plain'"), "t");

  // This works because "plain" has no members; a project that has some is refused.
  run(store().deleteProject("plain"));
  EXPECT_EQ(scalar("SELECT string_agg(id, ',') FROM projects"), "it's");
}

TEST_F(PostgresProjectStorePgTest, RefusalsCarryTheirMessageAndChangeNothing) {
  run(store().createProject("alpha", "Alpha", "first"));
  run(store().createProject("o'hara", "Quoted", std::nullopt));
  std::vector<UserDTO> members;
  for (const char* name : {"Ann", "Ben", "Cat"}) {
    members.push_back(run(store().createUser(name)));
    run(store().addProjectMember("alpha", members.back().id));
  }
  UserDTO busy = run(store().createUser("Dan"));
  // Two of Dan's three tasks are unfinished, hence the 2 in the expected message; the done one
  // does not count.
  addTask("VT-0001", "captured", "Dan");
  addTask("VT-0002", "blocked", "Dan");
  addTask("VT-0003", "done", "Dan");
  // Taken once all the setup is done, since every case is compared with this one text.
  const std::string before = directorySnapshot();

  struct Case {
    std::string name;
    // A callable rather than a started operation, so that each case runs in its turn inside the
    // loop. The lambdas capture by reference, so the ids they use must outlive the table.
    std::function<std::optional<VorantideServerError>()> operation;
    Kind kind;
    std::string message;
  };
  const std::string annID = members[0].id;
  const std::string danID = busy.id;
  std::vector<Case> cases = {
      {"duplicate project id", [&] { return refusal(store().createProject("alpha", "Other", std::nullopt)); },
       Kind::conflict, "项目 ID 'alpha' 已存在"},
      {"duplicate project id with a quote", [&] { return refusal(store().createProject("o'hara", "Other", "x")); },
       Kind::conflict, "项目 ID 'o'hara' 已存在"},
      {"update of a missing project", [&] { return refusal(store().updateProject("ghost", "Ghost", std::nullopt)); },
       Kind::notFound, "项目 'ghost' 不存在"},
      {"delete of a project with members", [&] { return refusal(store().deleteProject("alpha")); }, Kind::conflict,
       "无法删除项目：该项目还有 3 名成员"},
      {"delete of a missing project", [&] { return refusal(store().deleteProject("ghost")); }, Kind::notFound,
       "项目 'ghost' 不存在"},
      {"delete of a missing user", [&] { return refusal(store().deleteUser("user_missing")); }, Kind::notFound,
       "User not found"},
      {"delete of a user with pending tasks", [&] { return refusal(store().deleteUser(danID)); }, Kind::conflict,
       "该用户有 2 个待处理任务，无法删除"},
      {"member added twice", [&] { return refusal(store().addProjectMember("alpha", annID)); }, Kind::conflict,
       "该用户已是项目成员"},
      {"member of a missing project", [&] { return refusal(store().addProjectMember("ghost", annID)); }, Kind::notFound,
       "项目或用户不存在"},
      {"missing user as member", [&] { return refusal(store().addProjectMember("alpha", "user_missing")); },
       Kind::notFound, "项目或用户不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.operation();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, VorantideServerError(c.kind, c.message));
    // Compared after each case, so that a stray write is reported under the case that made it.
    EXPECT_EQ(directorySnapshot(), before);
  }
}

TEST_F(PostgresProjectStorePgTest, CreatedUsersGetFreshLowerCaseIDs) {
  // regex_match must cover the whole id, and the classes hold no A-F, so an upper-case digit
  // fails.
  const std::regex form("user_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The same name three times: names need not be unique and keep their outer spaces.
    UserDTO user = run(store().createUser("  same name  "));
    EXPECT_TRUE(std::regex_match(user.id, form)) << user.id;
    EXPECT_EQ(user.name, "  same name  ");
    EXPECT_EQ(user.projectCount, std::nullopt);
    ids.insert(user.id);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(PostgresProjectStorePgTest, UserSearchMatchesAnywhereIgnoringCaseWithWildcards) {
  for (const char* name : {"Alice Smith", "ALINA", "Bob", "50% off"}) run(store().createUser(name));
  run(store().createProject("p1", "P1", std::nullopt));
  run(store().createProject("p2", "P2", std::nullopt));
  auto all = run(store().listUsers(std::nullopt));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(userNames(all), ElementsAre("50% off", "Bob", "ALINA", "Alice Smith")); // newest first
  // Index 1 is Bob in the newest-first list, so he ends up in two projects.
  run(store().addProjectMember("p1", all[1].id));
  run(store().addProjectMember("p2", all[1].id));

  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"50% off", "Bob", "ALINA", "Alice Smith"}},
      {"", {"50% off", "Bob", "ALINA", "Alice Smith"}},
      {"ali", {"ALINA", "Alice Smith"}},
      {"SMITH", {"Alice Smith"}},
      {"a_i", {"ALINA", "Alice Smith"}}, // "_" is any one character
      {"b%b", {"Bob"}},                  // "%" is any run of characters
      {"%", {"50% off", "Bob", "ALINA", "Alice Smith"}},
      {" bob", {}}, // not trimmed
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    // The placeholder tells the case without a search from the one with an empty string, though
    // both list everyone.
    SCOPED_TRACE(c.search.value_or("<none>"));
    EXPECT_EQ(userNames(run(store().listUsers(c.search))), c.names);
  }

  auto counted = run(store().listUsers("o"));
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0].projectCount, 0); // "50% off"
  EXPECT_EQ(counted[1].projectCount, 2); // Bob
}

TEST_F(PostgresProjectStorePgTest, DeleteUserCountsOnlyPendingTasksAssignedToTheName) {
  run(store().createProject("p", "P", std::nullopt));
  UserDTO finished = run(store().createUser("Fin"));
  run(store().addProjectMember("p", finished.id));
  addTask("VT-0001", "done", "Fin");
  addTask("VT-0002", "rejected", "Fin");
  addTask("VT-0003", "abandoned", "Fin");
  addTask("VT-0004", "running", finished.id); // assigned to the id, not the name
  addTask("VT-0005", "running", "fin");       // another name

  // Goes through although five tasks exist: three are finished and two carry an assignee other
  // than exactly "Fin".
  run(store().deleteUser(finished.id));
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM project_members"), "0");
  run(store().deleteProject("p")); // its only member went with the user

  // Every state but the three finished ones counts as pending.
  for (const char* state : {"captured", "queued", "eligible", "running", "waitingForConfirmation", "continuing",
                            "prReady", "blocked", "paused", "reopened"}) {
    SCOPED_TRACE(state);
    UserDTO user = run(store().createUser("Pat"));
    // Clears the previous round's task, whose id would clash with the primary key; in the first
    // round it removes the five tasks from above.
    exec("DELETE FROM tasks");
    addTask("VT-0001", state, "Pat");
    auto error = refusal(store().deleteUser(user.id));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "该用户有 1 个待处理任务，无法删除");
    // The refused user is still there, so it is removed directly to leave a single "Pat" in the
    // next round.
    exec("DELETE FROM users");
  }
}

TEST_F(PostgresProjectStorePgTest, MembersAreAddedListedInJoiningOrderAndRemoved) {
  run(store().createProject("p", "P", std::nullopt));
  // Zed joins before Amy, so a listing sorted by name would fail the order check below.
  UserDTO zed = run(store().createUser("Zed"));
  UserDTO amy = run(store().createUser("Amy"));

  ProjectMemberDTO first = run(store().addProjectMember("p", zed.id));
  EXPECT_EQ(first.userId, zed.id);
  EXPECT_EQ(first.name, "Zed");
  // The call passes no role, so this is the one given by default.
  EXPECT_EQ(first.role, "member");
  run(store().addProjectMember("p", amy.id));

  auto members = run(store().listProjectMembers("p"));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], first); // earliest joined first
  EXPECT_EQ(members[1].name, "Amy");
  // Listing an unknown project gives an empty list, whereas adding a member to one is refused as
  // not found.
  EXPECT_THAT(run(store().listProjectMembers("ghost")), IsEmpty());

  run(store().removeProjectMember("p", zed.id));
  run(store().removeProjectMember("p", zed.id)); // no longer there: still no error
  run(store().removeProjectMember("ghost", "nobody"));
  members = run(store().listProjectMembers("p"));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].userId, amy.id);
}

} // namespace
} // namespace vorantide::server
