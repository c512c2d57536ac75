#!/usr/bin/env python3
"""No secret of the end-to-end run reaches the server's log.

Runs tests/e2e/api_e2e.py with VORANTIDE_E2E_RECORD set: the server logs at trace level, so
every line it can write for the run is written, and its database URL carries a password. Then
every line of that log (standard output and standard error together) is searched for each
secret the run used: the administration token, both device tokens, the WeChat secret, the
database password and the invitation codes. A secret is looked for as it is and in the forms a
log line could carry it in: JSON-escaped and percent-encoded.

    tests/reliability/log_secrets_test.py path/to/vorantide-server

VORANTIDE_TEST_DATABASE_URL names the PostgreSQL cluster, as for the end-to-end run; its exit
status 77 (skipped) is passed on.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e", "api_e2e.py")
# Requests the run must have logged for the scan to mean anything: the ones that carry secrets.
EXPECTED_PATHS = ["v1/admin/devices", "v1/admin/invitation-codes", "v1/devices/register", "v1/auth/silent-login",
                  "v1/tasks"]


def forms(secret):
    yield secret
    yield json.dumps(secret)[1:-1]
    yield urllib.parse.quote(secret, safe="")
    yield urllib.parse.quote_plus(secret)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    record = tempfile.mkdtemp(prefix="vorantide-log-secrets-")
    try:
        run = subprocess.run([sys.executable, E2E, os.path.abspath(sys.argv[1])],
                             env=dict(os.environ, VORANTIDE_E2E_RECORD=record), timeout=600)
        if run.returncode != 0:
            print(f"the end-to-end run ended with status {run.returncode}", file=sys.stderr)
            return run.returncode
        with open(os.path.join(record, "secrets.json")) as f:
            secrets = json.load(f)
        with open(os.path.join(record, "server.log"), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()

        problems = []
        named = []
        for name, value in secrets.items():
            for v in value if isinstance(value, list) else [value]:
                if not v or len(v) < 8:
                    problems.append(f"the {name} of the run is missing or too short to search for")
                else:
                    named.append((name, v))
        for path in EXPECTED_PATHS:
            if not any(path in line for line in lines):
                problems.append(f"no log line names {path}: the log does not cover the run")
        for number, line in enumerate(lines, 1):
            for name, value in named:
                if any(form in line for form in forms(value)):
                    # The secret itself is not repeated here; the line number finds it in the log.
                    problems.append(f"line {number} of the server's log holds the {name}")

        print(f"{len(lines)} log lines searched for {len(named)} secrets")
        if problems:
            print("\n".join(problems[:50]), file=sys.stderr)
            return 1
        print("log secrets test passed")
        return 0
    finally:
        shutil.rmtree(record, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
