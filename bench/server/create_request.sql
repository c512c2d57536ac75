-- pgbench: one POST v1/tasks, statement for statement as the server runs it: the device's
-- authentication in one statement (token digest :hash; the sighting's update rides in its WITH),
-- then the creation transaction as device :device with the payload the server writes for
-- {"title":"bench task","body":"body","source":"bench"} (a blank after a colon keeps pgbench from
-- reading ":false" as a variable). The server reads its transaction's id and start,
-- txid_current() and now(), in the batch that opens the transaction, after the task-number lock
-- and the next number.
WITH touched AS (UPDATE devices SET last_seen_at = NOW() WHERE token_hash = :hash AND enabled) SELECT id, name, enabled FROM devices WHERE token_hash = :hash;
BEGIN ISOLATION LEVEL READ COMMITTED;
SELECT pg_advisory_xact_lock(48434);
SELECT COALESCE(MAX(CAST(SUBSTRING(id FROM 4) AS INTEGER)), 0) + 1 AS next FROM tasks \gset
SELECT txid_current(), (extract(epoch FROM now()) * 1000000)::int8;
SELECT pg_advisory_xact_lock(48435);
INSERT INTO events (task_id, event_type, payload, device_id, created_at) VALUES ('VT-' || lpad(:next::text, 4, '0'), 'task_created', ('{"type":"task_created","taskID":"VT-' || lpad(:next::text, 4, '0') || '","title":"bench task","body":"body","originalBody":"body","source":"bench","taskType":"task","priority":2,"project":"default","isAutoExecutable": false,"timestamp":"2025-01-01T00:00:00Z"}')::jsonb, :device::uuid, now());
INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, execution_source, creator, assignee, created_at, updated_at) VALUES ('VT-' || lpad(:next::text, 4, '0'), 'bench task', 'body', 'body', 'captured', '2', 'default', 'bench', 'task', false, NULL, NULL, NULL, now(), now());
SELECT id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, execution_source, creator, assignee, created_at, updated_at, done_at FROM tasks WHERE id = 'VT-' || lpad(:next::text, 4, '0');
COMMIT;
