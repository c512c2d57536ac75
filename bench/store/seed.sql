-- Data of the read benchmarks: 9,999 tasks, 20,000 links between them and 100,000 events shaped
-- like the store's own (a state change each, payload in the event's JSON form).
TRUNCATE tasks, events, task_links, confirmations RESTART IDENTITY CASCADE;
INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable,
                   execution_source, creator, assignee, created_at, updated_at, done_at)
SELECT 'VT-' || lpad(n::text, 4, '0'), 'Task number ' || n, 'The body of task ' || n || ', a line or two of text.',
       'The body of task ' || n, (ARRAY['captured', 'running', 'done', 'blocked'])[1 + n % 4], (n % 4)::text,
       'default', 'bench', 'task', n % 2 = 0, CASE WHEN n % 3 = 0 THEN 'manual' END,
       CASE WHEN n % 5 = 0 THEN 'ann' END, NULL, now() - n * interval '1 minute', now(),
       CASE WHEN n % 4 = 2 THEN now() END
FROM generate_series(1, 9999) AS n;
INSERT INTO task_links (task_id, relation, linked_task_id, created_at)
SELECT 'VT-' || lpad(n::text, 4, '0'), 'blockedBy', 'VT-' || lpad((1 + (n + k - 1) % 9999)::text, 4, '0'), now()
FROM generate_series(1, 9999) AS n, generate_series(1, 3) AS k
ORDER BY k, n
LIMIT 20000;
INSERT INTO events (task_id, event_type, payload, device_id, created_at)
SELECT 'VT-' || lpad((1 + n % 9999)::text, 4, '0'), 'task_state_updated',
       jsonb_build_object('type', 'task_state_updated', 'taskID', 'VT-' || lpad((1 + n % 9999)::text, 4, '0'),
                          'state', 'running', 'timestamp', '2025-01-01T00:00:00Z'),
       NULL, now()
FROM generate_series(1, 100000) AS n;
ANALYZE;
