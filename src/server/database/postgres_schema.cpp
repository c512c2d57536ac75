#include "server/database/postgres_schema.h"

#include "platform/log/logger.h"
#include "platform/pg/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

namespace vorantide::server {
namespace {

// What a statement creates, so that the catalog can tell whether it is there already.
enum class Creates { table, index, column };

struct SchemaStatement {
  Creates kind;
  std::string_view table;  // the table it creates or changes
  std::string_view object; // the table, index or column it creates
  std::string_view sql;
};

// Tables first (each one before the tables that refer to it), then indexes, then the columns
// that later versions added to tables of older databases. The projects directory (projects,
// users, members) follows the original statements so that their order stays as it was.
constexpr std::array<SchemaStatement, 26> kStatements = {{
    // 1
    {Creates::table, "invitation_codes", "invitation_codes",
     R"(CREATE TABLE IF NOT EXISTS invitation_codes (
    code VARCHAR(32) PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by VARCHAR(255),
    used_at TIMESTAMPTZ,
    used_by_device_id UUID,
    revoked_at TIMESTAMPTZ,
    max_uses INT DEFAULT 1
);)"},
    // 2
    {Creates::table, "devices", "devices",
     R"(CREATE TABLE IF NOT EXISTS devices (
    id UUID PRIMARY KEY,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_seen_at TIMESTAMPTZ,
    wechat_nickname TEXT,
    wechat_avatar_url TEXT,
    requires_wechat_binding BOOLEAN NOT NULL DEFAULT FALSE
);)"},
    // 3
    {Creates::table, "device_authorizations", "device_authorizations",
     R"(CREATE TABLE IF NOT EXISTS device_authorizations (
    openid VARCHAR(64) PRIMARY KEY,
    device_id UUID NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    invitation_code VARCHAR(32) NOT NULL,
    authorized_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);)"},
    // 4
    {Creates::table, "tasks", "tasks",
     R"(CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    body TEXT NOT NULL,
    original_body TEXT,
    state TEXT NOT NULL,
    priority TEXT,
    project TEXT,
    source TEXT,
    task_type TEXT,
    is_auto_executable BOOLEAN NOT NULL DEFAULT FALSE,
    execution_source TEXT,
    creator TEXT,
    assignee TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    done_at TIMESTAMPTZ
);)"},
    // 5
    {Creates::table, "events", "events",
     R"(CREATE TABLE IF NOT EXISTS events (
    id BIGSERIAL PRIMARY KEY,
    task_id TEXT,
    event_type TEXT NOT NULL,
    payload JSONB NOT NULL,
    device_id UUID REFERENCES devices(id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    import_source TEXT,
    import_sequence BIGINT
);)"},
    // 6
    {Creates::table, "task_links", "task_links",
     R"(CREATE TABLE IF NOT EXISTS task_links (
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    relation TEXT NOT NULL,
    linked_task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (task_id, relation, linked_task_id)
);)"},
    // 7
    {Creates::table, "confirmations", "confirmations",
     R"(CREATE TABLE IF NOT EXISTS confirmations (
    id BIGSERIAL PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    plan TEXT NOT NULL,
    changes JSONB NOT NULL,
    status TEXT NOT NULL,
    rejection_reason TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at TIMESTAMPTZ
);)"},
    // 8 to 17
    {Creates::index, "tasks", "idx_tasks_state", "CREATE INDEX IF NOT EXISTS idx_tasks_state ON tasks(state);"},
    {Creates::index, "tasks", "idx_tasks_project", "CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project);"},
    {Creates::index, "events", "idx_events_task_id",
     "CREATE INDEX IF NOT EXISTS idx_events_task_id ON events(task_id);"},
    {Creates::index, "events", "idx_events_created_at",
     "CREATE INDEX IF NOT EXISTS idx_events_created_at ON events(created_at);"},
    {Creates::index, "task_links", "idx_task_links_linked_task_id",
     "CREATE INDEX IF NOT EXISTS idx_task_links_linked_task_id ON task_links(linked_task_id);"},
    {Creates::index, "confirmations", "idx_confirmations_task_id",
     "CREATE INDEX IF NOT EXISTS idx_confirmations_task_id ON confirmations(task_id);"},
    {Creates::index, "confirmations", "idx_confirmations_status",
     "CREATE INDEX IF NOT EXISTS idx_confirmations_status ON confirmations(status);"},
    {Creates::index, "invitation_codes", "idx_invitation_codes_used_at",
     "CREATE INDEX IF NOT EXISTS idx_invitation_codes_used_at ON invitation_codes(used_at);"},
    {Creates::index, "device_authorizations", "idx_device_authorizations_device_id",
     "CREATE INDEX IF NOT EXISTS idx_device_authorizations_device_id ON device_authorizations(device_id);"},
    {Creates::index, "device_authorizations", "idx_device_authorizations_invitation_code",
     "CREATE INDEX IF NOT EXISTS idx_device_authorizations_invitation_code ON device_authorizations(invitation_code);"},
    // 18 to 22
    {Creates::column, "tasks", "creator", "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS creator TEXT;"},
    {Creates::column, "tasks", "assignee", "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS assignee TEXT;"},
    {Creates::column, "devices", "wechat_nickname",
     "ALTER TABLE devices ADD COLUMN IF NOT EXISTS wechat_nickname TEXT;"},
    {Creates::column, "devices", "wechat_avatar_url",
     "ALTER TABLE devices ADD COLUMN IF NOT EXISTS wechat_avatar_url TEXT;"},
    {Creates::column, "devices", "requires_wechat_binding",
     "ALTER TABLE devices ADD COLUMN IF NOT EXISTS requires_wechat_binding BOOLEAN NOT NULL DEFAULT FALSE;"},
    // 23 to 26: the projects directory. Deleting a user takes its memberships with it; a project
    // that still has members cannot be deleted.
    {Creates::table, "projects", "projects",
     R"(CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);)"},
    {Creates::table, "users", "users",
     R"(CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);)"},
    {Creates::table, "project_members", "project_members",
     R"(CREATE TABLE IF NOT EXISTS project_members (
    project_id TEXT NOT NULL REFERENCES projects(id),
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    joined_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (project_id, user_id)
);)"},
    {Creates::index, "project_members", "idx_project_members_user_id",
     "CREATE INDEX IF NOT EXISTS idx_project_members_user_id ON project_members(user_id);"},
}};

// Two sessions running the same CREATE ... IF NOT EXISTS at once can both find the object missing,
// and the slower one then fails on the catalog's unique index instead of skipping it. Replicas
// started together would do just that, so a run holds this lock throughout. It is a session lock
// because every statement commits on its own.
constexpr std::string_view kTakeMigrationLock = "SELECT pg_advisory_lock($1)";
constexpr std::string_view kReleaseMigrationLock = "SELECT pg_advisory_unlock($1)";

// The sessions' statement time-out bounds requests; here it would only fail a start-up that waits
// for another process's run, or that builds an index on a large table. The run lifts it on its
// session, and RESET brings back the session's own (set when the session was opened) before the
// session returns to the pool.
constexpr std::string_view kLiftStatementTimeout = "SET statement_timeout = 0";
constexpr std::string_view kRestoreStatementTimeout = "RESET statement_timeout";

// Whether a statement's object is there, read from the catalog: unlike the statements themselves,
// which take their table's lock before they find that nothing is to be done, these take no lock on
// any table, so a start beside a long reader (a dump, say) neither waits nor holds up the queries
// that queue behind a waiting lock. A table is looked for as CREATE TABLE IF NOT EXISTS looks for
// it (any relation of that name in the schema it creates in), an index by its name in its table's
// schema, a column among its table's. An index or column of a missing table counts as missing, so
// that its statement runs and fails as it always would.
constexpr std::string_view kTableExists =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = current_schema() AND c.relname = $1)";
constexpr std::string_view kIndexExists =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class i JOIN pg_catalog.pg_class t ON t.relnamespace = i.relnamespace "
    "WHERE t.oid = to_regclass($1) AND i.relname = $2)";
constexpr std::string_view kColumnExists =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute WHERE attrelid = to_regclass($1) AND attname = $2 "
    "AND attnum > 0 AND NOT attisdropped)";

// A statement that must run takes its table's lock, and while it waits for it (behind a long
// reader, say) every request of the servers already serving that touches the table queues behind
// it. So it waits at most this long at a time, then gives up its place and tries again after a
// pause in which that queue drains: a start holds nobody up for longer than the time-out. The
// time-out is ample for the lock to pass between the short transactions of requests; the pause
// doubles from the first to the longest, so that through a long dump the serving servers see one
// such wait, and the log one line, every couple of seconds, and the start follows within that
// once the reader has gone.
constexpr std::string_view kShortLockTimeout = "SET lock_timeout = '200ms'";
constexpr std::string_view kRestoreLockTimeout = "RESET lock_timeout";
constexpr std::string_view kLockNotAvailable = "55P03";
constexpr std::chrono::milliseconds kFirstPause{250};
constexpr std::chrono::milliseconds kLongestPause{2'000};

boost::asio::awaitable<bool> missing(platform::pg::Connection& session, const SchemaStatement& statement) {
  platform::pg::Result found;
  if (statement.kind == Creates::table) {
    found = co_await session.query(kTableExists, statement.object);
  } else {
    std::string_view sql = statement.kind == Creates::index ? kIndexExists : kColumnExists;
    found = co_await session.query(sql, statement.table, statement.object);
  }
  co_return !found.front().get<bool>(0);
}

// Runs the statement if its object is missing, trying again for as long as its lock is not to be
// had; any other failure ends the run.
boost::asio::awaitable<void> create(platform::pg::Connection& session, const SchemaStatement& statement,
                                    const platform::log::Logger& logger) {
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    try {
      const bool absent = co_await missing(session, statement);
      if (absent) co_await session.query(statement.sql);
      co_return;
    } catch (const platform::pg::ServerError& error) {
      if (error.sqlState() != kLockNotAvailable) throw;
    }
    logger.warning("Database migration waits for a lock held by another session, trying again",
                   {{"db.table", std::string(statement.table)},
                    {"db.object", std::string(statement.object)},
                    {"retryInMs", std::to_string(pause.count())}});
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    pause = std::min(pause * 2, kLongestPause);
  }
}

} // namespace

boost::asio::awaitable<void> PostgresSchema::migrate(platform::pg::Client& client) {
  const platform::log::Logger logger("PostgresSchema");
  co_await client.withConnection([&logger](platform::pg::Connection& session) -> boost::asio::awaitable<void> {
    try {
      co_await session.query(kLiftStatementTimeout);
      co_await session.query(kTakeMigrationLock, kMigrationLockKey);
      // Only now: the migration lock is waited for as long as another run takes.
      co_await session.query(kShortLockTimeout);
      for (const SchemaStatement& statement : kStatements) {
        co_await create(session, statement, logger);
      }
      co_await session.query(kRestoreLockTimeout);
      co_await session.query(kReleaseMigrationLock, kMigrationLockKey);
      co_await session.query(kRestoreStatementTimeout);
    } catch (...) {
      // The lock may still be held and the time-outs are still changed; a pooled session would
      // keep them for as long as it lives. Ending the session drops them.
      session.discard();
      throw;
    }
  });
}

} // namespace vorantide::server
