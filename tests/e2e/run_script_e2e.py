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
  the script's own process, and SIGTERM stops it with status 0;
- an argument it does not know: one line naming it, status 2, before anything is set up or
  built; --help prints the usage and builds nothing;
- the README's redirect that keeps the server's lines: a start-up failure (standard output) and
  the log (standard error) both land in the file;
- without DATABASE_URL, the local cluster in .data/pg (the tree's real scripts/pg.sh): started
  alone the way the README says, it runs durable; found running with fsync, synchronous_commit
  and full_page_writes off, run.sh has it restarted durable before the server serves from it;
  and when it still runs with fsync off after pg.sh, run.sh refuses in one line.

    tests/e2e/run_script_e2e.py path/to/vorantide-server path/to/scripts/run.sh

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster; without it the run is skipped (exit
status 77), unless CI=true, where that is a failure.
"""

import http.server
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fault_support import PG_BIN, free_port, psql, skip_or_fail  # noqa: E402
from fault_support import with_database as database_url  # noqa: E402

SERVING = "is serving"


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def make_tree(work, binary, run_script):
    """A tree where run.sh finds the built server and whose setup and build only leave a note in
    work/steps that they ran; scripts/pg.sh is the tree's own."""
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    os.makedirs(os.path.join(tree, "build-release", "src"))
    shutil.copy(run_script, os.path.join(tree, "scripts", "run.sh"))
    shutil.copy(os.path.join(os.path.dirname(run_script), "pg.sh"), os.path.join(tree, "scripts", "pg.sh"))
    steps = os.path.join(work, "steps")
    executable(os.path.join(tree, "scripts", "setup.sh"), f"#!/bin/sh\necho setup >>{steps}\nexit 0\n")
    os.symlink(binary, os.path.join(tree, "build-release", "src", "vorantide-server"))
    tools = os.path.join(work, "bin")
    os.makedirs(tools)
    executable(os.path.join(tools, "cmake"),
               f"#!/bin/sh\necho cmake >>{steps}\necho '[1/1] Linking CXX executable src/vorantide-server'\n")
    return tree, tools


def steps_taken(work):
    path = os.path.join(work, "steps")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


class Run:
    """One run of run.sh with its output in files, so that a watcher left behind holds no pipe."""

    def __init__(self, tree, tools, work, name, environment, arguments=(), command=None):
        """run.sh with `arguments`, or the shell `command` (a line of the README) in the tree."""
        self.out_path = os.path.join(work, name + ".out")
        self.err_path = os.path.join(work, name + ".err")
        env = {"PATH": tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work}
        env.update(environment)
        argv = ["sh", "-c", command] if command else ["bash", os.path.join(tree, "scripts", "run.sh"), *arguments]
        # A command line runs in a process group of its own, which a signal reaches whole, as Ctrl-C
        # reaches a reader's shell and the server under it.
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(argv, cwd=tree, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            start_new_session=command is not None)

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


def refuses_unknown_arguments(tree, tools, work, url):
    environment = server_environment(url, free_port())
    for arguments, refused in ((["--foo"], "--foo"), (["serve"], "serve"), (["--help", "--port=8081"], "--port=8081")):
        run = Run(tree, tools, work, "refused", environment, arguments)
        status = run.finish()
        assert status == 2, f"run.sh {' '.join(arguments)}: status {status}\n{run.out()}\n{run.err()}"
        assert run.err() == f'run: unknown argument "{refused}"; see --help\n', run.err()
        assert run.out() == "", run.out()
        assert steps_taken(work) == [], f"run.sh {' '.join(arguments)} went on to {steps_taken(work)}"

    run = Run(tree, tools, work, "help", environment, ["--help"])
    assert run.finish() == 0, run.err()
    assert run.out().startswith("Usage: scripts/run.sh [--help | -h]\n"), run.out()
    assert "standard output" in run.out() and "standard error" in run.out(), run.out()
    assert run.err() == "" and steps_taken(work) == [], (run.err(), steps_taken(work))


def readme_block(readme, name):
    found = re.findall(rf"^```sh {re.escape(name)}\n(.*?)^```$", open(readme, encoding="utf-8").read(),
                       re.MULTILINE | re.DOTALL)
    assert len(found) == 1, f"README.md must hold one ```sh {name} block, not {len(found)}"
    return found[0]


def readme_redirect_keeps_both(tree, tools, work, url, readme):
    """The README's line that keeps the server's output: the start-up failure, printed on
    standard output, and the log, on standard error, both reach the file it names."""
    command = readme_block(readme, "keep-log").strip()
    target = re.search(r">>\s*(\S+)", command)
    assert target, f"the README's keep-log line names no file: {command}"
    log = os.path.join(tree, target.group(1))

    environment = server_environment(url, free_port())
    environment["VORANTIDE_DATABASE_POOL_WAIT_MS"] = "0"
    run = Run(tree, tools, work, "keep-log-failure", environment, command=command)
    assert run.finish() == 1, run.err()
    with open(log) as f:
        kept = f.read()
    assert "Configuration error: Invalid VORANTIDE_DATABASE_POOL_WAIT_MS value: 0" in kept, kept
    assert "Configuration error" not in run.out() + run.err(), "the start-up failure reached the terminal"
    os.remove(log)

    port = free_port()
    environment = server_environment(url, port)
    environment["LOG_LEVEL"] = "info"
    run = Run(tree, tools, work, "keep-log-serving", environment, command=command)
    try:
        run.wait_for(lambda: os.path.exists(log) and SERVING in open(log).read(), "the log never said serving")
        os.killpg(run.process.pid, signal.SIGTERM)
        run.finish()
        # The log's own lines (standard error) are there beside run.sh's announcement.
        run.wait_for(lambda: "Server stopped" in open(log).read(), "the log's last line is not in the file")
        assert "request.path=/health" in open(log).read()
    finally:
        if run.process.poll() is None:
            os.killpg(run.process.pid, signal.SIGKILL)
            run.process.wait()
        if os.path.exists(log):
            os.remove(log)


def durability(url):
    rows = psql(url, "SELECT name, setting FROM pg_settings WHERE name IN ('fsync', 'synchronous_commit', "
                     "'full_page_writes') ORDER BY name")
    return {name: setting for name, setting in rows}


DURABLE = {"fsync": "on", "full_page_writes": "on", "synchronous_commit": "on"}


def local_cluster_runs_durable(tree, tools, work, readme):
    """.data/pg started alone with the README's line runs durable; started by hand with fsync
    off, run.sh has it restarted durable before the server serves from it."""
    pg_dir = os.path.join(tree, ".data", "pg")
    env = dict(os.environ, PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    env.pop("VORANTIDE_PG_DIR", None)
    env.pop("VORANTIDE_PG_PERSIST", None)
    try:
        start_line = readme_block(readme, "local-cluster-start").strip()
        subprocess.run(["sh", "-c", start_line], cwd=tree, env=env, check=True, stdout=subprocess.DEVNULL)
        base = subprocess.run(["scripts/pg.sh", "url"], cwd=tree, env=dict(env, VORANTIDE_PG_DIR=".data/pg"),
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        assert durability(base) == DURABLE, f"{start_line}: {durability(base)}"
        subprocess.run(["sh", "-c", readme_block(readme, "local-cluster-stop").strip()], cwd=tree, env=env, check=True)

        # The same cluster started by hand with the settings of a throwaway one.
        port = free_port()
        with open(os.path.join(pg_dir, "port"), "w") as f:
            f.write(f"{port}\n")
        subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(PG_BIN, "pg_ctl"), "-D",
                        os.path.join(pg_dir, "data"), "-l", os.path.join(pg_dir, "server.log"), "-w", "start", "-o",
                        f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={pg_dir}/sock "
                        "-c fsync=off -c synchronous_commit=off -c full_page_writes=off"],
                       check=True, stdout=subprocess.DEVNULL)
        lax = f"postgresql://postgres@127.0.0.1:{port}/postgres"
        assert durability(lax)["fsync"] == "off"

        server_port = free_port()
        run = Run(tree, tools, work, "local", {"VORANTIDE_SERVER_PORT": str(server_port), "LOG_LEVEL": "warning"})
        try:
            run.wait_for(lambda: SERVING in run.out(), "run.sh never said serving on the local cluster")
            assert "restarting the cluster" in run.err() and "fsync=off" in run.err(), run.err()
            database = re.search(r"local PostgreSQL at (\S+?),", run.out()).group(1)
            assert durability(database) == DURABLE, durability(database)
            run.process.send_signal(signal.SIGTERM)
            assert run.finish() == 0, run.out() + run.err()
        finally:
            if run.process.poll() is None:
                run.process.kill()
                run.process.wait()

        # Should the cluster still run without durability after pg.sh (an older pg.sh in the tree,
        # say), run.sh refuses to serve from it, in one line that says why.
        subprocess.run(["sh", "-c", readme_block(readme, "local-cluster-stop").strip()], cwd=tree, env=env, check=True)
        subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(PG_BIN, "pg_ctl"), "-D",
                        os.path.join(pg_dir, "data"), "-l", os.path.join(pg_dir, "server.log"), "-w", "start", "-o",
                        f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={pg_dir}/sock "
                        "-c fsync=off"],
                       check=True, stdout=subprocess.DEVNULL)
        pg_script = os.path.join(tree, "scripts", "pg.sh")
        os.rename(pg_script, pg_script + ".kept")
        executable(pg_script, f"#!/bin/sh\necho {lax}\n")
        try:
            run = Run(tree, tools, work, "lax", {"VORANTIDE_SERVER_PORT": str(free_port())})
            assert run.finish() == 1, run.out() + run.err()
            refusal = [line for line in run.err().splitlines() if line.startswith("run: ")]
            assert len(refusal) == 1 and "not started" in refusal[0] and "fsync=off" in refusal[0], run.err()
            assert SERVING not in run.out() + run.err(), run.out()
        finally:
            os.replace(pg_script + ".kept", pg_script)
    finally:
        subprocess.run(["scripts/pg.sh", "remove"], cwd=tree, env=dict(env, VORANTIDE_PG_DIR=".data/pg"),
                       stdout=subprocess.DEVNULL)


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
    readme = os.path.join(os.path.dirname(os.path.dirname(run_script)), "README.md")
    work = tempfile.mkdtemp(prefix="vorantide-run-script-")
    # The local cluster's files belong to the postgres user, which must reach them.
    os.chmod(work, 0o755)
    try:
        tree, tools = make_tree(work, binary, run_script)
        url = database_url(cluster, name)
        refuses_unknown_arguments(tree, tools, work, url)
        port_taken_by_another_program(tree, tools, work, url)
        server_stops_at_start(tree, tools, work, url)
        serves_on_a_free_port(tree, tools, work, url)
        readme_redirect_keeps_both(tree, tools, work, url, readme)
        local_cluster_runs_durable(tree, tools, work, readme)
        print("run.sh's arguments, port check, announcement, log redirect and local cluster passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__":
    sys.exit(main())
