#!/usr/bin/env python3
"""Three server processes on one database, as behind a load balancer.

The three are started at the same moment against one empty database. Then, with clients spread
over them, checked:

- all three come up: their start-up migrations take turns instead of failing on each other;
- twelve clients, four on each process, create tasks and give each an assignee: every request is
  answered with success, and the task numbers are unique and contiguous;
- a follower pages the event feed on the first process for the whole run and sees every event
  committed through any of the three, in id order, none skipped;
- twenty registrations race for one invitation code across the three: exactly one succeeds, the
  others are told the code is used, and the code is bound to one device only;
- the third process gets SIGTERM while twelve clients create tasks on all three; a client whose
  process closes or refuses its connection moves on to the next one, as a load balancer would.
  No creation answered 201 is lost, no stored task went unanswered, the process exits 0, and the
  other two answer 201 throughout and after it has gone.

    tests/reliability/multi_server_test.py path/to/vorantide-server

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster (scripts/pg.sh start prints it); the
script works in a database of its own there. A WeChat stand-in on loopback answers the login
exchange of the registrations.
"""

import http.client
import http.server
import json
import os
import signal
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_support as fs  # noqa: E402

SERVERS = 3
CLIENTS_PER_SERVER = 4
CREATIONS_PER_CLIENT = 20
REGISTRATIONS = 20
# After SIGTERM: creations each remaining process must answer once the third has gone.
AFTER_EXIT = 20
# A client's most creations while the third process drains; keeps task numbers far below 9999.
DRAIN_PHASE_CAP = 400
DRAIN_LIMIT = 60.0
# Bounds for conditions that a working server meets at once; only a fault reaches them.
BOUND = 60.0


class WechatStandIn:
    """Answers the code-to-session exchange: the login code c belongs to the WeChat user "oid-c"."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                data = json.dumps({"openid": "oid-" + query.get("js_code", ""), "session_key": "s"}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Creator(threading.Thread):
    """Creates tasks over keep-alive connections, starting on one process, each request with a
    title of its own that is never sent twice. A connection that its process closes or refuses
    sends the client on to the next process. With assign=True each new task is also given an
    assignee: a change that appends an event without the task-number lock, so that event ids are
    handed out by several transactions at once."""

    def __init__(self, name, ports, first, token, limit, stop=None, assign=False):
        super().__init__()
        self.name_, self.ports, self.server, self.token, self.limit, self.stop = name, ports, first, token, limit, stop
        self.assign = assign
        self.answered = []  # (title, process, status, time sent, task id)
        self.assigned = []  # titles whose task got the title as its assignee
        self.unanswered = []  # (title, process): sent, and no byte of an answer came back
        self.refused = []  # processes that refused a connection
        self.problems = []

    def next_server(self, connection):
        connection.close()
        self.server = (self.server + 1) % len(self.ports)

    def give_assignee(self, connection, title, task_id):
        try:
            status, _, body = fs.call(self.ports[self.server], "PATCH", f"/v1/tasks/{task_id}", {"assignee": title},
                                      token=self.token, connection=connection)
        except Exception as error:
            self.problems.append(f"assigning {task_id} on process {self.server}: {type(error).__name__}: {error}")
            return
        if status == 200 and json.loads(body).get("assignee") == title:
            self.assigned.append(title)
        else:
            self.problems.append(f"assigning {task_id} on process {self.server}: answered {status}: {body[:200]!r}")

    def run(self):
        connection = None
        for n in range(self.limit):
            if self.stop is not None and self.stop.is_set():
                break
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", self.ports[self.server], timeout=30)
            title = f"{self.name_}-{n}"
            body = json.dumps({"title": title, "body": "", "source": "multi-server"}).encode()
            sent = time.monotonic()
            try:
                connection.request("POST", "/v1/tasks", body=body, headers={
                    "Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
                response = connection.getresponse()
            except ConnectionRefusedError:
                self.refused.append(self.server)
                self.next_server(connection)
                connection = None
                continue
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.unanswered.append((title, self.server))
                self.next_server(connection)
                connection = None
                continue
            except Exception as error:
                self.problems.append(f"{title} on process {self.server}: {type(error).__name__}: {error}")
                self.next_server(connection)
                connection = None
                continue
            try:
                payload = response.read()
            except Exception as error:
                self.problems.append(f"{title} on process {self.server}: answer cut short: {error}")
                self.next_server(connection)
                connection = None
                continue
            task_id = None
            if response.status == 201 and json.loads(payload).get("title") == title:
                task_id = json.loads(payload)["id"]
            else:
                self.problems.append(f"{title} on process {self.server}: answered {response.status}: {payload[:200]!r}")
            self.answered.append((title, self.server, response.status, sent, task_id))
            if (response.getheader("Connection") or "").lower() == "close":
                self.next_server(connection)
                connection = None
            elif self.assign and task_id is not None:
                self.give_assignee(connection, title, task_id)
        if connection is not None:
            connection.close()


class Follower(threading.Thread):
    """Pages the event feed of one process by cursor, as a device does, until it has read up to
    the id it is given at the end."""

    def __init__(self, port, token):
        super().__init__()
        self.port, self.token = port, token
        self.ids = []
        self.pages = 0
        self.problems = []
        self.until = None

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        cursor = 0
        try:
            while True:
                status, _, body = fs.call(self.port, "GET", f"/v1/events?after={cursor}&limit=100", token=self.token,
                                          connection=connection)
                if status != 200:
                    self.problems.append(f"event page after {cursor} answered {status}: {body[:200]!r}")
                    return
                page = json.loads(body)
                ids = [event["id"] for event in page["events"]]
                if any(later <= earlier for earlier, later in zip([cursor] + ids, ids)):
                    self.problems.append(f"event page after {cursor} is out of order: {ids}")
                    return
                self.ids += ids
                self.pages += 1
                cursor = page["nextCursor"]
                if not page["hasMore"]:
                    until = self.until
                    if until is not None and cursor >= until:
                        return
                    time.sleep(0.005)
        except Exception as error:
            self.problems.append(f"event feed: {type(error).__name__}: {error}")
        finally:
            connection.close()


def wait_for(condition, bound=BOUND):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def start_together(binary, database, work, extra_env):
    """Starts the processes one right after another, then waits for each; returns them and the
    failures of those that did not come up."""
    ports = fs.free_ports(SERVERS)
    servers = []
    for i in range(SERVERS):
        directory = os.path.join(work, f"server{i}")
        os.makedirs(directory)
        servers.append(fs.ServerProcess(binary, database, directory, extra_env, wait=False, port=ports[i]))
    failures = []
    for i, server in enumerate(servers):
        try:
            server.wait_until_up()
        except RuntimeError as error:
            failures.append(f"process {i}: {error}")
    return servers, failures


def create_all(servers, tokens, database):
    """Every process serves its share of creations and changes: all answered with success."""
    ports = [s.port for s in servers]
    creators = [Creator(f"load-{i}", ports, i % SERVERS, tokens[i % SERVERS], CREATIONS_PER_CLIENT, assign=True)
                for i in range(SERVERS * CLIENTS_PER_SERVER)]
    for c in creators:
        c.start()
    for c in creators:
        c.join()
    problems = [p for c in creators for p in c.problems]
    problems += [f"{t}: no answer from process {s}" for c in creators for t, s in c.unanswered]
    problems += [f"process {s} refused a connection" for c in creators for s in c.refused]
    assigned = {t for c in creators for t in c.assigned}
    stored = {row[0] for row in fs.psql(database, "SELECT title FROM tasks WHERE assignee = title")}
    if assigned != stored:
        problems.append(f"{len(assigned)} assignees answered, {len(stored)} stored")
    return creators, problems


def race_for_one_code(servers, database):
    """Twenty registrations with one invitation code, spread over the processes, sent at once."""
    status, _, body = fs.call(servers[1].port, "POST", "/v1/admin/invitation-codes",
                              {"count": 1, "createdBy": "multi-server"}, token=fs.ADMIN_TOKEN)
    assert status == 200, f"invitation codes answered {status}: {body!r}"
    code = json.loads(body)["codes"][0]
    start = threading.Barrier(REGISTRATIONS)
    answers = [None] * REGISTRATIONS

    def register(i):
        start.wait()
        try:
            status, _, body = fs.call(servers[i % SERVERS].port, "POST", "/v1/devices/register",
                                      {"invitationCode": code, "deviceName": f"racer {i}", "wechatCode": f"racer{i}"},
                                      timeout=30)
            answers[i] = (status, json.loads(body))
        except Exception as error:
            answers[i] = (None, f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=register, args=(i,)) for i in range(REGISTRATIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    problems = []
    won = [a for _, a in answers if isinstance(a, dict) and a.get("status") == "success"]
    lost = [a for _, a in answers if isinstance(a, dict) and a.get("status") == "error"
            and a["error"]["code"] == "INVITATION_CODE_USED"]
    if len(won) != 1 or len(lost) != REGISTRATIONS - 1:
        problems.append(f"{len(won)} registrations won and {len(lost)} were told the code is used: {answers}")
    spent = fs.psql(database, f"SELECT used_by_device_id FROM invitation_codes WHERE code = '{code}' "
                              "AND used_at IS NOT NULL")
    bound = fs.psql(database, f"SELECT device_id FROM device_authorizations WHERE invitation_code = '{code}'")
    made = fs.psql(database, "SELECT id FROM devices WHERE name LIKE 'racer %'")
    if len(won) == 1:
        winner = won[0]["data"]["deviceId"].lower()
        if spent != [[winner]] or bound != [[winner]] or made != [[winner]]:
            problems.append(f"the code is spent by {spent}, bound to {bound}, devices made {made}; "
                            f"the winner is {winner}")
    return problems


def sigterm_under_load(servers, tokens):
    """Creations on all three; SIGTERM to the third; the clients carry on with the other two."""
    ports = [s.port for s in servers]
    stop = threading.Event()
    creators = [Creator(f"drain-{i}", ports, i % SERVERS, tokens[i % SERVERS], DRAIN_PHASE_CAP, stop)
                for i in range(SERVERS * CLIENTS_PER_SERVER)]
    for c in creators:
        c.start()
    problems = []
    if not wait_for(lambda: all(len(c.answered) >= 3 for c in creators)):
        problems.append("the clients got no first answers")

    leaving = servers[-1]
    leaving.process.send_signal(signal.SIGTERM)
    signalled = time.monotonic()
    try:
        status = leaving.process.wait(timeout=DRAIN_LIMIT)
        if status != 0:
            problems.append(f"the signalled process exited with status {status}")
    except Exception:
        problems.append(f"the signalled process still runs {DRAIN_LIMIT:.0f} s after SIGTERM")
    gone = time.monotonic()

    def served_after_exit(server):
        return sum(1 for c in creators for _, s, status, sent, _ in list(c.answered)
                   if s == server and status == 201 and sent > gone)

    if not wait_for(lambda: all(served_after_exit(s) >= AFTER_EXIT for s in range(SERVERS - 1))):
        problems.append(f"after the exit the remaining processes answered "
                        f"{[served_after_exit(s) for s in range(SERVERS - 1)]} creations, not {AFTER_EXIT} each")
    stop.set()
    for c in creators:
        c.join(timeout=BOUND)
        if c.is_alive():
            problems.append(f"client {c.name_} still waits for an answer")
    problems += [p for c in creators for p in c.problems]
    leaving_index = SERVERS - 1
    problems += [f"{t}: no answer from process {s}, which was not signalled"
                 for c in creators for t, s in c.unanswered if s != leaving_index]
    problems += [f"process {s}, which was not signalled, refused a connection"
                 for c in creators for s in c.refused if s != leaving_index]
    summary = (f"SIGTERM: exit {gone - signalled:.2f} s after the signal; "
               f"{sum(1 for c in creators for a in c.answered if a[1] == leaving_index)} creations answered by the "
               f"signalled process, {sum(len(c.unanswered) for c in creators)} requests met a closing connection, "
               f"{served_after_exit(0)} and {served_after_exit(1)} answered by the others after it had gone")
    return creators, problems, summary


def run(binary, work, database):
    wechat = WechatStandIn()
    servers = []
    try:
        servers, failures = start_together(binary, database, work, {"VORANTIDE_WECHAT_API_BASE": wechat.base})
        if failures:
            print(f"{len(failures)} of {SERVERS} processes started together did not come up:", file=sys.stderr)
            print("\n".join(failures), file=sys.stderr)
            return 1

        # Each process makes one device; all three know every token.
        tokens = [fs.create_device(s.port, f"client of process {i}") for i, s in enumerate(servers)]
        follower = Follower(servers[0].port, tokens[1])
        follower.start()

        problems = []
        first_load, found = create_all(servers, tokens, database)
        problems += found
        problems += race_for_one_code(servers, database)
        drain_load, found, drain_summary = sigterm_under_load(servers, tokens)
        problems += found

        # Task numbers: unique and contiguous, one for each creation answered 201.
        answered = {t: task_id for c in first_load + drain_load for t, _, status, _, task_id in c.answered
                    if status == 201}
        ids = [row[0] for row in fs.psql(database, "SELECT id FROM tasks")]
        numbers = sorted(int(i[len("VT-"):]) for i in ids)
        if numbers != list(range(1, len(numbers) + 1)):
            problems.append(f"task numbers are not 1 to {len(numbers)}: {numbers[:20]}...")
        if sorted(answered.values()) != sorted(ids):
            problems.append(f"{len(answered)} creations answered 201 with {len(set(answered.values()))} distinct ids, "
                            f"{len(ids)} tasks stored")
        stored = {row[0] for row in fs.psql(database, "SELECT title FROM tasks")}
        problems += [f"{t}: answered 201 but not stored" for t in sorted(set(answered) - stored)]
        problems += [f"{t}: stored but never answered 201" for t in sorted(stored - set(answered))]

        # The feed as the follower saw it: every committed event, in order.
        committed = [int(row[0]) for row in fs.psql(database, "SELECT id FROM events ORDER BY id")]
        follower.until = committed[-1] if committed else 0
        follower.join(timeout=BOUND)
        if follower.is_alive():
            problems.append(f"the follower did not reach event {follower.until}")
        problems += follower.problems
        if follower.ids != committed:
            missed = sorted(set(committed) - set(follower.ids))
            problems.append(f"the follower saw {len(follower.ids)} events of {len(committed)}; missed {missed[:20]}")

        assigned = sum(len(c.assigned) for c in first_load)
        print(f"{SERVERS} processes started together came up; {len(answered)} creations answered 201 with task "
              f"numbers 1 to {len(numbers)}, {assigned} assignees given; the follower read {len(follower.ids)} events "
              f"in {follower.pages} pages; "
              f"{drain_summary}")
        if problems:
            print("\n".join(problems[:50]), file=sys.stderr)
            for i, server in enumerate(servers):
                print(f"---- output of process {i} ----\n" + server.output(), file=sys.stderr)
            return 1
        print("multi-server test passed")
        return 0
    finally:
        for server in servers:
            server.stop()
        wechat.stop()


if __name__ == "__main__":
    sys.exit(fs.main_with_database(__doc__, "multi", run))
