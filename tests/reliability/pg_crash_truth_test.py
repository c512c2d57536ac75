#!/usr/bin/env python3
"""No 201 for a creation that PostgreSQL lost in a crash, on a cluster with fsync on.

After a crash PostgreSQL hands out again every transaction id whose records had not reached the
disk, so the id of a transaction whose COMMIT was in flight may belong, after recovery, to another
transaction that committed. Asking the database about the id alone would then report the lost
creation as committed.

1. Exactly that, made certain: the WAL writer is held back, so the creation's records stay in
   memory; its COMMIT is held at a proxy while the cluster crashes, once by an immediate stop and
   once by the crash of one backend (the postmaster lives on and reinitialises); then transactions
   run directly until one of them is given the creation's id, and only then does the server reach
   PostgreSQL again. The creation must not be answered 201, and is not stored.
2. Thirty-two clients create tasks while the cluster is stopped at once and started again, round
   after round: every creation answered 201 is stored, under the id it was answered with, exactly
   once.

    tests/reliability/pg_crash_truth_test.py path/to/vorantide-server

VORANTIDE_CRASH_ROUNDS sets the rounds of part 2 (20 by default).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

CLIENTS = 32
ROUNDS = int(os.environ.get("VORANTIDE_CRASH_ROUNDS", "20"))
# Creations answered between two restarts, so that each restart meets a full pipeline of work.
CREATIONS_PER_ROUND = 40


class HoldingProxy:
    """A loopback proxy in front of PostgreSQL that can hold back the first client message that
    parses a statement starting with a given text (the server's COMMIT), together with everything
    its session sends after it, until release() closes that session on both sides. While
    `refusing` is set, new sessions are closed as soon as they are accepted."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.hold_text = None
        self.held = threading.Event()
        self.held_sockets = []
        self.refusing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self, text):
        with self.lock:
            self.hold_text = text.encode()
            self.held.clear()

    def release(self):
        with self.lock:
            sockets, self.held_sockets = self.held_sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.refusing:
                client.close()
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pump_to_client, args=(server, client), daemon=True).start()
            threading.Thread(target=self._pump_to_server, args=(client, server), daemon=True).start()

    @staticmethod
    def _pump_to_client(server, client):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _holds(self, message):
        """Whether a Parse message's statement starts with the text to hold."""
        if message[:1] != b"P":
            return False
        body = message[5:]
        query = body[body.index(b"\0") + 1:]
        with self.lock:
            if self.hold_text is None or not query.startswith(self.hold_text):
                return False
            self.hold_text = None
            return True

    def _pump_to_server(self, client, server):
        buffer = b""
        started = False  # the start-up packet carries no type byte
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                buffer += data
                while True:
                    if not started:
                        if len(buffer) < 4:
                            break
                        length = int.from_bytes(buffer[:4], "big")
                        if len(buffer) < length:
                            break
                        server.sendall(buffer[:length])
                        buffer = buffer[length:]
                        started = True
                        continue
                    if len(buffer) < 5:
                        break
                    length = 1 + int.from_bytes(buffer[1:5], "big")
                    if len(buffer) < length:
                        break
                    message, buffer = buffer[:length], buffer[length:]
                    if self._holds(message):
                        with self.lock:
                            self.held_sockets += [client, server]
                        self.held.set()
                        return  # nothing of this session reaches the server any more
                    server.sendall(message)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def consume_transaction_ids(url, until):
    """Commits transactions directly until one is given the id `until`; the ids given."""
    given = []
    while not given or given[-1] < until:
        given.append(int(fs.psql(url, "SELECT txid_current()")[0][0]))
        if len(given) > 10000:
            break
    return given


def held_creation(binary, crash):
    """Part 1 for one way of crashing; a list of problems."""
    # The creation's records stay in the WAL buffers: nothing else flushes them (no other commit,
    # no autovacuum) before the crash.
    settings = {"wal_writer_delay": "10s", "wal_writer_flush_after": "1GB", "autovacuum": "off"}
    with fs.own_cluster("pg-crash", synchronous_commit="on", durable=True, settings=settings) as (work, cluster):
        server = None
        problems = []
        try:
            proxy = HoldingProxy(cluster.port)
            proxied = f"postgresql://postgres@127.0.0.1:{proxy.port}/postgres"
            server = fs.ServerProcess(binary, proxied, work)
            token = fs.create_device(server.port, "crash client")
            answer = {}

            def create():
                try:
                    status, _, body = fs.call(server.port, "POST", "/v1/tasks",
                                              {"title": "held creation", "body": "", "source": "crash-test"},
                                              token=token, timeout=120)
                    answer["status"], answer["body"] = status, body
                except Exception as error:
                    answer["status"] = f"{type(error).__name__}: {error}"

            proxy.hold("COMMIT")
            creation = threading.Thread(target=create)
            creation.start()
            if not proxy.held.wait(60):
                return [f"{crash}: the creation's COMMIT never reached the proxy"]
            rows = fs.psql(cluster.url, "SELECT backend_xid FROM pg_stat_activity "
                                        "WHERE state = 'idle in transaction' AND backend_xid IS NOT NULL")
            if len(rows) != 1:
                return [f"{crash}: expected one session in the creation's transaction, found {rows}"]
            xid = int(rows[0][0])
            proxy.refusing = True

            if crash == "immediate stop":
                cluster.stop("immediate")
                cluster.start()
            else:
                sleeper = subprocess.Popen([fs.PSQL, "-X", "-q", cluster.url, "-c", "SELECT pg_sleep(600)"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                fs.wait_until(lambda: fs.psql(cluster.url, "SELECT count(*) FROM pg_stat_activity "
                                                           "WHERE query = 'SELECT pg_sleep(600)'")[0][0] == "1",
                              "the sleeping session")
                pid = int(fs.psql(cluster.url, "SELECT pid FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'")[0][0])
                logged = len(cluster.log())
                os.kill(pid, signal.SIGKILL)
                fs.wait_until(lambda: "database system is ready to accept connections" in cluster.log()[logged:],
                              "recovery after the crash")
                sleeper.wait(60)

            given = consume_transaction_ids(cluster.url, xid)
            if xid not in given:
                problems.append(f"{crash}: the id {xid} was not given again (given: {given[:5]}...{given[-5:]}); "
                                "the crash did not lose the creation's records")
            proxy.refusing = False
            proxy.release()
            creation.join(180)

            stored = int(fs.psql(cluster.url, "SELECT count(*) FROM tasks WHERE title = 'held creation'")[0][0])
            status = answer.get("status")
            if status == 201 and stored != 1:
                problems.append(f"{crash}: answered 201 {answer.get('body')!r}, but {stored} such tasks are stored")
            if status not in (201, 500):
                problems.append(f"{crash}: answered {status}")
            if status == 500 and "The outcome of a transaction is unknown" not in server.output():
                problems.append(f"{crash}: answered 500 without logging the unknown outcome")
            print(f"{crash}: transaction {xid} given again: {xid in given}; answered {status}; stored {stored}")
            if problems:
                problems.append("---- server output ----\n" + server.output())
            return problems
        finally:
            if server is not None:
                server.stop()


def restarts_under_load(binary):
    """Part 2; a list of problems."""
    with fs.own_cluster("pg-crash-load", synchronous_commit="on", durable=True) as (work, cluster):
        server = None
        problems = []
        try:
            server = fs.ServerProcess(binary, cluster.url, work)
            token = fs.create_device(server.port, "crash load client")
            lock = threading.Lock()
            answered = []  # (title, status, id)
            stop = threading.Event()
            counter = iter(range(1, 10 ** 9))

            def client(n):
                while not stop.is_set():
                    with lock:
                        title = f"crash {n}.{next(counter)}"
                    try:
                        status, _, body = fs.call(server.port, "POST", "/v1/tasks",
                                                  {"title": title, "body": "", "source": "crash-load"},
                                                  token=token, timeout=120)
                        task_id = json.loads(body)["id"] if status == 201 else None
                    except Exception as error:  # the server is up throughout: only a hang ends here
                        status, task_id = f"{type(error).__name__}: {error}", None
                    with lock:
                        answered.append((title, status, task_id))
                    if status != 201:
                        time.sleep(0.02)

            threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
            for t in threads:
                t.start()
            rounds = 0
            try:
                for _ in range(ROUNDS):
                    with lock:
                        target = sum(1 for a in answered if a[1] == 201) + CREATIONS_PER_ROUND
                    fs.wait_until(lambda: sum(1 for a in answered if a[1] == 201) >= target,
                                  "creations answered between restarts", bound=120)
                    cluster.restart("immediate")
                    rounds += 1
                with lock:
                    target = sum(1 for a in answered if a[1] == 201) + CREATIONS_PER_ROUND
                fs.wait_until(lambda: sum(1 for a in answered if a[1] == 201) >= target, "creations after the last restart",
                              bound=120)
            finally:
                stop.set()
                for t in threads:
                    t.join(180)

            stored = {}
            for task_id, title in fs.psql(cluster.url, "SELECT id, title FROM tasks WHERE source = 'crash-load'"):
                stored.setdefault(title, []).append(task_id)
            created = [(title, task_id) for title, status, task_id in answered if status == 201]
            for title, task_id in created:
                ids = stored.get(title, [])
                if ids != [task_id]:
                    problems.append(f"{title}: answered 201 as {task_id}, stored as {ids}")
            others = {}
            for _, status, _ in answered:
                if status != 201:
                    others[status] = others.get(status, 0) + 1
            unexpected = {status: n for status, n in others.items() if status != 500}
            if unexpected:
                problems.append(f"answers other than 201 and 500: {unexpected}")
            print(f"{rounds} immediate restarts under {CLIENTS} creating clients: {len(created)} answered 201, "
                  f"other answers {others}, {sum(len(v) for v in stored.values())} tasks stored")
            if problems:
                problems = problems[:50] + ["---- server output ----\n" + server.output()]
            return problems
        finally:
            if server is not None:
                server.stop()


def main():
    binary = fs.server_binary(__doc__)
    if binary is None:
        return 2
    if not os.path.exists(os.path.join(fs.PG_BIN, "initdb")):
        return fs.skip_or_fail("PostgreSQL 15 is not installed (scripts/setup.sh)")
    problems = held_creation(binary, "immediate stop")
    problems += held_creation(binary, "crash of a backend")
    problems += restarts_under_load(binary)
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("PostgreSQL crash truth test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
