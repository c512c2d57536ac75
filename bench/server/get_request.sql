-- pgbench: one GET v1/tasks/:id as the server runs it: the device's authentication (token
-- digest :hash, device :device), then the task read, for a random task among :tasks.
\set n random(1, :tasks)
SELECT id, name, enabled FROM devices WHERE token_hash = :hash LIMIT 1;
UPDATE devices SET last_seen_at = NOW() WHERE id = :device::uuid;
SELECT id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, execution_source, creator, assignee, created_at, updated_at, done_at FROM tasks WHERE id = 'VT-' || lpad(:n::text, 4, '0');
