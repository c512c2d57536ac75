#include "server/database/postgres_schema.h"

#include "platform/pg/client.h"

#include <array>

namespace vorantide::server {
namespace {

// Tables first (each one before the tables that refer to it), then indexes, then the columns
// that later versions added to tables of older databases. The projects directory (projects,
// users, members) follows the original statements so that their order stays as it was.
constexpr std::array<std::string_view, 26> kStatements = {
    // 1
    R"(CREATE TABLE IF NOT EXISTS invitation_codes (
    code VARCHAR(32) PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by VARCHAR(255),
    used_at TIMESTAMPTZ,
    used_by_device_id UUID,
    revoked_at TIMESTAMPTZ,
    max_uses INT DEFAULT 1
);)",
    // 2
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
);)",
    // 3
    R"(CREATE TABLE IF NOT EXISTS device_authorizations (
    openid VARCHAR(64) PRIMARY KEY,
    device_id UUID NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    invitation_code VARCHAR(32) NOT NULL,
    authorized_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);)",
    // 4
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
);)",
    // 5
    R"(CREATE TABLE IF NOT EXISTS events (
    id BIGSERIAL PRIMARY KEY,
    task_id TEXT,
    event_type TEXT NOT NULL,
    payload JSONB NOT NULL,
    device_id UUID REFERENCES devices(id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    import_source TEXT,
    import_sequence BIGINT
);)",
    // 6
    R"(CREATE TABLE IF NOT EXISTS task_links (
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    relation TEXT NOT NULL,
    linked_task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (task_id, relation, linked_task_id)
);)",
    // 7
    R"(CREATE TABLE IF NOT EXISTS confirmations (
    id BIGSERIAL PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    plan TEXT NOT NULL,
    changes JSONB NOT NULL,
    status TEXT NOT NULL,
    rejection_reason TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    resolved_at TIMESTAMPTZ
);)",
    // 8 to 17
    "CREATE INDEX IF NOT EXISTS idx_tasks_state ON tasks(state);",
    "CREATE INDEX IF NOT EXISTS idx_tasks_project ON tasks(project);",
    "CREATE INDEX IF NOT EXISTS idx_events_task_id ON events(task_id);",
    "CREATE INDEX IF NOT EXISTS idx_events_created_at ON events(created_at);",
    "CREATE INDEX IF NOT EXISTS idx_task_links_linked_task_id ON task_links(linked_task_id);",
    "CREATE INDEX IF NOT EXISTS idx_confirmations_task_id ON confirmations(task_id);",
    "CREATE INDEX IF NOT EXISTS idx_confirmations_status ON confirmations(status);",
    "CREATE INDEX IF NOT EXISTS idx_invitation_codes_used_at ON invitation_codes(used_at);",
    "CREATE INDEX IF NOT EXISTS idx_device_authorizations_device_id ON device_authorizations(device_id);",
    "CREATE INDEX IF NOT EXISTS idx_device_authorizations_invitation_code ON device_authorizations(invitation_code);",
    // 18 to 22
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS creator TEXT;",
    "ALTER TABLE tasks ADD COLUMN IF NOT EXISTS assignee TEXT;",
    "ALTER TABLE devices ADD COLUMN IF NOT EXISTS wechat_nickname TEXT;",
    "ALTER TABLE devices ADD COLUMN IF NOT EXISTS wechat_avatar_url TEXT;",
    "ALTER TABLE devices ADD COLUMN IF NOT EXISTS requires_wechat_binding BOOLEAN NOT NULL DEFAULT FALSE;",
    // 23 to 26: the projects directory. Deleting a user takes its memberships with it; a project
    // that still has members cannot be deleted.
    R"(CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);)",
    R"(CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);)",
    R"(CREATE TABLE IF NOT EXISTS project_members (
    project_id TEXT NOT NULL REFERENCES projects(id),
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    joined_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (project_id, user_id)
);)",
    "CREATE INDEX IF NOT EXISTS idx_project_members_user_id ON project_members(user_id);",
};

// Two sessions running the same CREATE ... IF NOT EXISTS at once can both find the object missing,
// and the slower one then fails on the catalog's unique index instead of skipping it. Replicas
// started together would do just that, so a run holds this lock throughout. It is a session lock
// because every statement commits on its own.
constexpr std::string_view kTakeMigrationLock = "SELECT pg_advisory_lock($1)";
constexpr std::string_view kReleaseMigrationLock = "SELECT pg_advisory_unlock($1)";

// The sessions' statement time-out bounds requests; here it would only fail a start-up that waits
// for another process's run, or whose DDL waits for a table lock or builds an index on a large
// table. The run lifts it on its session, and RESET brings back the session's own (set when the
// session was opened) before the session returns to the pool.
constexpr std::string_view kLiftStatementTimeout = "SET statement_timeout = 0";
constexpr std::string_view kRestoreStatementTimeout = "RESET statement_timeout";

} // namespace

std::span<const std::string_view> PostgresSchema::statements() { return kStatements; }

boost::asio::awaitable<void> PostgresSchema::migrate(platform::pg::Client& client) {
  co_await client.withConnection([](platform::pg::Connection& session) -> boost::asio::awaitable<void> {
    try {
      co_await session.query(kLiftStatementTimeout);
      co_await session.query(kTakeMigrationLock, kMigrationLockKey);
      for (std::string_view statement : statements()) {
        co_await session.query(statement);
      }
      co_await session.query(kReleaseMigrationLock, kMigrationLockKey);
      co_await session.query(kRestoreStatementTimeout);
    } catch (...) {
      // The lock may still be held and the time-out is still lifted; a pooled session would keep
      // both for as long as it lives. Ending the session drops them.
      session.discard();
      throw;
    }
  });
}

} // namespace vorantide::server
