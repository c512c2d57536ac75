#include "core/projection/projection_schema.h"

#include <algorithm>
#include <array>
#include <string>

namespace vorantide::core {

namespace {

// Texts of shipped migrations never change: a database records a migration by name only, and
// files already migrated would not see an edit. Changes go into a new migration at the end.
constexpr std::array<ProjectionMigration, 13> kMigrations{{
    {"v1_create_tasks", "CREATE TABLE tasks (\n"
                        "    id TEXT NOT NULL PRIMARY KEY,\n"
                        "    title TEXT NOT NULL,\n"
                        "    body TEXT NOT NULL,\n"
                        "    source TEXT NOT NULL,\n"
                        "    state TEXT NOT NULL,\n"
                        "    repo_path TEXT,\n"
                        "    branch TEXT,\n"
                        "    related_files TEXT,\n"
                        "    logs TEXT,\n"
                        "    priority INTEGER,\n"
                        "    created_at DATETIME NOT NULL,\n"
                        "    updated_at DATETIME NOT NULL\n"
                        ");\n"
                        "CREATE INDEX idx_tasks_state ON tasks(state);\n"
                        "CREATE INDEX idx_tasks_priority ON tasks(priority);\n"},
    {"v2_create_confirmations", "CREATE TABLE confirmations (\n"
                                "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\n"
                                "    plan TEXT NOT NULL,\n"
                                "    changes TEXT NOT NULL,\n"
                                "    status TEXT NOT NULL,\n"
                                "    rejection_reason TEXT,\n"
                                "    created_at DATETIME NOT NULL,\n"
                                "    resolved_at DATETIME\n"
                                ");\n"
                                "CREATE INDEX idx_confirmations_task_id ON confirmations(task_id);\n"
                                "CREATE INDEX idx_confirmations_status ON confirmations(status);\n"},
    {"v3_add_session_id", "ALTER TABLE tasks ADD COLUMN session_id TEXT;\n"},
    {"v4_add_task_type", "ALTER TABLE tasks ADD COLUMN type TEXT NOT NULL DEFAULT 'task';\n"},
    {"v5_add_project", "ALTER TABLE tasks ADD COLUMN project TEXT NOT NULL DEFAULT 'vorantide';\n"
                       "CREATE INDEX idx_tasks_project ON tasks(project);\n"},
    {"v6_add_today_must_finish", "ALTER TABLE tasks ADD COLUMN is_today_must_finish BOOLEAN NOT NULL DEFAULT 0;\n"},
    {"v7_create_task_links", "CREATE TABLE task_links (\n"
                             "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\n"
                             "    relation TEXT NOT NULL,\n"
                             "    linked_task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\n"
                             "    created_at DATETIME NOT NULL,\n"
                             "    PRIMARY KEY (task_id, relation, linked_task_id)\n"
                             ");\n"
                             "CREATE INDEX idx_task_links_task_id ON task_links(task_id);\n"
                             "CREATE INDEX idx_task_links_linked_task_id ON task_links(linked_task_id);\n"},
    {"v8_add_original_body", "ALTER TABLE tasks ADD COLUMN original_body TEXT NOT NULL DEFAULT '';\n"
                             "UPDATE tasks SET original_body = body WHERE original_body = '';\n"},
    {"v9_add_auto_execution_metadata", "ALTER TABLE tasks ADD COLUMN is_auto_executable BOOLEAN NOT NULL DEFAULT 0;\n"
                                       "ALTER TABLE tasks ADD COLUMN execution_source TEXT;\n"},
    {"v10_create_work_logs", "CREATE TABLE work_logs (\n"
                             "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                             "    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,\n"
                             "    timestamp DATETIME NOT NULL,\n"
                             "    summary TEXT NOT NULL,\n"
                             "    git_stats TEXT\n"
                             ");\n"
                             "CREATE INDEX idx_work_logs_task_id ON work_logs(task_id);\n"
                             "CREATE INDEX idx_work_logs_timestamp ON work_logs(timestamp);\n"},
    {"v11_add_creator_assignee", "ALTER TABLE tasks ADD COLUMN creator TEXT;\n"
                                 "ALTER TABLE tasks ADD COLUMN assignee TEXT;\n"},
    // The next task number and the duplicate check read these instead of every row. The first
    // index holds exactly the expression the next-number query takes the maximum of, so SQLite
    // reads its last entry; the second keeps equal titles in row order, the order a scan gives.
    // Code that predates them reads and writes the file unchanged, and keeps them up to date.
    {"v12_index_task_number_and_title", "CREATE INDEX idx_tasks_number ON tasks(CAST(SUBSTR(id, 4) AS INTEGER));\n"
                                        "CREATE INDEX idx_tasks_title ON tasks(title);\n"},
    // How far into the ledger the projection has applied (core/projection/ledger_position.h).
    // A file migrated to it holds no row yet: its position is unknown, and the first writer
    // rebuilds it.
    {"v13_create_ledger_position", "CREATE TABLE ledger_position (\n"
                                   "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
                                   "    file TEXT NOT NULL,\n"
                                   "    byte_offset INTEGER NOT NULL\n"
                                   ");\n"},
}};

} // namespace

std::span<const ProjectionMigration> projectionMigrations() { return kMigrations; }

platform::sqlite::Migrator projectionMigrator(std::size_t count) {
  platform::sqlite::Migrator migrator;
  for (const auto& m : projectionMigrations().first(std::min(count, kMigrations.size()))) {
    migrator.registerMigration(std::string(m.name), std::string(m.sql));
  }
  return migrator;
}

} // namespace vorantide::core
