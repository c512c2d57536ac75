#!/usr/bin/env python3
"""A database that stalls: another session holds LOCK TABLE tasks for as long as the test likes,
and requests must be answered while it does. Two runs of the server, one limit each:

1. the statement time-out (VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS=1000, the pool's wait and the
   request deadline long): twenty-four creations block on the lock, two at a time (the others
   queue in the server); each is answered 500 once its statement is cancelled, and an unrelated
   GET /v1/projects is answered 200. Nothing is stored; after the lock goes, creations succeed
   again.
2. the pool's wait (VORANTIDE_DATABASE_POOL_WAIT_MS=500, statements and requests unbounded for
   the test): sixteen task lists block on the lock and hold all sixteen sessions; a GET
   /v1/projects then finds none free, is answered 500 and the server logs that the pool was
   exhausted. When the lock goes, the sixteen lists complete and are answered 200.

The lock is released only after the answers that must come while it is held have come, so no
outcome depends on how fast anything runs.

    tests/reliability/pg_stall_test.py path/to/vorantide-server
"""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

POOL = 16  # the server's sessions
# Bounds against a hanging run only.
ANSWER_BOUND = 60.0


class Calls:
    """Requests on threads of their own, every answer kept."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.lock = threading.Lock()
        self.answers = {}  # name -> status
        self.threads = []

    def start(self, name, method, path, body=None):
        def run():
            try:
                status = fs.call(self.port, method, path, body, token=self.token, timeout=ANSWER_BOUND)[0]
            except Exception as error:  # a time-out: the request hung
                status = f"{type(error).__name__}: {error}"
            with self.lock:
                self.answers[name] = status

        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)
        return thread

    def create(self, title):
        return self.start(title, "POST", "/v1/tasks", {"title": title, "body": "", "source": "stall-test"})

    def join(self):
        for t in self.threads:
            t.join()
        self.threads = []


def stored(cluster):
    return {row[0] for row in fs.psql(cluster.url, "SELECT title FROM tasks WHERE source = 'stall-test'")}


def statements_bounded(binary, cluster, work):
    """Run 1: the statement time-out ends what waits on the lock."""
    server = fs.ServerProcess(binary, cluster.url, work, {"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS": "1000",
                                                          "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS": "600000",
                                                          "VORANTIDE_DATABASE_POOL_WAIT_MS": "600000"})
    problems = []
    try:
        calls = Calls(server.port, fs.create_device(server.port, "stall client 1"))
        lock = fs.HeldLock(cluster.url)
        try:
            for i in range(POOL + 8):
                calls.create(f"bounded {i}")
            calls.start("projects", "GET", "/v1/projects")
            calls.join()  # every answer came while the lock was held
        finally:
            lock.release()
        for name, status in sorted(calls.answers.items()):
            expected = 200 if name == "projects" else 500
            if status != expected:
                problems.append(f"statement time-out: {name} answered {status}, expected {expected}")
        if "canceling statement due to statement timeout" not in server.output():
            problems.append("statement time-out: the server logged no cancelled statement")
        if stored(cluster):
            problems.append(f"statement time-out: stored {sorted(stored(cluster))}")
        calls.create("bounded after")
        calls.join()
        if calls.answers["bounded after"] != 201:
            problems.append(f"statement time-out: a creation after the lock answered {calls.answers['bounded after']}")
        if problems:
            problems.append("---- server output ----\n" + server.output())
        return problems
    finally:
        server.stop()


def pool_wait_bounded(binary, cluster, work):
    """Run 2: every session waits on the lock; a request for another one gives up."""
    server = fs.ServerProcess(binary, cluster.url, work, {"VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS": "600000",
                                                          "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS": "600000",
                                                          "VORANTIDE_DATABASE_POOL_WAIT_MS": "500"})
    problems = []
    try:
        calls = Calls(server.port, fs.create_device(server.port, "stall client 2"))
        lock = fs.HeldLock(cluster.url)
        try:
            for i in range(POOL):
                calls.start(f"held {i}", "GET", "/v1/tasks")
            # Every session waits on the table lock.
            fs.wait_until(lambda: fs.waiting_on_locks(cluster.url) == POOL, f"{POOL} sessions waiting on locks")
            projects = calls.start("projects", "GET", "/v1/projects")
            projects.join()
        finally:
            lock.release()
        calls.join()
        for name, status in sorted(calls.answers.items()):
            expected = 500 if name == "projects" else 200
            if status != expected:
                problems.append(f"pool wait: {name} answered {status}, expected {expected}")
        if "Database connection pool exhausted" not in server.output():
            problems.append("pool wait: the server did not log that the pool was exhausted")
        if problems:
            problems.append("---- server output ----\n" + server.output())
        return problems
    finally:
        server.stop()


def run(binary, work, cluster):
    problems = statements_bounded(binary, cluster, work)
    problems += pool_wait_bounded(binary, cluster, work)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("PostgreSQL stall test passed")
    return 0


if __name__ == "__main__":
    sys.exit(fs.main_with_cluster(__doc__, "pg-stall", run))
