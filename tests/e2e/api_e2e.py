#!/usr/bin/env python3
"""How devices use the Vorantide API, from the first device to the last answer.

The run starts the real server binary on a free loopback port, against a database of its own on
the test cluster and with a stand-in for WeChat on loopback, and then speaks plain HTTP to it as
client programs do: an administrator sets up devices, a phone registers through WeChat, a desk
agent and the phone create, change, link and finish tasks, the phone mirrors them through the
sync snapshot and the event feed, both keep projects, users and members, and the administrator
imports a ledger. Every answer is checked whole: its status, its header fields and its body.

    tests/e2e/api_e2e.py path/to/vorantide-server

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster (scripts/pg.sh start prints it).
Without it the run is skipped (exit status 77), unless CI=true, where that is a failure.
Only the Python standard library and PostgreSQL's psql are used.
"""

import email.utils
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fault_support import free_port  # noqa: E402

SKIPPED = 77
ADMIN_TOKEN = "e2e-admin-token"
SERVER_ID = "e2e-server"
PUBLIC_URL = "https://tracker.example.test:8081"
JSON_TYPE = "application/json; charset=utf-8"
PSQL = shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql"


# ---- what an answer must look like ----------------------------------------------------------

class Pattern:
    """A value that is not known in advance but has a known form (a time, a new id)."""

    def __init__(self, description, test):
        self.description = description
        self.test = test

    def __repr__(self):
        return f"<{self.description}>"


def text_like(description, regex):
    return Pattern(description, lambda v: isinstance(v, str) and re.fullmatch(regex, v) is not None)


TIME = text_like("ISO 8601 time in whole seconds", r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
DEVICE_ID = text_like("upper-case UUID", r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")
USER_ID = text_like("user_ and a lower-case UUID", r"user_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
INVITATION_CODE = text_like("invitation code", r"INV-[A-HJ-NP-Z2-9]{6}")
TOKEN = text_like("device token", r"\S{32,}")


class AnyOrder(dict):
    """An object whose keys may come in any order: stored event payloads keep their own order."""


def check(actual, expected, where="body"):
    """Compares a decoded JSON value with its expectation: same keys in the same order, same
    types (true is no 1), patterns for what cannot be known in advance."""
    if isinstance(expected, Pattern):
        assert expected.test(actual), f"{where}: {actual!r} is no {expected.description}"
    elif isinstance(expected, dict):
        assert isinstance(actual, dict), f"{where}: {actual!r} is no object"
        if isinstance(expected, AnyOrder):
            assert sorted(actual) == sorted(expected), f"{where}: keys {sorted(actual)} != {sorted(expected)}"
        else:
            assert list(actual) == list(expected), f"{where}: keys {list(actual)} != {list(expected)}"
        for key, value in expected.items():
            check(actual[key], value, f"{where}.{key}")
    elif isinstance(expected, list):
        assert isinstance(actual, list), f"{where}: {actual!r} is no array"
        assert len(actual) == len(expected), f"{where}: {len(actual)} elements, expected {len(expected)}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            check(a, e, f"{where}[{i}]")
    else:
        assert type(actual) is type(expected) and actual == expected, f"{where}: {actual!r} != {expected!r}"


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.reason = response.reason
        self.headers = response.getheaders()
        self.body = response.read()

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)

    def expect(self, status, body=None, content_type=JSON_TYPE, closes=False):
        """The whole answer: status, exactly the expected header fields, and the body. A request
        refused from its head (its body unread) `closes` the connection and says so."""
        shown = f"{self.status} {self.reason} {self.headers} {self.body[:500]!r}"
        assert self.status == status, f"status {self.status}, expected {status}: {shown}"
        names = sorted(k.lower() for k, _ in self.headers)
        wanted = sorted(["content-length", "date", "server"] + (["content-type"] if content_type else []) +
                        (["connection"] if closes else []))
        assert names == wanted, f"header fields {names}, expected {wanted}: {shown}"
        assert self.header("Server") == "VorantideServer", shown
        if closes:
            assert self.header("Connection") == "close", shown
        assert email.utils.parsedate_to_datetime(self.header("Date")) is not None, shown
        assert int(self.header("Content-Length")) == len(self.body), shown
        if content_type:
            assert self.header("Content-Type") == content_type, shown
        if body is None:
            assert self.body == b"", f"expected an empty body: {shown}"
            return None
        decoded = self.json()
        check(decoded, body)
        return decoded


def http_error(message):
    """The body of a refusal with a message: validation, store refusals, expiry."""
    return {"error": {"message": message}}


def expect_unauthorized(answer, message, closes=False):
    """A device-authentication refusal: 401 with the message as text, and no content type."""
    answer.expect(401, {"error": message}, content_type=None, closes=closes)
    assert answer.body == b'{"error": "' + message.encode() + b'"}', answer.body


def expect_plain_500(answer):
    """A failure of the server's own: no message, nothing that could leak."""
    answer.expect(500, None, content_type=None)


# ---- the pieces of the run ------------------------------------------------------------------


class Server:
    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None, token=None, raw=None):
        """One request on a connection of its own. `body` is sent as JSON, `raw` as given."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        data = raw if raw is not None else None if body is None else json.dumps(body, ensure_ascii=False).encode()
        if data is not None:
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, "/" + path, body=data, headers=headers)
            return Answer(connection.getresponse())
        finally:
            connection.close()

    def admin(self, path, body, token=ADMIN_TOKEN):
        return self.call("POST", "v1/admin/" + path, body, token)


class Device:
    """A registered client program: every request carries its token."""

    def __init__(self, server, name, device_id, token):
        self.server, self.name, self.id, self.token = server, name, device_id, token

    def get(self, path):
        return self.server.call("GET", path, token=self.token)

    def post(self, path, body=None, raw=None):
        return self.server.call("POST", path, body, self.token, raw)

    def patch(self, path, body):
        return self.server.call("PATCH", path, body, self.token)

    def put(self, path, body):
        return self.server.call("PUT", path, body, self.token)

    def delete(self, path):
        return self.server.call("DELETE", path, token=self.token)


class WechatStandIn:
    """Answers the code-to-session exchange as WeChat would: the login code "rejected" is
    refused, any other code belongs to the WeChat user "oid-<code>"."""

    def __init__(self):
        self.requests = []
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                stand_in.requests.append((url.path, query))
                code = query.get("js_code", "")
                if code == "rejected":
                    answer = {"errcode": 40029, "errmsg": "invalid code"}
                else:
                    answer = {"openid": "oid-" + code, "session_key": "session"}
                data = json.dumps(answer).encode()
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


def psql(cluster_url, sql):
    subprocess.run([PSQL, "-q", "-v", "ON_ERROR_STOP=1", cluster_url, "-c", sql], check=True,
                   stdout=subprocess.DEVNULL)


def database_url(cluster_url, name):
    parts = urllib.parse.urlsplit(cluster_url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


# ---- the story ------------------------------------------------------------------------------

def the_server_is_up(server):
    """/health needs no token."""
    server.call("GET", "health").expect(200, {"status": "ok"})


def administrator_creates_a_device(server):
    """Devices that cannot log in through WeChat (a desk agent) are made by the administrator,
    who holds the administration token. The device's token is shown this once."""
    server.admin("devices", {"name": "desk agent"}, token="wrong").expect(401, http_error("Invalid admin token"))
    created = server.admin("devices", {"name": "desk agent"}).expect(
        200, {"id": DEVICE_ID, "name": "desk agent", "token": TOKEN})
    desk = Device(server, "desk agent", created["id"], created["token"])
    desk.get("v1/tasks").expect(200, [])
    return desk


def administrator_issues_invitation_codes(server):
    """A person gets an invitation code to register a phone with."""
    server.admin("invitation-codes", {"count": 0, "createdBy": "e2e"}).expect(
        400, http_error("Count must be between 1 and 100"))
    codes = server.admin("invitation-codes", {"count": 2, "createdBy": "e2e"}).expect(
        200, {"codes": [INVITATION_CODE, INVITATION_CODE]})["codes"]
    assert codes[0] != codes[1], codes
    return codes


def phone_registers_through_wechat(server, wechat, codes):
    """The mini-program registers with an invitation code and a WeChat login code; the code
    is spent and the WeChat user is bound to the new device, which finds itself again later
    by a silent login. Refusals are answered 200 with an envelope."""
    def register(invitation, wechat_code):
        return server.call("POST", "v1/devices/register",
                           {"invitationCode": invitation, "deviceName": "Ann's phone", "wechatCode": wechat_code})

    register("INV-NOPE22", "ann").expect(200, {"status": "error", "error": {
        "code": "INVALID_INVITATION_CODE", "message": "邀请码无效或已使用"}})
    assert wechat.requests == [], "a refused code costs no call to WeChat"

    data = register(codes[0], "ann").expect(200, {"status": "success", "data": {
        "deviceToken": TOKEN, "deviceId": DEVICE_ID, "apiURL": PUBLIC_URL}})["data"]
    path, query = wechat.requests[-1]
    assert path == "/sns/jscode2session", path
    assert query["appid"] == "wx-e2e" and query["js_code"] == "ann", query
    assert query["grant_type"] == "authorization_code", query
    phone = Device(server, "Ann's phone", data["deviceId"], data["deviceToken"])

    register(codes[0], "bo").expect(200, {"status": "error", "error": {
        "code": "INVITATION_CODE_USED", "message": "邀请码已被使用"}})
    register(codes[1], "ann").expect(200, {"status": "error", "error": {
        "code": "ALREADY_REGISTERED", "message": "该微信号已注册，请直接登录"}})

    def silent_login(wechat_code):
        return server.call("POST", "v1/auth/silent-login", {"wechatCode": wechat_code})

    silent_login("ann").expect(200, {"status": "success", "data": {"deviceId": phone.id, "apiURL": PUBLIC_URL}})
    silent_login("stranger").expect(200, {"status": "not_authorized"})
    silent_login("rejected").expect(200, {"status": "error", "error": {
        "code": "WECHAT_LOGIN_FAILED", "message": text_like("WeChat failure", r"微信登录失败: .+")}})
    phone.get("v1/tasks").expect(200, [])
    return phone


def requests_without_a_valid_token_are_refused(server):
    """The token is checked before anything else of the request: a bad body does not matter."""
    expect_unauthorized(server.call("GET", "v1/tasks"), "Missing authentication token")
    expect_unauthorized(server.call("POST", "v1/tasks", raw=b"not json"), "Missing authentication token", closes=True)
    expect_unauthorized(server.call("GET", "v1/sync/bootstrap", token="not-a-token"), "Invalid or unknown token")
    expect_unauthorized(server.call("GET", "v1/projects", token=""), "Missing authentication token")


def task(**fields):
    """A task as the server answers it, in its field order; absent optional fields are left out."""
    order = ["id", "title", "body", "originalBody", "state", "priority", "project", "source", "taskType",
             "isAutoExecutable", "executionSource", "creator", "assignee", "createdAt", "updatedAt", "doneAt"]
    fields.setdefault("createdAt", TIME)
    fields.setdefault("updatedAt", TIME)
    return {key: fields[key] for key in order if key in fields}


def devices_work_on_tasks(desk, phone):
    """Both devices create tasks; the desk agent takes one from captured to done."""
    notes = desk.post("v1/tasks", {"title": "Write the release notes", "body": "List every change since 1.2",
                                   "source": "desk-agent", "priority": "1", "creator": "desk"})
    release = notes.expect(201, task(
        id="VT-0001", title="Write the release notes", body="List every change since 1.2",
        originalBody="List every change since 1.2", state="captured", priority="1", project="default",
        source="desk-agent", taskType="task", isAutoExecutable=False, creator="desk"))
    assert notes.reason == "Created"

    # What the phone leaves out or misspells is filled in: the type from the text, priority 2.
    crash = phone.post("v1/tasks", {"title": "App crashes on start", "body": "报错 after the update",
                                    "source": "mini-program", "project": "mobile", "priority": "high",
                                    "assignee": "Ann", "executionSource": "manual"}).expect(201, task(
        id="VT-0002", title="App crashes on start", body="报错 after the update",
        originalBody="报错 after the update", state="captured", priority="2", project="mobile",
        source="mini-program", taskType="bug", isAutoExecutable=False, executionSource="manual", assignee="Ann"))
    phone.post("v1/tasks", {"title": "t", "body": "b"}).expect(400, http_error("Coding key `source` not found."))

    # Listing: open tasks newest first; filters by state, project and text.
    desk.get("v1/tasks").expect(200, [crash, release])
    desk.get("v1/tasks?project=mobile").expect(200, [crash])
    desk.get("v1/tasks?q=RELEASE%20notes").expect(200, [release])
    desk.get("v1/tasks?state=done").expect(200, [])
    phone.get("v1/tasks/VT%2D0001").expect(200, release)
    # A task that does not exist is a failure of the store: a plain 500, never a 404.
    expect_plain_500(phone.get("v1/tasks/VT-0999"))

    # Changes: only what the request carries; an unreadable priority would change nothing.
    release = desk.patch("v1/tasks/VT-0001", {"priority": "0", "assignee": "Ann", "isAutoExecutable": True}).expect(
        200, task(**dict(release, priority="0", isAutoExecutable=True, assignee="Ann", updatedAt=TIME)))
    desk.post("v1/tasks/VT-0001/state", {"state": "Running"}).expect(400, http_error("Invalid state"))
    desk.post("v1/tasks/VT-0001/state", {"state": "queued", "reason": "next up"}).expect(
        200, dict(release, state="queued", updatedAt=TIME))
    desk.post("v1/tasks/VT-0001/start").expect(200, dict(release, state="running", updatedAt=TIME))
    desk.post("v1/tasks/VT-0001/submit", {"plan": "Draft the notes, then ask for review",
                                          "changes": ["NOTES.md"]}).expect(
        200, dict(release, state="waitingForConfirmation", updatedAt=TIME))
    release = desk.post("v1/tasks/VT-0001/done", {"outcome": "Published"}).expect(
        200, dict(release, state="done", updatedAt=TIME, doneAt=TIME))
    assert release["doneAt"] == release["updatedAt"]

    # The crash waits for the release; the answer is the task named in the path.
    crash = phone.post("v1/tasks/VT-0002/links", {"relation": "blockedBy", "linkedTaskID": "VT-0001"}).expect(
        200, dict(crash, updatedAt=TIME))
    phone.post("v1/tasks/VT-0002/links", {"relation": "depends", "linkedTaskID": "VT-0001"}).expect(
        400, http_error("Invalid relation"))
    expect_plain_500(phone.post("v1/tasks/VT-0002/links", {"relation": "blocks", "linkedTaskID": "VT-0002"}))
    return release, crash


def event(event_id, task_id, type_, device, **payload):
    """One envelope of the feed; its payload is the event's own JSON form."""
    envelope = {"id": event_id, "taskID": task_id, "type": type_,
                "payload": AnyOrder(type=type_, taskID=task_id, timestamp=TIME, **payload), "createdAt": TIME}
    if device is not None:
        envelope["deviceID"] = device.id
    return envelope


def phone_mirrors_the_tasks(desk, phone, release, crash):
    """The phone takes a snapshot, then follows the event feed from the snapshot's watermark,
    page by page, while the desk agent goes on working."""
    snapshot = phone.get("v1/sync/bootstrap").expect(200, {
        "schemaVersion": 1, "serverID": SERVER_ID, "deviceID": phone.id, "highWatermarkEventID": 11,
        "serverTime": TIME, "tasks": [crash, release],
        "taskLinks": [{"taskID": "VT-0002", "relation": "blockedBy", "linkedTaskID": "VT-0001", "createdAt": TIME}]})
    assert desk.get("v1/sync/bootstrap").json()["deviceID"] == desk.id

    # Everything that happened so far, in pages of four.
    every_event = [
        event(1, "VT-0001", "task_created", desk, title="Write the release notes",
              body="List every change since 1.2", originalBody="List every change since 1.2", source="desk-agent",
              taskType="task", priority=1, project="default", isAutoExecutable=False, creator="desk"),
        event(2, "VT-0002", "task_created", phone, title="App crashes on start", body="报错 after the update",
              originalBody="报错 after the update", source="mini-program", taskType="bug", priority=2,
              project="mobile", isAutoExecutable=False, executionSource="manual", assignee="Ann"),
        event(3, "VT-0001", "task_priority_updated", desk, priority=0),
        event(4, "VT-0001", "task_assignee_updated", desk, assignee="Ann"),
        event(5, "VT-0001", "task_auto_executable_updated", desk, isAutoExecutable=True),
        event(6, "VT-0001", "task_state_updated", desk, state="queued"),
        event(7, "VT-0001", "task_queued", desk),
        event(8, "VT-0001", "task_started", desk),
        event(9, "VT-0001", "task_waiting_for_confirmation", desk, plan="Draft the notes, then ask for review",
              changes=["NOTES.md"]),
        event(10, "VT-0001", "task_completed", desk, outcome="Published"),
        event(11, "VT-0002", "task_linked", phone, relation="blockedBy", linkedTaskID="VT-0001"),
    ]
    cursor = 0
    for first, more in ((0, True), (4, True), (8, False)):
        page_events = every_event[first:first + 4]
        phone.get(f"v1/events?after={cursor}&limit=4").expect(200, {
            "schemaVersion": 1, "events": page_events, "nextCursor": page_events[-1]["id"],
            "highWatermarkEventID": 11, "hasMore": more})
        cursor = page_events[-1]["id"]

    # The desk agent removes the link; the phone sees exactly that, from the watermark on.
    desk.delete("v1/tasks/VT-0002/links/VT-0001").expect(200, dict(crash, updatedAt=TIME))
    watermark = snapshot["highWatermarkEventID"]
    phone.get(f"v1/events?after={watermark}").expect(200, {
        "schemaVersion": 1,
        "events": [event(12, "VT-0002", "task_unlinked", desk, relation="blockedBy", linkedTaskID="VT-0001")],
        "nextCursor": 12, "highWatermarkEventID": 12, "hasMore": False})
    phone.get("v1/events?since_id=12").expect(200, {
        "schemaVersion": 1, "events": [], "nextCursor": 12, "highWatermarkEventID": 12, "hasMore": False})
    phone.get("v1/events?after=-1").expect(400, http_error("Invalid event cursor"))
    phone.get("v1/events?limit=1001").expect(400, http_error("Event limit must be between 1 and 1000"))


def people_and_projects(desk, phone):
    """Projects, the people tasks are assigned to, and who works on which project."""
    desk.get("v1/projects").expect(200, {"projects": []})
    created = desk.post("v1/projects", {"id": "mobile", "name": "Mobile app", "description": "The mini-program"})
    created.expect(201, {"id": "mobile", "name": "Mobile app", "description": "The mini-program", "createdAt": TIME})
    phone.post("v1/projects", {"id": "mobile", "name": "Again"}).expect(409, http_error("项目 ID 'mobile' 已存在"))

    ann = phone.post("v1/users", {"name": "Ann"}).expect(201, {"id": USER_ID, "name": "Ann", "createdAt": TIME})
    bo = phone.post("v1/users", {"name": "Bo"}).expect(201, {"id": USER_ID, "name": "Bo", "createdAt": TIME})
    desk.get("v1/users?search=AN").expect(200, {"users": [{"id": ann["id"], "name": "Ann", "projectCount": 0,
                                                           "createdAt": ann["createdAt"]}]})

    member = {"userId": ann["id"], "name": "Ann", "role": "member", "joinedAt": TIME}
    member = desk.post("v1/projects/mobile/members", {"userId": ann["id"]}).expect(201, member)
    desk.post("v1/projects/mobile/members", {"userId": ann["id"]}).expect(409, http_error("该用户已是项目成员"))
    desk.post("v1/projects/mobile/members", {"userId": "user_nobody"}).expect(404, http_error("项目或用户不存在"))
    phone.get("v1/projects/mobile/members").expect(200, {"members": [member]})
    phone.get("v1/projects").expect(200, {"projects": [{"id": "mobile", "name": "Mobile app",
                                                        "description": "The mini-program", "memberCount": 1,
                                                        "createdAt": created.json()["createdAt"]}]})

    # An update replaces name and description: none given, none kept.
    phone.put("v1/projects/mobile", {"name": "Mobile"}).expect(
        200, {"id": "mobile", "name": "Mobile", "createdAt": created.json()["createdAt"]})
    phone.put("v1/projects/web", {"name": "Web"}).expect(404, http_error("项目 'web' 不存在"))

    # Refusals that protect what remains: members, and tasks still pending for a name.
    desk.delete("v1/projects/mobile").expect(409, http_error("无法删除项目：该项目还有 1 名成员"))
    desk.delete("v1/users/" + ann["id"]).expect(409, http_error("该用户有 1 个待处理任务，无法删除"))
    desk.delete(f"v1/projects/mobile/members/{ann['id']}").expect(200, {"success": True})
    desk.delete("v1/projects/mobile").expect(200, {"success": True})
    desk.delete("v1/projects/mobile").expect(404, http_error("项目 'mobile' 不存在"))
    desk.delete("v1/users/" + bo["id"]).expect(200, {"success": True})
    desk.delete("v1/users/" + bo["id"]).expect(404, http_error("User not found"))
    desk.delete("v1/users/%FF").expect(400, http_error("Invalid URL encoding in user ID"))


def administrator_imports_a_ledger(server, desk, phone, work):
    """A local ledger's event files are copied into the server; its tasks appear, its events
    join the feed without a device, and new task numbers continue after the imported ones."""
    events = os.path.join(work, "ledger", "events")
    os.makedirs(events)
    with open(os.path.join(events, "2025-01-01.jsonl"), "w", encoding="utf-8") as day:
        day.write(json.dumps({"type": "task_created", "taskID": "VT-0100", "timestamp": "2025-01-01T08:00:00Z",
                              "title": "Imported task", "body": "from the ledger", "source": "ledger",
                              "taskType": "task", "priority": 1, "project": "default",
                              "isAutoExecutable": False}) + "\n")
        day.write(json.dumps({"type": "task_state_updated", "taskID": "VT-0100",
                              "timestamp": "2025-01-01T09:00:00Z", "state": "queued"}) + "\n")

    server.admin("import-jsonl", {"ledgerPath": "ledger"}, token="wrong").expect(401, http_error("Invalid admin token"))
    expect_plain_500(server.admin("import-jsonl", {"ledgerPath": os.path.join(work, "no-ledger")}))
    # A relative path is taken from the server's working directory.
    server.admin("import-jsonl", {"ledgerPath": "ledger"}).expect(200, {"importedEvents": 2, "importedFiles": 1})

    imported = task(id="VT-0100", title="Imported task", body="from the ledger", originalBody="from the ledger",
                    state="captured", priority="1", project="default", source="ledger", taskType="task",
                    isAutoExecutable=False, createdAt="2025-01-01T08:00:00Z", updatedAt="2025-01-01T08:00:00Z")
    phone.get("v1/tasks/VT-0100").expect(200, imported)
    first = dict(event(13, "VT-0100", "task_created", None, title="Imported task", body="from the ledger",
                       originalBody="from the ledger", source="ledger", taskType="task", priority=1,
                       project="default", isAutoExecutable=False), createdAt="2025-01-01T08:00:00Z")
    second = dict(event(14, "VT-0100", "task_state_updated", None, state="queued"), createdAt="2025-01-01T09:00:00Z")
    phone.get("v1/events?after=12").expect(200, {"schemaVersion": 1, "events": [first, second], "nextCursor": 14,
                                                 "highWatermarkEventID": 14, "hasMore": False})
    next_task = desk.post("v1/tasks", {"title": "After the import", "body": "", "source": "desk-agent"})
    next_task.expect(201, task(id="VT-0101", title="After the import", body="", originalBody="", state="captured",
                                      priority="2", project="default", source="desk-agent", taskType="task",
                                      isAutoExecutable=False))


# ---- the run --------------------------------------------------------------------------------

def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    cluster = os.environ.get("VORANTIDE_TEST_DATABASE_URL", "")
    if not cluster:
        print("VORANTIDE_TEST_DATABASE_URL is not set", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIPPED

    name = f"vt_e2e_{os.getpid()}"
    psql(cluster, f"CREATE DATABASE {name} TEMPLATE template0 ENCODING 'UTF8'")
    work = tempfile.mkdtemp(prefix="vorantide-e2e-")
    wechat = WechatStandIn()
    process = None
    log = open(os.path.join(work, "server.log"), "w+")
    try:
        port = free_port()
        # VORANTIDE_E2E_RECORD=<dir> (the log scan for secrets): the server logs at trace level,
        # the database URL carries a password (the test cluster trusts loopback and never asks
        # for it), and the server's log and the secrets used are left in <dir>.
        record = os.environ.get("VORANTIDE_E2E_RECORD")
        db_url = database_url(cluster, name)
        if record and not urllib.parse.urlsplit(db_url).password:
            parts = urllib.parse.urlsplit(db_url)
            db_url = urllib.parse.urlunsplit(parts._replace(
                netloc=parts.netloc.replace("@", ":e2e-db-password@", 1) if "@" in parts.netloc
                else "postgres:e2e-db-password@" + parts.netloc))
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DATABASE_URL": db_url,
            "VORANTIDE_ADMIN_TOKEN": ADMIN_TOKEN,
            "VORANTIDE_SERVER_PORT": str(port),
            "VORANTIDE_SERVER_ID": SERVER_ID,
            "VORANTIDE_PUBLIC_URL": PUBLIC_URL,
            "WECHAT_APPID": "wx-e2e",
            "WECHAT_SECRET": "wx-e2e-secret",
            # Test-only: WeChat's place is taken by the stand-in on loopback.
            "VORANTIDE_WECHAT_API_BASE": wechat.base,
            "LOG_LEVEL": "trace" if record else "warning",
        }
        process = subprocess.Popen([binary], env=environment, cwd=work, stdout=log, stderr=subprocess.STDOUT)
        server = Server(port)
        deadline = time.monotonic() + 30
        while True:
            try:
                server.call("GET", "health")
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the server did not start")
                time.sleep(0.05)

        the_server_is_up(server)
        desk = administrator_creates_a_device(server)
        codes = administrator_issues_invitation_codes(server)
        phone = phone_registers_through_wechat(server, wechat, codes)
        requests_without_a_valid_token_are_refused(server)
        release, crash = devices_work_on_tasks(desk, phone)
        phone_mirrors_the_tasks(desk, phone, release, crash)
        people_and_projects(desk, phone)
        administrator_imports_a_ledger(server, desk, phone, work)

        # SIGTERM ends the server gracefully.
        process.send_signal(signal.SIGTERM)
        status = process.wait(timeout=30)
        assert status == 0, f"exit status {status}"
        secret_seen = "wx-e2e-secret" in open(os.path.join(work, "server.log")).read()
        assert not secret_seen, "the WeChat secret reached the log"
        if record:
            shutil.copy(os.path.join(work, "server.log"), os.path.join(record, "server.log"))
            with open(os.path.join(record, "secrets.json"), "w") as f:
                json.dump({"admin token": ADMIN_TOKEN, "device tokens": [desk.token, phone.token],
                           "WeChat secret": environment["WECHAT_SECRET"],
                           "database password": urllib.parse.urlsplit(db_url).password,
                           "invitation codes": codes}, f)
        print("end-to-end run passed")
        return 0
    except BaseException:
        log.flush()
        log.seek(0)
        sys.stderr.write("---- server output ----\n" + log.read()[-20000:] + "\n")
        raise
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
        wechat.stop()
        log.close()
        shutil.rmtree(work, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__":
    sys.exit(main())
