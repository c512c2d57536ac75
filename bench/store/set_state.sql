-- pgbench: one state change of a random task among the first :tasks, as the task store runs it.
\set n random(1, :tasks)
BEGIN;
SELECT pg_advisory_xact_lock(48435);
INSERT INTO events (task_id, event_type, payload, device_id, created_at) VALUES ('VT-' || lpad(:n::text, 4, '0'), 'task_state_updated', ('{"type":"task_state_updated","taskID":"VT-' || lpad(:n::text, 4, '0') || '","state":"running","timestamp":"2025-01-01T00:00:00Z"}')::jsonb, NULL::uuid, now());
UPDATE tasks SET state = 'running', updated_at = now() WHERE id = 'VT-' || lpad(:n::text, 4, '0');
SELECT id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, execution_source, creator, assignee, created_at, updated_at, done_at FROM tasks WHERE id = 'VT-' || lpad(:n::text, 4, '0');
COMMIT;
