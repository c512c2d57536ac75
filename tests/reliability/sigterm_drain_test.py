#!/usr/bin/env python3
"""SIGTERM while 100 clients have requests in flight.

A hundred clients create tasks over keep-alive connections, each sending its next request as
soon as the last is answered; one more client has sent the head of a creation and half of its
body. Then the server gets SIGTERM. Checked:

- new connections are refused while the server still finishes what it holds;
- the half-sent request, completed after the signal, is answered 201 with "Connection: close";
- every answer that arrives is complete and 201; a request either gets its whole answer or no
  byte of one (it was never read: it met a connection the server was closing);
- the tasks in the database are exactly the creations answered 201, so no request that the
  server took in went unanswered;
- the process exits 0, within the drain limit.

    tests/reliability/sigterm_drain_test.py path/to/vorantide-server

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster (scripts/pg.sh start prints it); the
script works in a database of its own there.
"""

import http.client
import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

CLIENTS = 100
# The server's limit for a request to arrive whole once begun; requests in flight finish within
# it, so the process must be gone by then (plus time to start up the next answer and exit).
DRAIN_LIMIT = 60.0


class Client(threading.Thread):
    def __init__(self, index, port, token, started):
        super().__init__()
        self.index, self.port, self.token, self.started = index, port, token, started
        self.answered = []  # (title, status, connection header)
        self.unanswered = []  # titles sent that got no byte of an answer
        self.broken = []  # descriptions of answers cut short or malformed

    def run(self):
        n = 0
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            while True:
                title = f"drain {self.index}-{n}"
                n += 1
                body = json.dumps({"title": title, "body": "", "source": "drain-test"}).encode()
                try:
                    connection.request("POST", "/v1/tasks", body=body, headers={
                        "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
                    response = connection.getresponse()
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                    # No byte of an answer: the server closed the idle connection as the request
                    # went out, or refused the connection.
                    self.unanswered.append(title)
                    return
                except ConnectionRefusedError:
                    return
                try:
                    payload = response.read()
                except Exception as error:
                    self.broken.append(f"{title}: answer cut short: {type(error).__name__}: {error}")
                    return
                closing = (response.getheader("Connection") or "").lower()
                self.answered.append((title, response.status, closing))
                if response.status != 201 or json.loads(payload)["title"] != title:
                    self.broken.append(f"{title}: answered {response.status}: {payload[:200]!r}")
                self.started.set()
                if closing == "close":
                    return
        except Exception as error:
            self.broken.append(f"client {self.index}: {type(error).__name__}: {error}")
        finally:
            connection.close()


def half_sent_request(port, token, title):
    """A creation whose head and half the body are on the wire; returns the socket and the rest."""
    body = json.dumps({"title": title, "body": "", "source": "drain-test"}).encode()
    head = (f"POST /v1/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    half = len(body) // 2
    s.sendall(head + body[:half])
    return s, body[half:]


def read_answer(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        # The listener closed while this connection waited in its queue: not accepted either.
        return True


def run(binary, work, database):
    server = None
    try:
        server = fs.ServerProcess(binary, database, work)
        token = fs.create_device(server.port, "drain client")

        clients = []
        for i in range(CLIENTS):
            started = threading.Event()
            client = Client(i, server.port, token, started)
            client.start()
            clients.append(client)
        for client in clients:
            assert client.started.wait(30), f"client {client.index} got no first answer"
        # In flight: every client has had a second answer too, so each is at work in its loop of
        # request after request when the signal comes.
        fs.wait_until(lambda: all(len(c.answered) >= 2 or c.broken or not c.is_alive() for c in clients),
                      "every client answered twice")

        # Sent only now, since a body must arrive whole within the server's grace (5 s) of its
        # head, which the clients' start could outlast on a loaded machine. The listener takes
        # connections in the order they came, so once a connection opened after it is answered,
        # the half-sent one is the server's.
        slow, rest = half_sent_request(server.port, token, "drain half-sent")
        fs.call(server.port, "GET", "/health")
        server.process.send_signal(signal.SIGTERM)
        signalled = time.monotonic()

        problems = []
        # The half-sent request keeps the server draining: it must refuse newcomers meanwhile.
        deadline = time.monotonic() + 5
        while not refused(server.port) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not refused(server.port):
            problems.append("new connections are still accepted 5 s after SIGTERM")
        if server.process.poll() is not None:
            problems.append("the server exited before the half-sent request was answered")

        slow.sendall(rest)
        answer = read_answer(slow)
        slow.close()
        head, _, payload = answer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if not lines[0].startswith("HTTP/1.1 201 "):
            problems.append(f"the half-sent request was answered {answer[:300]!r}")
        elif fields.get("connection", "").lower() != "close":
            problems.append(f"the half-sent request's answer does not close: {head!r}")
        elif int(fields.get("content-length", -1)) != len(payload):
            problems.append(f"the half-sent request's answer is cut short: {answer[:300]!r}")

        try:
            status = server.process.wait(timeout=DRAIN_LIMIT)
            if status != 0:
                problems.append(f"exit status {status}")
        except Exception:
            problems.append(f"still running {DRAIN_LIMIT:.0f} s after SIGTERM")
        exited_after = time.monotonic() - signalled
        for client in clients:
            client.join(timeout=30)
            if client.is_alive():
                problems.append(f"client {client.index} still waits for an answer")
            problems += client.broken

        answered = {t for c in clients for t, status, _ in c.answered if status == 201}
        if lines[0].startswith("HTTP/1.1 201 "):
            answered.add("drain half-sent")
        closing = sum(1 for c in clients for _, _, conn in c.answered if conn == "close")
        unanswered = sum(len(c.unanswered) for c in clients)
        stored = {row[0] for row in fs.psql(database, "SELECT title FROM tasks WHERE source = 'drain-test'")}
        problems += [f"{t}: answered 201 but not stored" for t in sorted(answered - stored)]
        problems += [f"{t}: stored but never answered" for t in sorted(stored - answered)]

        print(f"{len(answered)} creations answered, {closing} of them with Connection: close after the signal, "
              f"{unanswered} requests met a closing connection; exit {exited_after:.2f} s after SIGTERM")
        if problems:
            print("\n".join(problems[:50]), file=sys.stderr)
            print("---- server output ----\n" + server.output(), file=sys.stderr)
            return 1
        print("SIGTERM drain test passed")
        return 0
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    sys.exit(fs.main_with_database(__doc__, "drain", run))
