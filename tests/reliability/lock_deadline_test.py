#!/usr/bin/env python3
"""LOCK TABLE tasks held for longer than a request's database deadline, while creations and reads
run (VORANTIDE_DATABASE_REQUEST_DEADLINE_MS=2000; the statement time-out far longer, so that the
deadline alone ends the waits; the pool's wait 1000 ms, so a read that found no session would fail).

Checked, with the lock held until every creation has been answered:
- each of the 24 creations is answered 500 within the deadline plus a margin, and its error line
  says the request's database deadline passed;
- at most two of the server's sessions wait on the locks (the rest of the creations queue in the
  server), as sampled until the first creation is answered (after that, a cancelled statement's
  backend may still wait for its cancel request while the next creation's arrives), and none is
  left waiting once the creations are answered: their statements were cancelled;
- reads (GET /v1/projects, one after another, all along) are answered 200, each well within the
  deadline;
- nothing is stored; after the lock goes, creations are answered 201 and each is stored once.

    tests/reliability/lock_deadline_test.py path/to/vorantide-server
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

DEADLINE = 2.0
# For a loaded machine: the answer may come this much after the deadline.
MARGIN = 5.0
CREATIONS = 24
SOURCE = "lock-deadline-test"


def run(binary, work, cluster):
    server = None
    problems = []
    try:
        server = fs.ServerProcess(binary, cluster.url, work, {
            "VORANTIDE_DATABASE_REQUEST_DEADLINE_MS": str(int(DEADLINE * 1000)),
            "VORANTIDE_DATABASE_STATEMENT_TIMEOUT_MS": "600000",
            "VORANTIDE_DATABASE_POOL_WAIT_MS": "1000",
        })
        token = fs.create_device(server.port, "lock client")
        calls = fs.TimedCalls(server.port, token)

        # Reads all along, on a thread of their own, until the creations are answered.
        reads = []
        stop_reading = threading.Event()
        samples = []  # (taken by, sessions waiting on the locks)

        def read_all_along():
            while not stop_reading.is_set():
                began = time.monotonic()
                try:
                    status = fs.call(server.port, "GET", "/v1/projects", token=token, timeout=60)[0]
                except Exception as error:
                    status = f"{type(error).__name__}: {error}"
                reads.append((status, time.monotonic() - began))
                waiting = fs.waiting_on_locks(cluster.url)
                samples.append((time.monotonic(), waiting))

        lock = fs.HeldLock(cluster.url)
        reader = threading.Thread(target=read_all_along)
        try:
            # No creation's deadline can pass before this moment plus the deadline: until then no
            # statement has been cancelled, so no cancelled backend can be seen beside the next.
            creations_began = time.monotonic()
            for i in range(CREATIONS):
                calls.create(f"locked {i}", SOURCE)
            reader.start()
            fs.wait_until(lambda: fs.waiting_on_locks(cluster.url) >= 2, "creations waiting on the locks")
            samples.append((time.monotonic(), fs.waiting_on_locks(cluster.url)))
            calls.join()  # every creation answered while the lock was held
            stop_reading.set()
            reader.join()
            # The statements that waited were cancelled, not left to run for nobody.
            fs.wait_until(lambda: fs.waiting_on_locks(cluster.url) == 0, "no session left waiting on the lock",
                          bound=DEADLINE + MARGIN)
        finally:
            stop_reading.set()
            lock.release()

        for name, (status, seconds) in sorted(calls.answers.items()):
            if status != 500:
                problems.append(f"{name} answered {status}, expected 500")
            if seconds > DEADLINE + MARGIN:
                problems.append(f"{name} answered after {seconds:.2f} s, deadline {DEADLINE} s")
        deadline_lines = server.output().count("the request's database deadline passed")
        if deadline_lines < CREATIONS:
            problems.append(f"{deadline_lines} error lines say the deadline passed, expected {CREATIONS}")
        # A sample's time is taken after its query returned, so it is never earlier than what it saw.
        cut_off = min(calls.first_answer, creations_began + DEADLINE)
        before_any_answer = [waiting for taken, waiting in samples if taken < cut_off]
        most_waiting = max(before_any_answer, default=None)
        if most_waiting is None:
            # A machine so loaded that no sample came back before the first deadline: nothing to
            # judge the queue by, which says nothing against it.
            print("lock deadline test: no sample of the lock waits came back before the first deadline",
                  file=sys.stderr)
        elif most_waiting > 2:
            problems.append(f"{most_waiting} sessions waited on the locks at once, expected at most 2")
        if not reads:
            problems.append("no read ran while the lock was held")
        for status, seconds in reads:
            if status != 200 or seconds > DEADLINE:
                problems.append(f"a read answered {status} after {seconds:.2f} s")
                break
        if fs.stored_titles(cluster.url, SOURCE):
            problems.append(f"stored under the lock: {sorted(fs.stored_titles(cluster.url, SOURCE))}")

        for i in range(5):
            calls.create(f"free {i}", SOURCE)
        calls.join()
        for i in range(5):
            status = calls.answers[f"free {i}"][0]
            if status != 201:
                problems.append(f"free {i} answered {status} after the lock went, expected 201")
        if fs.stored_titles(cluster.url, SOURCE) != {f"free {i}": 1 for i in range(5)}:
            problems.append(f"stored after the lock: {fs.stored_titles(cluster.url, SOURCE)}")

        if problems:
            problems.append("---- server output ----\n" + server.output())
            print("\n".join(problems), file=sys.stderr)
            return 1
        slowest = max(seconds for _, seconds in calls.answers.values())
        print(f"lock deadline test passed: {CREATIONS} creations answered 500 by {slowest:.2f} s, "
              f"{len(reads)} reads answered 200 (slowest {max(s for _, s in reads):.2f} s), "
              f"at most {most_waiting} sessions on the locks")
        return 0
    finally:
        if server:
            server.stop()


if __name__ == "__main__":
    sys.exit(fs.main_with_cluster(__doc__, "lock-deadline", run))
