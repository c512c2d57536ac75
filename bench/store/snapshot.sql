-- pgbench: the reads of one sync snapshot.
BEGIN;
SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY;
SELECT COALESCE(MAX(id), 0) FROM events;
SELECT id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, execution_source, creator, assignee, created_at, updated_at, done_at FROM tasks ORDER BY created_at DESC;
SELECT task_id, relation, linked_task_id, created_at FROM task_links ORDER BY task_id, relation, linked_task_id;
COMMIT;
