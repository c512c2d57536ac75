#!/usr/bin/env bash
# deploy/systemd/vorantide-server.service passes `systemd-analyze verify` with its ExecStart
# pointed at the built server, and gives systemd's SIGKILL a margin over the server's graceful
# stop: TimeoutStopSec at least 10 s above the shutdown grace the server's --help states (30 s
# when it states none).
#
#   systemd_unit_test.sh <unit file> <server binary>
#
# Without systemd-analyze the check is skipped (exit status 77), unless CI=true, where that is a
# failure.
set -euo pipefail
UNIT=$1
SERVER=$2
fail() { echo "systemd_unit_test: $*" >&2; exit 1; }

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
fi

WORK=$(mktemp -d /tmp/vorantide-unit-test-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
grep -q '^ExecStart=/usr/local/bin/vorantide-server$' "$UNIT" || fail "ExecStart is not the documented path"
sed "s|^ExecStart=.*|ExecStart=$SERVER|" "$UNIT" >"$WORK/vorantide-server.service"
# verify reports unknown keys and other slips as warnings with status 0: any output fails.
output=$(cd "$WORK" && systemd-analyze verify "$WORK/vorantide-server.service" 2>&1) ||
  fail "systemd-analyze verify failed: $output"
[ -z "$output" ] || fail "systemd-analyze verify: $output"

grace=$("$SERVER" --help | awk '/^  VORANTIDE_SHUTDOWN_GRACE_SECONDS / { gsub(/[^0-9]/, "", $NF); print $NF }')
grace=${grace:-30}
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$UNIT")
[ -n "$stop" ] || fail "no TimeoutStopSec in whole seconds"
[ "$stop" -ge $((grace + 10)) ] || fail "TimeoutStopSec=$stop leaves no margin over the grace of ${grace} s"
grep -q '^Restart=on-failure$' "$UNIT" || fail "no restart policy"
echo "systemd unit passed"
