#!/usr/bin/env python3
"""SIGTERM while a request is stuck on the database (a creation waiting behind LOCK TABLE tasks;
the request deadline and the statement time-out far away), with VORANTIDE_SHUTDOWN_GRACE_SECONDS=2.

1. The grace runs out: the process exits with status 3 within the grace plus a margin, logs that
   the grace ended with requests still running, answers the stuck creation 500, and its statement
   was cancelled (no session is left waiting on the lock). Nothing is stored.
2. A second signal: SIGTERM, then SIGINT once the server has begun to shut down, with a grace of
   an hour; the process exits with status 3 at once and logs that the second signal forced it.
3. Nothing stuck: SIGTERM ends the process with status 0 and without either line.

    tests/reliability/shutdown_deadline_test.py path/to/vorantide-server
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

GRACE = 2.0
# For a loaded machine: the exit may come this much after the grace (or the second signal).
MARGIN = 6.0
FORCED_STATUS = 3
SOURCE = "shutdown-deadline-test"
GRACE_LINE = "Shutdown grace period ended with requests still running"
SECOND_LINE = "Second signal received, exiting at once"


def start_server(binary, cluster, work, grace_seconds):
    return fs.ServerProcess(binary, cluster.url, work, {
        "VORANTIDE_SHUTDOWN_GRACE_SECONDS": str(grace_seconds),
        "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS": "600000",
        "VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS": "600000",
        # The shutdown lines are warnings; "Shutting down" is at info.
        "LOG_LEVEL": "info",
    })


def stuck_creation(server, cluster, title):
    """A creation waiting on the held lock, once the server shows it waiting."""
    calls = fs.TimedCalls(server.port, fs.create_device(server.port, title))
    calls.create(title, SOURCE)
    fs.wait_until(lambda: fs.waiting_on_locks(cluster.url) >= 1, "the creation waiting on the lock")
    return calls


def grace_runs_out(binary, cluster, work):
    problems = []
    server = start_server(binary, cluster, work, int(GRACE))
    lock = fs.HeldLock(cluster.url)
    try:
        calls = stuck_creation(server, cluster, "stuck")
        server.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        status = server.process.wait(timeout=120)
        exited_after = time.monotonic() - signalled
        calls.join()
        if status != FORCED_STATUS:
            problems.append(f"grace: exit status {status}, expected {FORCED_STATUS}")
        if exited_after > GRACE + MARGIN:
            problems.append(f"grace: exited {exited_after:.2f} s after SIGTERM, grace {GRACE} s")
        if exited_after < GRACE:
            problems.append(f"grace: exited {exited_after:.2f} s after SIGTERM, before the grace ended")
        if calls.answers["stuck"][0] != 500:
            problems.append(f"grace: the stuck creation answered {calls.answers['stuck'][0]}, expected 500")
        if GRACE_LINE not in server.output():
            problems.append("grace: no line says the grace ended with requests still running")
        # Cancelled, not left to run for nobody once the lock goes.
        fs.wait_until(lambda: fs.waiting_on_locks(cluster.url) == 0, "no session left waiting on the lock",
                      bound=MARGIN)
    finally:
        lock.release()
        output = server.output()
        server.stop()
    if fs.stored_titles(cluster.url, SOURCE):
        problems.append(f"grace: stored {fs.stored_titles(cluster.url, SOURCE)}")
    if problems:
        problems.append("---- server output ----\n" + output)
    else:
        print(f"grace: exited {exited_after:.2f} s after SIGTERM with status {status}")
    return problems


def second_signal(binary, cluster, work):
    problems = []
    server = start_server(binary, cluster, work, 3600)
    lock = fs.HeldLock(cluster.url)
    try:
        calls = stuck_creation(server, cluster, "stuck twice")
        server.process.send_signal(signal.SIGTERM)
        fs.wait_until(lambda: "Shutting down" in server.output(), "the server shutting down")
        server.process.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        status = server.process.wait(timeout=120)
        exited_after = time.monotonic() - signalled
        calls.join()
        if status != FORCED_STATUS:
            problems.append(f"second signal: exit status {status}, expected {FORCED_STATUS}")
        if exited_after > MARGIN:
            problems.append(f"second signal: exited {exited_after:.2f} s after it")
        if SECOND_LINE not in server.output():
            problems.append("second signal: no line says it forced the exit")
    finally:
        lock.release()
        output = server.output()
        server.stop()
    if problems:
        problems.append("---- server output ----\n" + output)
    else:
        print(f"second signal: exited {exited_after:.2f} s after it with status {status}")
    return problems


def nothing_stuck(binary, cluster, work):
    problems = []
    server = start_server(binary, cluster, work, int(GRACE))
    try:
        calls = fs.TimedCalls(server.port, fs.create_device(server.port, "calm"))
        calls.create("calm", SOURCE)
        calls.join()
        server.process.send_signal(signal.SIGTERM)
        status = server.process.wait(timeout=120)
        output = server.output()
        if status != 0:
            problems.append(f"nothing stuck: exit status {status}, expected 0")
        if GRACE_LINE in output or SECOND_LINE in output:
            problems.append("nothing stuck: a forced stop was logged")
        if fs.stored_titles(cluster.url, SOURCE) != {"calm": 1}:
            problems.append(f"nothing stuck: stored {fs.stored_titles(cluster.url, SOURCE)}")
    finally:
        output = server.output()
        server.stop()
    if problems:
        problems.append("---- server output ----\n" + output)
    return problems


def run(binary, work, cluster):
    problems = grace_runs_out(binary, cluster, work)
    problems += second_signal(binary, cluster, work)
    problems += nothing_stuck(binary, cluster, work)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("shutdown deadline test passed")
    return 0


if __name__ == "__main__":
    sys.exit(fs.main_with_cluster(__doc__, "shutdown-deadline", run))
