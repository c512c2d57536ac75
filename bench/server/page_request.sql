-- pgbench: one GET v1/events?after=...&limit=:limit as the server runs it: the device's
-- authentication in one statement (token digest :hash; the sighting's update rides in its WITH),
-- then the page's read-only transaction, at a random page boundary among :pages. The server reads
-- its transaction's id and start, txid_current() and now(), in the batch that opens the
-- transaction, after the snapshot's setting and the smallest id.
\set p random(0, :pages - 1)
\set after :p * :limit
WITH touched AS (UPDATE devices SET last_seen_at = NOW() WHERE token_hash = :hash AND enabled) SELECT id, name, enabled FROM devices WHERE token_hash = :hash;
BEGIN ISOLATION LEVEL READ COMMITTED;
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT MIN(id) FROM events;
SELECT txid_current(), (extract(epoch FROM now()) * 1000000)::int8;
SELECT COALESCE(MAX(id), 0) FROM events;
SELECT id, task_id, event_type, payload::text, device_id, created_at FROM events WHERE id > :after ORDER BY id LIMIT :limit + 1;
COMMIT;
