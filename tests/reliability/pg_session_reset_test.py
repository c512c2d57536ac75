#!/usr/bin/env python3
"""PostgreSQL ends every session while the server holds them idle in its pool, twice:

1. an immediate restart (pg_ctl restart -m immediate), whose sessions say goodbye with a
   WARNING (57P01) and close;
2. the crash of one backend (kill -9 of a session's server process), after which the postmaster
   ends every other session (WARNING 57P02) and recovers.

Before each, concurrent creations open most of the pool's sessions. After each, once the cluster
accepts connections again, sixteen clients make requests at once: every one must be answered as
if nothing had happened (201 for a creation, 200 for a read), since not one of them ran while the
database was away. At the end the tasks stored are exactly those answered 201.

    tests/reliability/pg_session_reset_test.py path/to/vorantide-server
"""

import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

CLIENTS = 16
# The pool's sessions that must be open before a reset for it to show (of the pool's 16).
SESSIONS_BEFORE = 8
# Bounds against a hanging run only.
RECOVERY_BOUND = 120.0


class Requests:
    """Keeps every answer: (title or path, status)."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.lock = threading.Lock()
        self.answers = []
        self.n = 0

    def create(self, tag):
        with self.lock:
            self.n += 1
            title = f"{tag} {self.n}"
        try:
            status = fs.call(self.port, "POST", "/v1/tasks", {"title": title, "body": "", "source": "reset-test"},
                             token=self.token, timeout=60)[0]
        except Exception as error:  # a time-out, a reset: counts as a failure
            status = f"{type(error).__name__}: {error}"
        with self.lock:
            self.answers.append((title, status))
        return status

    def read(self, path):
        try:
            status = fs.call(self.port, "GET", path, token=self.token, timeout=60)[0]
        except Exception as error:
            status = f"{type(error).__name__}: {error}"
        with self.lock:
            self.answers.append((path, status))
        return status

    def at_once(self, work):
        """Runs work(i) on CLIENTS threads at once; returns their results."""
        results = [None] * CLIENTS
        start = threading.Barrier(CLIENTS)

        def run(i):
            start.wait()
            results[i] = work(i)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results


def open_sessions(cluster, requests):
    """Concurrent creations until most of the pool's sessions are open (creations queue on the
    task-number lock, each holding its session meanwhile); returns their pids."""
    for _ in range(20):
        requests.at_once(lambda i: requests.create("warm-up"))
        pids = cluster.client_sessions(cluster.url)
        if len(pids) >= SESSIONS_BEFORE:
            return pids
    raise AssertionError(f"the server opened only {len(pids)} sessions")


def after_reset(requests, phase):
    """Sixteen clients at once, each a creation, a list of tasks and a list of projects."""
    def work(i):
        return [requests.create(phase), requests.read("/v1/tasks"), requests.read("/v1/projects")]

    answers = requests.at_once(work)
    expected = [201, 200, 200]
    return [f"{phase}: client {i} was answered {got} (expected {expected})"
            for i, got in enumerate(answers) if got != expected]


def wait_for_line(cluster, text, after, what):
    """Waits until the cluster's log holds `text` after offset `after`; returns its end offset."""
    deadline = time.monotonic() + RECOVERY_BOUND
    while time.monotonic() < deadline:
        log = cluster.log()
        at = log.find(text, after)
        if at >= 0:
            return at + len(text)
        time.sleep(0.02)
    raise AssertionError(f"{what}: the cluster never logged {text!r}")


def run(binary, work, cluster):
    server = None
    try:
        server = fs.ServerProcess(binary, cluster.url, work)
        requests = Requests(server.port, fs.create_device(server.port, "reset client"))
        problems = []

        # 1. An immediate restart: pg_ctl returns once the cluster accepts connections again.
        before = open_sessions(cluster, requests)
        cluster.restart("immediate")
        problems += after_reset(requests, "after an immediate restart")

        # 2. One backend killed: the postmaster ends every session, then recovers.
        before_crash = open_sessions(cluster, requests)
        logged = len(cluster.log())
        os.kill(before_crash[0], signal.SIGKILL)
        reset = wait_for_line(cluster, "all server processes terminated; reinitializing", logged, "crash")
        wait_for_line(cluster, "database system is ready to accept connections", reset, "crash")
        problems += after_reset(requests, "after a backend's crash")

        created = {title for title, status in requests.answers if status == 201}
        stored = {row[0] for row in fs.psql(cluster.url, "SELECT title FROM tasks WHERE source = 'reset-test'")}
        problems += [f"{title}: answered 201 but not stored" for title in sorted(created - stored)]
        problems += [f"{title}: stored but never answered 201" for title in sorted(stored - created)]
        problems += [f"warm-up {title}: answered {status}" for title, status in requests.answers
                     if title.startswith("warm-up") and status != 201]

        print(f"sessions open before the restart: {len(before)}, before the crash: {len(before_crash)}; "
              f"{len(requests.answers)} requests, {len(stored)} tasks stored")
        if problems:
            print("\n".join(problems[:50]), file=sys.stderr)
            print("---- server output ----\n" + server.output(), file=sys.stderr)
            return 1
        print("PostgreSQL session reset test passed")
        return 0
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    # A crashed backend takes the commits not yet written with it unless each commit waits for its
    # WAL; those would count as lost writes here.
    sys.exit(fs.main_with_cluster(__doc__, "pg-reset", run, synchronous_commit="on"))
