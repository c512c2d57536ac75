#!/usr/bin/env bash
# Builds and runs the server in the foreground; Ctrl-C (or SIGTERM to this script) stops it
# gracefully.
#
# When DATABASE_URL is not set, a persistent local PostgreSQL cluster is kept under .data/pg and
# development values are filled in for the other required settings: a random administration
# token (shown once, kept in .data/admin-token) and placeholder WeChat identifiers (WeChat login
# needs real ones). The build's output goes to $BUILD/build.log and is shown only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD=${VORANTIDE_BUILD_DIR:-build-release}
mkdir -p "$BUILD"
BUILD_LOG="$BUILD/build.log"
echo "run: building vorantide-server (a first build takes a few minutes; output in $BUILD_LOG)"
if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORANTIDE_BUILD_TESTS=OFF &&
       cmake --build "$BUILD" --target vorantide-server -j "$(nproc)"; } >"$BUILD_LOG" 2>&1; then
  tail -n 40 "$BUILD_LOG" >&2
  echo "run: the build failed; its whole output is in $BUILD_LOG" >&2
  exit 1
fi

token_note="the value of VORANTIDE_ADMIN_TOKEN"
token_ref='$VORANTIDE_ADMIN_TOKEN'
if [ -z "${DATABASE_URL:-}" ]; then
  mkdir -p .data
  export VORANTIDE_PG_DIR="$PWD/.data/pg" VORANTIDE_PG_PERSIST=1
  base=$(scripts/pg.sh start)
  psql "$base" -tAc "SELECT 1 FROM pg_database WHERE datname = 'vorantide'" | grep -q 1 ||
    psql "$base" -qc "CREATE DATABASE vorantide"
  export DATABASE_URL="${base%/postgres}/vorantide"
  echo "run: local PostgreSQL at $DATABASE_URL, data in .data/pg (it keeps running after the server;"
  echo "     stop it with: VORANTIDE_PG_DIR=.data/pg scripts/pg.sh stop)"

  if [ -z "${VORANTIDE_ADMIN_TOKEN:-}" ]; then
    token_note="in .data/admin-token"
    token_ref='$(cat .data/admin-token)'
    if [ ! -s .data/admin-token ]; then
      (umask 077 && openssl rand -hex 32 > .data/admin-token)
      token_note="$(cat .data/admin-token) (shown this once; kept in .data/admin-token)"
    fi
    VORANTIDE_ADMIN_TOKEN=$(cat .data/admin-token)
    export VORANTIDE_ADMIN_TOKEN
  fi
  if [ -z "${WECHAT_APPID:-}" ] || [ -z "${WECHAT_SECRET:-}" ]; then
    echo "run: WECHAT_APPID/WECHAT_SECRET not set; placeholders used, so WeChat login will fail" >&2
    export WECHAT_APPID=${WECHAT_APPID:-dev-placeholder-appid}
    export WECHAT_SECRET=${WECHAT_SECRET:-dev-placeholder-secret}
  fi
fi

# The address to reach the server at: a wildcard bind is reached through loopback.
host=${VORANTIDE_SERVER_HOST:-127.0.0.1}
case "$host" in 0.0.0.0) host=127.0.0.1 ;; ::) host=::1 ;; esac
case "$host" in *:*) host="[$host]" ;; esac
url="http://$host:${VORANTIDE_SERVER_PORT:-8080}"

# The server takes this script's place, so that Ctrl-C and SIGTERM reach it as they would reach it
# run by hand, and its exit status is the script's. A watcher prints the summary once it answers,
# and gives up when it has ended.
server_pid=$$
(
  until curl -fsS -o /dev/null --max-time 2 "$url/health" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || exit 0
    sleep 0.2
  done
  cat <<EOF
run: vorantide-server is serving $url (Ctrl-C stops it)
run: administration token: $token_note
run: try: curl -s -H "Authorization: Bearer $token_ref" --json '{"name":"my laptop"}' $url/v1/admin/devices
run: README.md, "First requests", goes on from there
EOF
) &
exec "$BUILD/src/vorantide-server"
