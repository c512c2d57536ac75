-- pgbench: one GET v1/tasks/:id as the server runs it: the device's authentication in one
-- statement (token digest :hash; the sighting's update rides in its WITH), then the task read,
-- outside any transaction, for a random task among :tasks.
\set n random(1, :tasks)
WITH touched AS (UPDATE devices SET last_seen_at = NOW() WHERE token_hash = :hash AND enabled) SELECT id, name, enabled FROM devices WHERE token_hash = :hash;
SELECT id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, execution_source, creator, assignee, created_at, updated_at, done_at FROM tasks WHERE id = 'VT-' || lpad(:n::text, 4, '0');
