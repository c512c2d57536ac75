#!/usr/bin/env bash
# A PostgreSQL 15 cluster on loopback, in a directory of its own.
#
#   scripts/pg.sh start    start the cluster (made on first use; idempotent) and print its URL
#   scripts/pg.sh url      print the URL of the running cluster
#   scripts/pg.sh stop     stop the cluster; its files, and every database in it, stay
#   scripts/pg.sh remove   stop the cluster and delete its files: every database in it is lost
#
# VORANTIDE_PG_DIR picks the cluster's directory (default: /tmp/vorantide-pg-test, so that
# several test runs share one cluster). Without it every command acts on that default cluster,
# never on scripts/run.sh's .data/pg: start or stop that one with VORANTIDE_PG_DIR=.data/pg.
#
# A cluster that holds real data runs durable (fsync, synchronous_commit and full_page_writes
# on): scripts/run.sh's .data/pg of this tree, any cluster once started with
# VORANTIDE_PG_PERSIST=1 (its directory then keeps a "durable" mark), and any started with it now.
# "start" restarts such a cluster when it finds it running otherwise. Only throwaway test
# clusters run with fsync off, where a crash of the machine can lose recent commits.
set -euo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
DIR=${VORANTIDE_PG_DIR:-/tmp/vorantide-pg-test}
# A relative directory counts from the current one; made absolute so that every step, the
# server's own included, names the same place.
case "$DIR" in /*) ;; *) DIR="$PWD/$DIR" ;; esac
while [ "${DIR%/}" != "$DIR" ] && [ "$DIR" != / ]; do DIR=${DIR%/}; done
DATA="$DIR/data"
SOCK="$DIR/sock"
MARK="$DIR/durable"
ROOT=$(cd "$(dirname "$0")/.." && pwd)

durable() {
  [ "${VORANTIDE_PG_PERSIST:-0}" = 1 ] || [ -e "$MARK" ] || [ "$DIR" = "$ROOT/.data/pg" ] || [ "$DIR" -ef "$ROOT/.data/pg" ]
}

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

running() {
  [ -f "$DATA/postmaster.pid" ] && as_pg "$PG_BIN/pg_ctl" -D "$DATA" status >/dev/null 2>&1
}

url() {
  echo "postgresql://postgres@127.0.0.1:$(cat "$DIR/port")/postgres"
}

# The durability settings the running cluster has off, as "fsync=off, ..."; empty when none.
lax_settings() {
  "$PG_BIN/psql" -X -tA "$(url)" -c "SELECT string_agg(name || '=' || setting, ', ' ORDER BY name) FROM pg_settings
    WHERE name IN ('fsync', 'synchronous_commit', 'full_page_writes') AND setting <> 'on'"
}

start() {
  if running; then
    if ! durable; then url; return; fi
    local lax
    lax=$(lax_settings)
    if [ -z "$lax" ]; then url; return; fi
    echo "pg: restarting the cluster in $DIR durable (it ran with $lax)" >&2
    stop
  fi
  mkdir -p "$DIR"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$DIR"; fi
  if [ ! -f "$DATA/PG_VERSION" ]; then
    as_pg "$PG_BIN/initdb" -D "$DATA" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >/dev/null
  fi
  as_pg mkdir -p "$SOCK"
  local port
  port=$(free_port)
  echo "$port" > "$DIR/port.tmp" && mv "$DIR/port.tmp" "$DIR/port"
  local fsync=off
  if durable; then
    fsync=on
    : >"$MARK"
  fi
  as_pg "$PG_BIN/pg_ctl" -D "$DATA" -l "$DIR/server.log" -w -t 60 start -o \
    "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$SOCK \
     -c fsync=$fsync -c synchronous_commit=$([ $fsync = on ] && echo on || echo off) \
     -c full_page_writes=$fsync -c max_connections=300 -c shared_buffers=128MB" >/dev/null
  url
}

stop() {
  if running; then
    as_pg "$PG_BIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null || true
  fi
}

# Deletes only what start made, and only when the directory holds a cluster or nothing yet: a
# VORANTIDE_PG_DIR set by mistake to a directory with other files in it loses none of them.
remove() {
  [ -e "$DIR" ] || return 0
  if [ -e "$DATA" ] && [ ! -f "$DATA/PG_VERSION" ]; then
    echo "pg: $DIR holds no cluster made by $0 ($DATA has no PG_VERSION); nothing removed" >&2
    exit 1
  fi
  stop
  rm -rf "$DATA" "$SOCK" "$DIR/port" "$DIR/port.tmp" "$DIR/server.log" "$MARK"
  rmdir "$DIR" 2>/dev/null || echo "pg: kept $DIR: it holds files that $0 did not make" >&2
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  remove) remove ;;
  url) running && url ;;
  *) echo "usage: $0 start|url|stop|remove" >&2; exit 2 ;;
esac
