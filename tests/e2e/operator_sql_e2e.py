#!/usr/bin/env python3
"""The README's operator statements, "What the server does not do", run as an operator runs them.

The blocks of README.md fenced as ```sql operator-... are run by psql, each as written, with the
-v setting the README asks for, against the database of the real server binary while it serves.
A device that the server answered before is answered 401 "Device has been disabled" once the
disabling statement ran, and a registration presenting a revoked invitation code is refused with
INVITATION_CODE_REVOKED (the code is checked before any request to WeChat, so none is made).

    tests/e2e/operator_sql_e2e.py path/to/vorantide-server path/to/README.md

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster; without it the run is skipped (exit
status 77), unless CI=true, where that is a failure.
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from fault_support import ADMIN_TOKEN, PSQL, call, own_database, serving, skip_or_fail  # noqa: E402

BLOCK = re.compile(r"^```sql (operator-[a-z-]+)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
EXPECTED = ["operator-list-devices", "operator-disable-device", "operator-list-codes", "operator-revoke-code"]


def run_block(url, sql, **variables):
    """The statement through psql's standard input, as pasted; returns psql's output."""
    command = [PSQL, "-X", "-v", "ON_ERROR_STOP=1"]
    for name, value in variables.items():
        command += ["-v", f"{name}={value}"]
    result = subprocess.run(command + [url], input=sql, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=60)
    assert result.returncode == 0, f"psql failed on\n{sql}\n{result.stdout}"
    return result.stdout


def admin(port, path, body):
    status, _, payload = call(port, "POST", path, body, token=ADMIN_TOKEN)
    assert status == 200, (path, status, payload)
    return json.loads(payload)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    blocks = dict(BLOCK.findall(open(sys.argv[2], encoding="utf-8").read()))
    assert sorted(blocks) == sorted(EXPECTED), f"README.md's operator blocks are {sorted(blocks)}"
    if not os.environ.get("VORANTIDE_TEST_DATABASE_URL", ""):
        return skip_or_fail("VORANTIDE_TEST_DATABASE_URL is not set")

    with own_database("operator") as (work, url), serving(binary, url, work) as server:
        kept = admin(server.port, "/v1/admin/devices", {"name": "kept"})
        lost = admin(server.port, "/v1/admin/devices", {"name": "lost"})
        for device in (kept, lost):
            status, _, body = call(server.port, "GET", "/v1/tasks", token=device["token"])
            assert status == 200, (status, body)

        listed = run_block(url, blocks["operator-list-devices"])
        assert kept["id"].lower() in listed.lower() and lost["id"].lower() in listed.lower(), listed
        run_block(url, blocks["operator-disable-device"], device=lost["id"])
        status, _, body = call(server.port, "GET", "/v1/tasks", token=lost["token"])
        assert (status, json.loads(body)) == (401, {"error": "Device has been disabled"}), (status, body)
        status, _, body = call(server.port, "GET", "/v1/tasks", token=kept["token"])
        assert status == 200, f"the other device was answered {status}: {body!r}"

        codes = admin(server.port, "/v1/admin/invitation-codes", {"count": 2, "createdBy": "operator"})["codes"]
        listed = run_block(url, blocks["operator-list-codes"])
        assert all(code in listed for code in codes), listed
        revoked, other = codes
        run_block(url, blocks["operator-revoke-code"], code=revoked)
        listed = run_block(url, blocks["operator-list-codes"])
        assert revoked not in listed and other in listed, listed
        status, _, body = call(server.port, "POST", "/v1/devices/register",
                               {"invitationCode": revoked, "deviceName": "phone", "wechatCode": "never-sent"})
        assert status == 200, (status, body)
        assert json.loads(body) == {"status": "error", "error": {"code": "INVITATION_CODE_REVOKED",
                                                                  "message": "邀请码已被撤销"}}, body
        print("the README's operator statements passed")
        return 0


if __name__ == "__main__":
    sys.exit(main())
