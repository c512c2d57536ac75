-- After a restore, before any server starts: the restored events move a trillion ids up, past any
-- id the lost database can have issued, and the counter follows them, so that every cursor a
-- device holds is older than the oldest event and is answered 410 sync_cursor_expired.
-- docs/operations.md, "Restoring a backup", says when and how to run it.
BEGIN;
LOCK TABLE events IN ACCESS EXCLUSIVE MODE;
UPDATE events SET id = id + 1000000000000;
SELECT setval(pg_get_serial_sequence('events', 'id'),
              COALESCE((SELECT MAX(id) FROM events), 1000000000000));
COMMIT;
