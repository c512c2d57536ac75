-- pgbench: the reads of one event page of :limit events at a random page boundary of the feed.
\set p random(0, :pages - 1)
\set after :p * :limit
BEGIN;
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT MIN(id) FROM events;
SELECT COALESCE(MAX(id), 0) FROM events;
SELECT id, task_id, event_type, payload::text, device_id, created_at FROM events WHERE id > :after ORDER BY id LIMIT :limit + 1;
COMMIT;
