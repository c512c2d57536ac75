#!/usr/bin/env python3
"""A restore of an older dump, followed by docs/operations.md's steps, as an operator runs them.

Against the real server and PostgreSQL: events are recorded, the database is dumped by the guide's
```sh backup block, more events are recorded and a device follows the feed to its end; the server
stops and the guide's ```sh restore block runs as written, in the repository, so that it runs
deploy/postgresql/after-restore.sql from there. Only the dumps' directory (/var/backups) is
replaced, by one of the run's own. The dump must be readable by its owner only, and the restore
must read the file the backup wrote. The server starts again and records new events. The device, doing what
the guide says a device does, asks for the events after its cursor, is told 410
sync_cursor_expired, reads the sync snapshot and follows the feed from it: it must see every new
event, and no new event may take an id that was issued before the restore. A device that starts
afresh (cursor 0) must read the whole feed, restored events first.

Then README.md's own lines for scripts/run.sh's local cluster, in a copy of the tree's scripts/pg.sh
and deploy/postgresql/ (so that .data/pg is the run's own): the cluster is started alone, tasks are
recorded, the README's backup line runs, more tasks are recorded, the server stops and the cluster
is stopped as the README says; then, following it, the cluster is started alone again and the
restore and after-restore lines run as written. The next server holds what the dump held, and the
cluster ran durable throughout.

    tests/e2e/restore_e2e.py path/to/vorantide-server path/to/docs/operations.md

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster; without it the run is skipped (exit
status 77), unless CI=true, where that is a failure.
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fault_support import PG_BIN, call, create_device, own_database, psql, serving, skip_or_fail  # noqa: E402

def block(guide, name):
    found = re.findall(rf"^```sh {name}\n(.*?)^```$", guide, re.MULTILINE | re.DOTALL)
    assert len(found) == 1, f"the guide must hold one ```sh {name} block, not {len(found)}"
    return found[0]


def run_block(text, work, url, repository):
    """A block of the guide through sh, as an operator pastes it, with the run's dump directory."""
    assert "/var/backups/" in text, text
    environment = {
        "PATH": os.pathsep.join([PG_BIN, os.environ.get("PATH", "/usr/bin:/bin")]),
        "DATABASE_URL": url,
    }
    result = subprocess.run(["sh", "-e", "-c", text.replace("/var/backups/", work + "/")], cwd=repository,
                            env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    assert result.returncode == 0, f"the guide's block failed:\n{text}\n{result.stdout}"


def create_task(port, token, title):
    status, _, body = call(port, "POST", "/v1/tasks", {"title": title, "body": "", "source": "restore"}, token=token)
    assert status in (200, 201), (status, body)
    return json.loads(body)["id"]


def page(port, token, after):
    status, _, body = call(port, "GET", f"/v1/events?after={after}&limit=1000", token=token)
    return status, json.loads(body) if body else None


def follow(port, token, cursor):
    """The device's loop: pages after its cursor until no more; returns (event ids, cursor)."""
    seen = []
    while True:
        status, answer = page(port, token, cursor)
        assert status == 200, (status, answer)
        seen += [event["id"] for event in answer["events"]]
        cursor = answer["nextCursor"]
        if not answer["hasMore"]:
            return seen, cursor


def readme_lines_restore(binary, repository):
    readme = open(os.path.join(repository, "README.md"), encoding="utf-8").read()
    start, stop = block(readme, "local-cluster-start"), block(readme, "local-cluster-stop")
    backup, restore, after = block(readme, "local-backup"), block(readme, "local-restore"), block(readme,
                                                                                                  "local-after-restore")
    work = tempfile.mkdtemp(prefix="vorantide-readme-restore-")
    # The cluster's files belong to the postgres user, which must reach them.
    os.chmod(work, 0o755)
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(os.path.join(repository, "scripts", "pg.sh"), os.path.join(tree, "scripts", "pg.sh"))
    shutil.copytree(os.path.join(repository, "deploy", "postgresql"), os.path.join(tree, "deploy", "postgresql"))
    environment = {key: value for key, value in os.environ.items() if not key.startswith("VORANTIDE_PG_")}

    def lines(text):
        result = subprocess.run(["sh", "-e", "-c", text], cwd=tree, env=environment, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=120)
        assert result.returncode == 0, f"README.md's lines failed:\n{text}\n{result.stdout}"

    def cluster_url():
        with open(os.path.join(tree, ".data", "pg", "port")) as f:
            return f"postgresql://postgres@127.0.0.1:{f.read().strip()}"

    def durable():
        rows = psql(cluster_url() + "/postgres", "SELECT setting FROM pg_settings WHERE name IN ('fsync', "
                                                 "'synchronous_commit', 'full_page_writes')")
        return [row[0] for row in rows] == ["on", "on", "on"]

    try:
        lines(start)
        assert durable(), "the local cluster started alone runs with fsync off"
        # What scripts/run.sh does on its first start: the database it serves from.
        psql(cluster_url() + "/postgres", "CREATE DATABASE vorantide")
        with serving(binary, cluster_url() + "/vorantide", work) as server:
            token = create_device(server.port, "readme")
            kept = create_task(server.port, token, "Kept by the dump")
            lines(backup)
            lost = create_task(server.port, token, "Lost with the restore")
        lines(stop)

        lines(start)
        assert durable(), "the local cluster started again runs with fsync off"
        lines(restore)
        lines(after)
        with serving(binary, cluster_url() + "/vorantide", work) as server:
            status, _, body = call(server.port, "GET", "/v1/tasks", token=token)
            assert status == 200, (status, body)
            ids = sorted(task["id"] for task in json.loads(body))
            assert ids == [kept], f"after the README's restore the server holds {ids}, not [{kept}] ({lost} was lost)"
            create_task(server.port, token, "After the restore")
    finally:
        subprocess.run(["scripts/pg.sh", "remove"], cwd=tree, env=dict(environment, VORANTIDE_PG_DIR=".data/pg"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    guide_path = os.path.abspath(sys.argv[2])
    guide = open(guide_path, encoding="utf-8").read()
    backup, restore = block(guide, "backup"), block(guide, "restore")
    repository = os.path.dirname(os.path.dirname(guide_path))
    if not os.environ.get("VORANTIDE_TEST_DATABASE_URL", ""):
        return skip_or_fail("VORANTIDE_TEST_DATABASE_URL is not set")

    with own_database("restore") as (work, url):
        with serving(binary, url, work) as server:
            token = create_device(server.port, "follower")
            for title in ("Before the dump 1", "Before the dump 2"):
                create_task(server.port, token, title)
            run_block(backup, work, url, repository)
            dumps = [name for name in os.listdir(work) if name.endswith(".dump")]
            assert len(dumps) == 1, dumps
            mode = stat.S_IMODE(os.stat(os.path.join(work, dumps[0])).st_mode)
            assert mode == 0o600, f"the dump is written with mode {mode:o}"

            for title in ("Lost with the restore 1", "Lost with the restore 2", "Lost with the restore 3"):
                create_task(server.port, token, title)
            seen_before, cursor = follow(server.port, token, 0)
            assert cursor == max(seen_before) and len(seen_before) >= 5, seen_before

        run_block(restore, work, url, repository)

        # The device token is restored with the database; a second server on the same work directory.
        with serving(binary, url, work) as server:
            first_new = create_task(server.port, token, "After the restore 1")

            # The device asks after its cursor and is told to start over.
            status, answer = page(server.port, token, cursor)
            assert status == 410, f"a cursor past the restored feed was answered {status}: {answer}"
            assert answer == {"error": {"message": "sync_cursor_expired"}}, answer
            status, _, body = call(server.port, "GET", "/v1/sync/bootstrap", token=token)
            assert status == 200, (status, body)
            snapshot = json.loads(body)
            titles = sorted(task["title"] for task in snapshot["tasks"])
            assert titles == ["After the restore 1", "Before the dump 1", "Before the dump 2"], titles
            assert first_new in [task["id"] for task in snapshot["tasks"]]

            # From the snapshot on it sees every new event, under ids never issued before.
            create_task(server.port, token, "After the restore 2")
            seen_after, _ = follow(server.port, token, snapshot["highWatermarkEventID"])
            assert len(seen_after) >= 1, seen_after
            every_id = [int(row[0]) for row in psql(url, "SELECT id FROM events ORDER BY id")]
            assert not set(every_id) & set(seen_before), f"ids issued again: {set(every_id) & set(seen_before)}"
            assert seen_after == [i for i in every_id if i > snapshot["highWatermarkEventID"]], (seen_after, every_id)

            # A device that starts afresh reads the whole feed, the restored events first.
            fresh, _ = follow(server.port, token, 0)
            assert fresh == every_id, (fresh, every_id)

    readme_lines_restore(binary, repository)
    print("the restore steps passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
