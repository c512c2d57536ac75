"""What the fault scripts share: their start and end (the binary argument, PostgreSQL, a work
directory, a cluster or a database of their own), the server binary run on a free loopback port, a
device to call the API with, one HTTP exchange at a time, and waiting for a condition.

Only the Python standard library and PostgreSQL's own programs are used. Everything listens on
127.0.0.1 only.
"""

import contextlib
import http.client
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SKIPPED = 77
ADMIN_TOKEN = "fault-admin-token"
PG_BIN = os.environ.get("PG_BIN", "/usr/lib/postgresql/15/bin")
PSQL = shutil.which("psql") or os.path.join(PG_BIN, "psql")


def skip_or_fail(reason):
    """Outside CI a missing prerequisite skips the script; in CI it fails."""
    print(reason, file=sys.stderr)
    return 1 if os.environ.get("CI") == "true" else SKIPPED


def server_binary(doc):
    """The server binary named by the script's one argument; None after printing the usage."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return None
    return os.path.abspath(sys.argv[1])


@contextlib.contextmanager
def own_cluster(name, **cluster_options):
    """A started PostgreSQL cluster of the caller's own (Cluster, with `cluster_options`) and a
    work directory, as (work, cluster); both removed afterwards."""
    work = tempfile.mkdtemp(prefix=f"vorantide-{name}-")
    cluster = None
    try:
        cluster = Cluster(**cluster_options)
        cluster.start()
        yield work, cluster
    finally:
        if cluster is not None:
            cluster.destroy()
        shutil.rmtree(work, ignore_errors=True)


def main_with_cluster(doc, name, run, **cluster_options):
    """The start and end of a script with a PostgreSQL cluster of its own (own_cluster): the server
    binary as its one argument, else the usage and status 2; PostgreSQL's programs installed, else
    skipped. `run(binary, work, cluster)` gets a work directory and the started cluster, both
    removed after it, and gives the exit status."""
    binary = server_binary(doc)
    if binary is None:
        return 2
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        return skip_or_fail("PostgreSQL 15 is not installed (scripts/setup.sh)")
    with own_cluster(name, **cluster_options) as (work, cluster):
        return run(binary, work, cluster)


def main_with_database(doc, name, run):
    """The start and end of a script that works in a database of its own (own_database): the server
    binary as its one argument, else the usage and status 2. `run(binary, work, database_url)` gets
    a work directory and the database's URL, both removed after it, and gives the exit status."""
    binary = server_binary(doc)
    if binary is None:
        return 2
    if not os.environ.get("VORANTIDE_TEST_DATABASE_URL", ""):
        return skip_or_fail("VORANTIDE_TEST_DATABASE_URL is not set")
    with own_database(name) as (work, url):
        return run(binary, work, url)


@contextlib.contextmanager
def own_database(name):
    """A database of the caller's own, made in the cluster that VORANTIDE_TEST_DATABASE_URL names
    (the caller has checked that it is set), and a work directory, as (work, database_url); both
    removed afterwards."""
    cluster = os.environ["VORANTIDE_TEST_DATABASE_URL"]
    database = f"vt_{name}_{os.getpid()}"
    psql(cluster, f"CREATE DATABASE {database} TEMPLATE template0 ENCODING 'UTF8'")
    work = tempfile.mkdtemp(prefix=f"vorantide-{name.replace('_', '-')}-")
    try:
        yield work, with_database(cluster, database)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {database} WITH (FORCE)")


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bound_below_ephemeral(s):
    """Binds s to a free port drawn below the kernel's ephemeral range. A port handed out there is
    never what a socket bound to port 0 elsewhere takes (a stand-in server of another test, a
    client's own end) between this choice and the server binding it."""
    low = _ephemeral_low()
    if low <= 11000:
        # No room below an ephemeral range set this low: the kernel's own choice it is.
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    for _ in range(1000):
        try:
            s.bind(("127.0.0.1", random.randrange(10000, low)))
            return s.getsockname()[1]
        except OSError:
            continue
    raise RuntimeError("no free port found below the ephemeral range")


def free_port():
    with socket.socket() as s:
        return _bound_below_ephemeral(s)


def free_ports(count):
    """Ports free at once, so that processes started together never pick the same one."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        return [_bound_below_ephemeral(s) for s in sockets]
    finally:
        for s in sockets:
            s.close()


def psql(url, sql):
    """Runs SQL; returns the rows as lists of text (unaligned, tab-separated)."""
    out = subprocess.run([PSQL, "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", url, "-c", sql],
                         check=True, stdout=subprocess.PIPE, text=True, timeout=60).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def with_database(url, name):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


class Cluster:
    """A throwaway PostgreSQL 15 cluster of the script's own, on a fixed loopback port so that it
    can be stopped and started again under the server's feet. Never the shared test cluster."""

    def __init__(self, synchronous_commit="off", durable=False, settings=None):
        # "on" where a test crashes a backend: otherwise the crash takes acknowledged commits with it.
        # `durable` turns fsync and full-page writes on, for a test that crashes the whole cluster;
        # `settings` adds server settings of the test's own (name -> value).
        self.synchronous_commit = synchronous_commit
        self.durable = durable
        self.settings = dict(settings or {})
        self.dir = tempfile.mkdtemp(prefix="vorantide-fault-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.as_root = os.geteuid() == 0
        if self.as_root:
            shutil.chown(self.dir, "postgres", "postgres")
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "--encoding=UTF8",
                  "--locale=C.UTF-8")
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def _run(self, program, *args):
        command = [os.path.join(PG_BIN, program), *args]
        if self.as_root:
            command = ["runuser", "-u", "postgres", "--", *command]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def start(self):
        durable = "on" if self.durable else "off"
        options = (f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.dir} "
                   f"-c fsync={durable} -c synchronous_commit={self.synchronous_commit} "
                   f"-c full_page_writes={durable} -c max_connections=100")
        for name, value in self.settings.items():
            options += f" -c {name}={value}"
        self._run("pg_ctl", "-D", self.data, "-l", self.log_path, "-w", "-t", "60", "start", "-o", options)

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "60", "stop")

    def restart(self, mode):
        """pg_ctl restart: stopped in `mode`, started again with the same options."""
        self._run("pg_ctl", "-D", self.data, "-l", self.log_path, "-m", mode, "-w", "-t", "60", "restart")

    @property
    def log_path(self):
        return os.path.join(self.dir, "server.log")

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def client_sessions(self, url):
        """The pids of the client sessions other than this query's own."""
        return [int(row[0]) for row in psql(url, "SELECT pid FROM pg_stat_activity WHERE backend_type = "
                                                 "'client backend' AND pid <> pg_backend_pid()")]

    def destroy(self):
        try:
            self.stop("immediate")
        except subprocess.SubprocessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class ServerProcess:
    """The real binary on a free loopback port, its output in a file. With wait=False the
    caller waits for it to serve (wait_until_up), so that several can be started at once."""

    def __init__(self, binary, database_url, work, extra_env=None, wait=True, port=None):
        self.port = port or free_port()
        self.log_path = os.path.join(work, "server.log")
        self.log = open(self.log_path, "w+")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DATABASE_URL": database_url,
            "VORANTIDE_ADMIN_TOKEN": ADMIN_TOKEN,
            "VORANTIDE_SERVER_PORT": str(self.port),
            "WECHAT_APPID": "wx-fault",
            "WECHAT_SECRET": "wx-fault-secret",
            "LOG_LEVEL": "warning",
        }
        env.update(extra_env or {})
        self.process = subprocess.Popen([binary], env=env, cwd=work, stdout=self.log, stderr=subprocess.STDOUT)
        if wait:
            self.wait_until_up()

    def wait_until_up(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                if call(self.port, "GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the server did not start:\n" + self.output())
            time.sleep(0.05)

    def output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()[-20000:]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


@contextlib.contextmanager
def serving(binary, database_url, work, **options):
    """A ServerProcess (with `options`) for the length of a block; when the block fails, the
    server's output goes to standard error before the failure. Stopped afterwards."""
    server = ServerProcess(binary, database_url, work, **options)
    try:
        yield server
    except BaseException:
        sys.stderr.write("---- server output ----\n" + server.output() + "\n")
        raise
    finally:
        server.stop()


def call(port, method, path, body=None, token=None, timeout=10, connection=None):
    """One exchange; returns (status, headers as a dict of lower-case names, body bytes). Uses
    `connection` when given (keep-alive), a connection of its own otherwise."""
    own = connection is None
    if own:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {}
    data = None
    if token is not None:
        headers["Authorization"] = "Bearer " + token
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        payload = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, payload
    finally:
        if own:
            connection.close()


def create_device(port, name):
    status, _, body = call(port, "POST", "/v1/admin/devices", {"name": name}, token=ADMIN_TOKEN)
    assert status == 200, f"device creation answered {status}: {body!r}"
    return json.loads(body)["token"]


class HeldLock:
    """psql holding a lock (LOCK TABLE tasks by default) in an open transaction until release()."""

    def __init__(self, url, statement="LOCK TABLE tasks;"):
        self.process = subprocess.Popen([PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", url], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.process.stdin.write(f"BEGIN;\n{statement}\n\\echo locked\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        assert line.strip() == "locked", f"psql did not take the lock: {line!r}"

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.write("ROLLBACK;\n\\q\n")
            self.process.stdin.close()
            self.process.wait(timeout=60)


def waiting_on_locks(url):
    """Sessions waiting on a table lock or the task-number lock (not on a row, which passes)."""
    return int(psql(url, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND wait_event IN ('relation', 'advisory')")[0][0])


def wait_for(condition, bound=60.0):
    """Polls `condition` until it holds (True) or `bound` seconds have passed (False)."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def wait_until(condition, what, bound=60.0):
    """Polls `condition` until it holds; fails after `bound` seconds (a hanging run only)."""
    if not wait_for(condition, bound):
        raise AssertionError(f"never: {what}")


class TimedCalls:
    """Requests on threads of their own; for each, the status (or the client's error) and the
    seconds from sending to the answer."""

    def __init__(self, port, token, timeout=60.0):
        self.port, self.token, self.timeout = port, token, timeout
        self.lock = threading.Lock()
        self.answers = {}  # name -> (status, seconds)
        self.first_answer = None  # time.monotonic() of the first answer
        self.threads = []

    def start(self, name, method, path, body=None):
        def run():
            began = time.monotonic()
            try:
                status = call(self.port, method, path, body, token=self.token, timeout=self.timeout)[0]
            except Exception as error:  # a time-out: the request hung
                status = f"{type(error).__name__}: {error}"
            with self.lock:
                now = time.monotonic()
                self.answers[name] = (status, now - began)
                if self.first_answer is None:
                    self.first_answer = now

        thread = threading.Thread(target=run)
        thread.start()
        self.threads.append(thread)
        return thread

    def create(self, title, source):
        return self.start(title, "POST", "/v1/tasks", {"title": title, "body": "", "source": source})

    def join(self):
        for t in self.threads:
            t.join()
        self.threads = []


def stored_titles(url, source):
    """Title -> how many tasks carry it, among the tasks of `source`."""
    rows = psql(url, f"SELECT title, count(*) FROM tasks WHERE source = '{source}' GROUP BY title")
    return {row[0]: int(row[1]) for row in rows}


def cluster_processes(cluster):
    """The postmaster of `cluster` and every process it started (the backends among them)."""
    with open(os.path.join(cluster.data, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            children.append(int(entry))
    return [postmaster, *children]
