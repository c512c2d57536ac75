#!/usr/bin/env python3
"""PostgreSQL stalled outright (SIGSTOP of the postmaster and every process it started) while
creations and reads run beside each other, with VORANTIDE_DATABASE_REQUEST_DEADLINE_MS=2000 and
the statement time-out far longer, so that the deadline alone ends the waits.

Checked:
- every request sent during the stall (creations, task lists, project lists, from sessions that
  were idle in the pool or new) is answered 500 within the deadline plus a margin, and /health
  is answered 200 throughout;
- after SIGCONT everything works again: once a task list is answered 200 (PostgreSQL first works
  off the sessions begun during the stall), creations are answered 201 and stored once each,
  reads 200, and nothing sent during the stall was stored.

    tests/reliability/pg_freeze_deadline_test.py path/to/vorantide-server
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

DEADLINE = 2.0
# For a loaded machine: the answer may come this much after the deadline.
MARGIN = 5.0
SOURCE = "freeze-deadline-test"


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def run(binary, work, cluster):
    server = None
    frozen = []
    problems = []
    try:
        server = fs.ServerProcess(binary, cluster.url, work, {
            "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS": str(int(DEADLINE * 1000)),
            "VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS": "600000",
        })
        token = fs.create_device(server.port, "freeze client")
        calls = fs.TimedCalls(server.port, token)
        # Some sessions open and idle in the pool before the stall, so that both kinds are met.
        for i in range(4):
            calls.create(f"before {i}", SOURCE)
            calls.start(f"list before {i}", "GET", "/v1/tasks")
        calls.join()
        if any(status not in (200, 201) for status, _ in calls.answers.values()):
            problems.append(f"before the stall: {sorted(calls.answers.items())}")

        frozen = fs.cluster_processes(cluster)
        signal_all(frozen, signal.SIGSTOP)
        stalled = fs.TimedCalls(server.port, token)
        for i in range(12):
            stalled.create(f"stalled {i}", SOURCE)
            stalled.start(f"tasks {i}", "GET", "/v1/tasks")
            stalled.start(f"projects {i}", "GET", "/v1/projects")
        health = []
        while any(t.is_alive() for t in stalled.threads):
            began = time.monotonic()
            status = fs.call(server.port, "GET", "/health", timeout=60)[0]
            health.append((status, time.monotonic() - began))
            time.sleep(0.1)
        stalled.join()
        signal_all(frozen, signal.SIGCONT)
        frozen = []

        for name, (status, seconds) in sorted(stalled.answers.items()):
            if status != 500:
                problems.append(f"during the stall {name} answered {status}, expected 500")
            if seconds > DEADLINE + MARGIN:
                problems.append(f"during the stall {name} answered after {seconds:.2f} s, deadline {DEADLINE} s")
        if any(status != 200 for status, _ in health):
            problems.append(f"/health during the stall: {health}")

        fs.wait_until(lambda: fs.call(server.port, "GET", "/v1/tasks", token=token, timeout=60)[0] == 200,
                      "a task list answered after SIGCONT")
        after = fs.TimedCalls(server.port, token)
        for i in range(6):
            after.create(f"after {i}", SOURCE).join()
            after.start(f"list after {i}", "GET", "/v1/tasks").join()
        for name, (status, _) in sorted(after.answers.items()):
            expected = 201 if name.startswith("after") else 200
            if status != expected:
                problems.append(f"after SIGCONT {name} answered {status}, expected {expected}")
        expected_titles = {f"before {i}": 1 for i in range(4)} | {f"after {i}": 1 for i in range(6)}
        if fs.stored_titles(cluster.url, SOURCE) != expected_titles:
            problems.append(f"stored: {fs.stored_titles(cluster.url, SOURCE)}")

        if problems:
            problems.append("---- server output ----\n" + server.output())
            print("\n".join(problems), file=sys.stderr)
            return 1
        slowest = max(seconds for _, seconds in stalled.answers.values())
        print(f"freeze deadline test passed: {len(stalled.answers)} requests during the stall answered 500 by "
              f"{slowest:.2f} s, /health answered {len(health)} times")
        return 0
    finally:
        signal_all(frozen, signal.SIGCONT)
        if server:
            server.stop()


if __name__ == "__main__":
    sys.exit(fs.main_with_cluster(__doc__, "freeze-deadline", run))
