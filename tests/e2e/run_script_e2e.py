#!/usr/bin/env python3
"""scripts/run.sh as a reader runs it, on a port of the test's choosing.

The script runs from a copy of the tree's scripts/ whose setup step and build are stand-ins (the
build is the test suite's own, put where run.sh looks for it), so that what is checked is run.sh's
own part: the port check, the watcher that announces the server, and the hand-over to the server.

- another program holds the port and answers /health there: run.sh must not call it serving, must
  say that the port is taken and how to choose another, and must end with a failure status;
- the server itself stops at start (a setting out of its range): no "serving", the server's own
  line, a note that it stopped, status 1;
- a free port, the server built already: no word of a first build's length, "serving" is said of
  the script's own process, and SIGTERM stops it with status 0.

    tests/e2e/run_script_e2e.py path/to/vorantide-server path/to/scripts/run.sh

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster; without it the run is skipped (exit
status 77), unless CI=true, where that is a failure.
"""

import http.server
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fault_support import free_port, psql, skip_or_fail  # noqa: E402
from fault_support import with_database as database_url  # noqa: E402

SERVING = "is serving"


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def make_tree(work, binary, run_script):
    """A tree where run.sh finds the built server and whose setup and build do nothing."""
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    os.makedirs(os.path.join(tree, "build-release", "src"))
    shutil.copy(run_script, os.path.join(tree, "scripts", "run.sh"))
    executable(os.path.join(tree, "scripts", "setup.sh"), "#!/bin/sh\nexit 0\n")
    os.symlink(binary, os.path.join(tree, "build-release", "src", "vorantide-server"))
    tools = os.path.join(work, "bin")
    os.makedirs(tools)
    executable(os.path.join(tools, "cmake"), "#!/bin/sh\necho '[1/1] Linking CXX executable src/vorantide-server'\n")
    return tree, tools


class Run:
    """One run of run.sh with its output in files, so that a watcher left behind holds no pipe."""

    def __init__(self, tree, tools, work, name, environment):
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        env = {"PATH": tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work}
        env.update(environment)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(["bash", os.path.join(tree, "scripts", "run.sh")], cwd=tree, env=env,
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for(self, condition, what, limit=60):
        deadline = time.monotonic() + limit
        while not condition():
            assert time.monotonic() < deadline, f"{what}:\n--- out\n{self.out()}\n--- err\n{self.err()}"
            time.sleep(0.05)

    def finish(self, limit=60):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"run.sh did not end:\n--- out\n{self.out()}\n--- err\n{self.err()}")


class HealthAnswerer(http.server.BaseHTTPRequestHandler):
    """Another program on the port, answering /health just as the server would."""

    def do_GET(self):
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def server_environment(url, port):
    return {
        "DATABASE_URL": url,
        "VORANTIDE_ADMIN_TOKEN": "run-script-admin-token",
        "VORANTIDE_SERVER_PORT": str(port),
        "WECHAT_APPID": "wx-run",
        "WECHAT_SECRET": "wx-run-secret",
        "LOG_LEVEL": "warning",
    }


def port_taken_by_another_program(tree, tools, work, url):
    other = http.server.HTTPServer(("127.0.0.1", 0), HealthAnswerer)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    try:
        port = other.server_address[1]
        run = Run(tree, tools, work, "taken", server_environment(url, port))
        status = run.finish()
        out, err = run.out(), run.err()
        assert status != 0, f"run.sh ended with 0 on a port held by another program:\n{out}\n{err}"
        assert SERVING not in out + err, f"run.sh took another program for its server:\n{out}\n{err}"
        assert f"port {port} is taken by another program" in err, err
        assert "VORANTIDE_SERVER_PORT=" in err, f"run.sh did not say how to choose another port:\n{err}"
    finally:
        other.shutdown()
        other.server_close()


def server_stops_at_start(tree, tools, work, url):
    environment = server_environment(url, free_port())
    environment["VORANTIDE_DATABASE_POOL_WAIT_MS"] = "0"
    run = Run(tree, tools, work, "stops", environment)
    status = run.finish()
    # The note comes from the watcher once the ended server has been reaped, which is now.
    run.wait_for(lambda: "stopped before it served" in run.err(), "no note that the server stopped")
    assert status == 1, f"status {status}"
    assert SERVING not in run.out() + run.err(), run.out()
    assert "Configuration error: Invalid VORANTIDE_DATABASE_POOL_WAIT_MS value: 0" in run.out(), run.out()


def serves_on_a_free_port(tree, tools, work, url):
    port = free_port()
    run = Run(tree, tools, work, "serves", server_environment(url, port))
    try:
        run.wait_for(lambda: SERVING in run.out(), "run.sh never said serving")
        assert f"http://127.0.0.1:{port} " in run.out(), run.out()
        # The server is built already: no word of how long a first build takes.
        assert "up to date" in run.out() and "minutes" not in run.out(), run.out()
        # The script became the server: the signal to its process is the server's.
        run.process.send_signal(signal.SIGTERM)
        assert run.finish() == 0, run.out() + run.err()
    finally:
        if run.process.poll() is None:
            run.process.kill()
            run.process.wait()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    run_script = os.path.abspath(sys.argv[2])
    cluster = os.environ.get("VORANTIDE_TEST_DATABASE_URL", "")
    if not cluster:
        return skip_or_fail("VORANTIDE_TEST_DATABASE_URL is not set")

    name = f"vt_run_script_{os.getpid()}"
    psql(cluster, f"CREATE DATABASE {name} TEMPLATE template0 ENCODING 'UTF8'")
    work = tempfile.mkdtemp(prefix="vorantide-run-script-")
    try:
        tree, tools = make_tree(work, binary, run_script)
        url = database_url(cluster, name)
        port_taken_by_another_program(tree, tools, work, url)
        server_stops_at_start(tree, tools, work, url)
        serves_on_a_free_port(tree, tools, work, url)
        print("run.sh's port check and announcement passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__":
    sys.exit(main())
