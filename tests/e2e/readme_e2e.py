#!/usr/bin/env python3
"""The README's "First requests", run as a reader runs them.

The blocks of README.md fenced as ```sh first-requests are joined in their order and run by one
shell against the real server binary, started on a free loopback port against a database of its
own on the test cluster. The first block reads VORANTIDE_URL and VORANTIDE_ADMIN_TOKEN; the run
sets both, so the reader's defaults (port 8080, .data/admin-token) are never used. Every curl of
the walk-through must get a 2xx answer, and afterwards the server must hold what the
walk-through says it made.

    tests/e2e/readme_e2e.py path/to/vorantide-server path/to/README.md

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster (scripts/pg.sh start prints it).
Without it the run is skipped (exit status 77), unless CI=true, where that is a failure.
Besides the Python standard library it needs what the README asks of a reader: a POSIX shell,
curl and jq.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import fault_support  # noqa: E402
from fault_support import free_port, psql  # noqa: E402
from fault_support import with_database as database_url  # noqa: E402

SKIPPED = 77
ADMIN_TOKEN = "readme-admin-token"
BLOCK = re.compile(r"^```sh first-requests\n(.*?)^```$", re.MULTILINE | re.DOTALL)

# Run before the README's blocks: a failed request stops the run with its status and body, where
# a reader only sees the error printed.
PREAMBLE = """set -eu
curl() { command curl --fail-with-body "$@"; }
"""


def blocks(readme):
    found = BLOCK.findall(open(readme, encoding="utf-8").read())
    assert found, f"{readme} has no ```sh first-requests block"
    return found


def call(port, method, path, token, body=None):
    """One exchange that must succeed; returns the decoded JSON body."""
    status, _, payload = fault_support.call(port, method, path, body, token=token, timeout=30)
    assert status in (200, 201), f"{method} {path}: {status} {payload!r}"
    return json.loads(payload)


def run_walkthrough(port, work, readme):
    script = PREAMBLE + "\n".join(blocks(readme))
    # Readers paste into whatever shell they have: the blocks must be plain POSIX shell.
    dash = shutil.which("dash")
    if dash:
        syntax = subprocess.run([dash, "-n", "-c", script], stderr=subprocess.PIPE, text=True)
        assert syntax.returncode == 0, f"the walk-through is not POSIX shell: {syntax.stderr}"
    environment = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": work,
        "VORANTIDE_URL": f"http://127.0.0.1:{port}",
        "VORANTIDE_ADMIN_TOKEN": ADMIN_TOKEN,
    }
    # A pipeline's status is its last command's, so a failed curl in front of jq would pass
    # unnoticed; bash's pipefail makes it count.
    result = subprocess.run(["bash", "-o", "pipefail", "-c", script], cwd=work, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    assert result.returncode == 0, (
        f"the walk-through failed (status {result.returncode}):\n{result.stdout}")
    return result.stdout


def check_outcome(port, output):
    """What the walk-through says it did is what the server holds."""
    device = call(port, "POST", "/v1/admin/devices", ADMIN_TOKEN, {"name": "checker"})
    token = device["token"]
    snapshot = call(port, "GET", "/v1/sync/bootstrap", token)
    tasks = {task["title"]: task for task in snapshot["tasks"]}
    assert sorted(tasks) == ["Update the changelog", "Write the release notes"], sorted(tasks)
    notes = tasks["Write the release notes"]
    changelog = tasks["Update the changelog"]
    assert (notes["state"], notes["priority"], "doneAt" in notes) == ("done", "1", True), notes
    assert (changelog["state"], changelog["priority"]) == ("captured", "2"), changelog
    links = [(link["taskID"], link["relation"], link["linkedTaskID"]) for link in snapshot["taskLinks"]]
    assert links == [(changelog["id"], "blockedBy", notes["id"])], links

    # The paging loop printed every event once, in order, and stopped at the last.
    printed = [json.loads(line)["id"] for line in output.splitlines() if line.startswith('{"id":')]
    assert printed == list(range(1, snapshot["highWatermarkEventID"] + 1)), printed
    assert len(printed) > 3, "the feed fits one page: the loop's second page is never read"

    projects = call(port, "GET", "/v1/projects", token)["projects"]
    assert [(p["id"], p.get("memberCount")) for p in projects] == [("website", 1)], projects
    members = call(port, "GET", "/v1/projects/website/members", token)["members"]
    assert [(m["name"], m["role"]) for m in members] == [("Ada", "member")], members


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    readme = os.path.abspath(sys.argv[2])
    cluster = os.environ.get("VORANTIDE_TEST_DATABASE_URL", "")
    if not cluster:
        print("VORANTIDE_TEST_DATABASE_URL is not set", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIPPED

    name = f"vt_readme_{os.getpid()}"
    psql(cluster, f"CREATE DATABASE {name} TEMPLATE template0 ENCODING 'UTF8'")
    work = tempfile.mkdtemp(prefix="vorantide-readme-")
    log = open(os.path.join(work, "server.log"), "w+")
    process = None
    try:
        port = free_port()
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DATABASE_URL": database_url(cluster, name),
            "VORANTIDE_ADMIN_TOKEN": ADMIN_TOKEN,
            "VORANTIDE_SERVER_PORT": str(port),
            "WECHAT_APPID": "wx-readme",
            "WECHAT_SECRET": "wx-readme-secret",
            "LOG_LEVEL": "warning",
        }
        process = subprocess.Popen([binary], env=environment, cwd=work, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the server did not start")
                time.sleep(0.05)

        output = run_walkthrough(port, work, readme)
        check_outcome(port, output)
        print("the README's first requests passed")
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
        log.close()
        shutil.rmtree(work, ignore_errors=True)
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


if __name__ == "__main__":
    sys.exit(main())
