-- pgbench: one GET v1/events?after=...&limit=:limit as the server runs it: the device's
-- authentication (token digest :hash, device :device), then the page's read-only transaction, at
-- a random page boundary among :pages.
\set p random(0, :pages - 1)
\set after :p * :limit
SELECT id, name, enabled FROM devices WHERE token_hash = :hash LIMIT 1;
UPDATE devices SET last_seen_at = NOW() WHERE id = :device::uuid;
BEGIN;
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT MIN(id) FROM events;
SELECT COALESCE(MAX(id), 0) FROM events;
SELECT id, task_id, event_type, payload::text, device_id, created_at FROM events WHERE id > :after ORDER BY id LIMIT :limit + 1;
COMMIT;
