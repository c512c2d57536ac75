#!/usr/bin/env python3
"""PostgreSQL stopped in the middle of a load of task creations.

The server runs against a cluster of this script's own. Eight clients create tasks over
keep-alive connections while a ninth asks for /health; once each client has stored a task the
cluster is stopped (fast shutdown: sessions are ended, open transactions rolled back), kept down
until creations are refused and /health has answered, and started again on the same port. Then:

- every creation is answered 201 or 500, each within a few seconds: no request hangs on a
  database that is gone;
- while the cluster is down, creations are answered 500 and /health keeps answering 200;
- after the cluster is back, creations succeed again without restarting the server;
- the tasks in the database are exactly the creations that were answered 201.

    tests/reliability/pg_outage_test.py path/to/vorantide-server
"""

import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

CLIENTS = 8
# A request that takes longer than this while the database is gone counts as hanging.
ANSWER_BOUND = 5.0
# How long the server may take to serve again once the cluster accepts connections (and the
# longest wait for the outage to be seen).
RECOVERY_BOUND = 30.0
# Requests sent this soon after the cluster's stop may have found their session still there.
SETTLING = 0.2


class Load:
    """Clients creating tasks with unique titles until told to stop; every outcome kept."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.outcomes = []  # (title, status, seconds, start time)
        self.failures = []
        self.threads = [threading.Thread(target=self.client, args=(i,)) for i in range(CLIENTS)]

    def answered(self, status, after):
        """How many creations sent after `after` were answered `status`."""
        with self.lock:
            return sum(1 for _, answered, _, started in self.outcomes if answered == status and started > after)

    def clients_with(self, status, after):
        """How many clients have had a creation sent after `after` answered `status`."""
        with self.lock:
            return len({title.split(" ")[1].split("-")[0] for title, answered, _, started in self.outcomes
                        if answered == status and started > after})

    def client(self, index):
        connection = None
        n = 0
        while not self.stop.is_set():
            title = f"load {index}-{n}"
            n += 1
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
            started = time.monotonic()
            try:
                status, headers, body = fs.call(self.port, "POST", "/v1/tasks",
                                                {"title": title, "body": "", "source": "fault-test"},
                                                token=self.token, connection=connection)
            except Exception as error:  # a time-out, a reset: nothing may end a request that way
                with self.lock:
                    self.failures.append(f"{title}: {type(error).__name__}: {error}")
                connection.close()
                connection = None
                continue
            elapsed = time.monotonic() - started
            with self.lock:
                self.outcomes.append((title, status, elapsed, started))
            if headers.get("connection", "").lower() == "close":
                connection.close()
                connection = None
            if status == 201:
                assert json.loads(body)["title"] == title
        if connection is not None:
            connection.close()


class HealthWatch:
    """Asks for /health every 50 ms on fresh connections."""

    def __init__(self, port):
        self.port = port
        self.stop = threading.Event()
        self.answers = []  # (time, status or the error)
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            at = time.monotonic()
            try:
                status = fs.call(self.port, "GET", "/health", timeout=ANSWER_BOUND)[0]
            except Exception as error:
                status = f"{type(error).__name__}: {error}"
            self.answers.append((at, status))
            time.sleep(0.05)

    def answered_after(self, after):
        """Whether /health was asked after `after` and answered (whatever it answered)."""
        return any(at > after for at, _ in list(self.answers))


def run(binary, work, cluster):
    server = None
    try:
        server = fs.ServerProcess(binary, cluster.url, work)
        token = fs.create_device(server.port, "load client")

        load = Load(server.port, token)
        health = HealthWatch(server.port)
        for t in load.threads:
            t.start()
        health.thread.start()

        # Under load: every client has had a creation stored, and /health has answered.
        fs.wait_until(lambda: load.clients_with(201, after=0) == CLIENTS and health.answered_after(0),
                      "every client's creation answered 201 before the outage")
        cluster.stop("fast")
        down_from = time.monotonic()
        # Down until the outage is seen: as many creations as there are clients, sent once the
        # sessions had surely gone, answered 500, and /health answered meanwhile. (Not one for each
        # client: a creation whose COMMIT went out just before the stop is in doubt, and rightly
        # waits for the database's return to learn whether it committed.)
        seen = fs.wait_for(lambda: load.answered(500, after=down_from + SETTLING) >= CLIENTS
                           and health.answered_after(down_from + SETTLING), bound=RECOVERY_BOUND)
        down_until = time.monotonic()
        cluster.start()
        up_at = time.monotonic()

        # Serving again: every client's creation succeeds without the server being restarted.
        recovered = fs.wait_for(lambda: load.clients_with(201, after=up_at) > 0, bound=RECOVERY_BOUND)
        recovered_at = time.monotonic() if recovered else None
        all_recovered = fs.wait_for(lambda: load.clients_with(201, after=up_at) == CLIENTS, bound=RECOVERY_BOUND)
        load.stop.set()
        health.stop.set()
        for t in load.threads:
            t.join(timeout=60)
        health.thread.join(timeout=60)
        assert not any(t.is_alive() for t in load.threads), "a client is still waiting for an answer"

        problems = list(load.failures)
        statuses = {}
        for title, status, elapsed, started in load.outcomes:
            statuses[status] = statuses.get(status, 0) + 1
            if status not in (201, 500):
                problems.append(f"{title}: answered {status}")
            if elapsed > ANSWER_BOUND:
                problems.append(f"{title}: answered {status} after {elapsed:.1f} s")
            if down_from + SETTLING < started and started + elapsed < down_until and status != 500:
                problems.append(f"{title}: answered {status} while the database was down")
        if not seen:
            problems.append(f"the outage was not seen within {RECOVERY_BOUND:.0f} s")
        if recovered_at is None:
            problems.append(f"no creation succeeded within {RECOVERY_BOUND:.0f} s of the database's return")
        elif not all_recovered:
            problems.append(f"not every client's creation succeeded within {RECOVERY_BOUND:.0f} s of the return")
        during = [s for at, s in health.answers if down_from < at < down_until]
        if not during:
            problems.append("/health was not asked while the database was down")
        problems += [f"/health answered {s} at {at - down_from:+.2f} s" for at, s in health.answers if s != 200]
        if statuses.get(500, 0) == 0:
            problems.append("no creation failed: the outage was not seen")

        answered = {title for title, status, _, _ in load.outcomes if status == 201}
        stored = {row[0] for row in fs.psql(cluster.url, "SELECT title FROM tasks WHERE source = 'fault-test'")}
        for title in sorted(answered - stored):
            problems.append(f"{title}: answered 201 but not stored")
        for title in sorted(stored - answered):
            problems.append(f"{title}: stored but never answered 201")

        print(f"creations by status: {statuses}; /health asked {len(health.answers)} times, "
              f"{len(during)} while the database was down; {len(stored)} tasks stored; serving again "
              + (f"{recovered_at - up_at:.2f} s after the database's return" if recovered_at else "never"))
        if problems:
            print("\n".join(problems[:50]), file=sys.stderr)
            print("---- server output ----\n" + server.output(), file=sys.stderr)
            return 1
        print("PostgreSQL outage test passed")
        return 0
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    sys.exit(fs.main_with_cluster(__doc__, "pg-outage", run))
