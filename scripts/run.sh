#!/usr/bin/env bash
# Builds and runs the server in the foreground; Ctrl-C (or SIGTERM to this script) stops it
# gracefully.
#
# When DATABASE_URL is not set, a persistent local PostgreSQL cluster is kept under .data/pg and
# development values are filled in for the other required settings: a random administration
# token (shown once, kept in .data/admin-token) and placeholder WeChat identifiers (WeChat login
# needs real ones). The build's output goes to $BUILD/build.log; on a terminal one line shows the
# build's progress, and the end of the log is shown when the build fails.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/run.sh [--help | -h]

Builds vorantide-server into build-release/ (VORANTIDE_BUILD_DIR names another directory) and runs
it in the foreground; Ctrl-C or SIGTERM stops it gracefully. It takes no other argument: the
server is configured through the environment (build-release/src/vorantide-server --help lists
the variables). Without DATABASE_URL it serves from the local PostgreSQL cluster in .data/pg,
started when it is not running and always run durable (fsync, synchronous_commit and
full_page_writes on; one found running otherwise is restarted so), with a development
administration token kept in .data/admin-token and placeholder WeChat identifiers.

A start-up failure is one line on standard output; the server's log goes to standard error.
To keep both in a file: scripts/run.sh >>server.log 2>&1

Exit status: the server's (0 after a graceful stop; see vorantide-server --help); 1 when the
build fails, the port is taken or the local cluster cannot run durable; 2 for an argument other
than the ones above.
EOF
}

# Refused before anything is built or started, as the server refuses an argument it does not
# know: --help stands alone, so anything beside it is refused too.
for argument in "$@"; do
  case "$argument" in
    --help | -h) [ "$#" -eq 1 ] && { usage; exit 0; } ;;
    *) echo "run: unknown argument \"$argument\"; see --help" >&2; exit 2 ;;
  esac
done
if [ "$#" -gt 1 ]; then
  echo "run: unknown argument \"$2\"; see --help" >&2
  exit 2
fi

cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD=${VORANTIDE_BUILD_DIR:-build-release}
mkdir -p "$BUILD"
BUILD_LOG="$BUILD/build.log"

# Ninja numbers its steps "[n/total]"; on a terminal the latest number replaces the last.
show_progress() {
  local line
  if [ -t 2 ]; then
    while IFS= read -r line; do
      case "$line" in "["[0-9]*/*"]"*) printf '\rrun: build step %s ' "${line%%]*}]" >&2 ;; esac
    done
    printf '\n' >&2
  else
    cat >/dev/null
  fi
}

# Only a first build, with no server built before, compiles the whole server; later ones compile
# what changed, most often nothing.
if [ ! -e "$BUILD/src/vorantide-server" ]; then
  echo "run: building vorantide-server into $BUILD for the first time (it takes 14 minutes of" \
       "processor time: 10 minutes measured on a busy 8-core machine; output in $BUILD_LOG)"
else
  echo "run: bringing $BUILD/src/vorantide-server up to date (output in $BUILD_LOG)"
fi
: >"$BUILD_LOG"
build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORANTIDE_BUILD_TESTS=OFF &&
    cmake --build "$BUILD" --target vorantide-server -j "$(nproc)"
}
build_status=0
build 2>&1 | tee -a "$BUILD_LOG" | show_progress || build_status=$?
if [ "$build_status" != 0 ]; then
  tail -n 40 "$BUILD_LOG" >&2
  echo "run: the build failed; its whole output is in $BUILD_LOG" >&2
  exit 1
fi
echo "run: built $BUILD/src/vorantide-server"

# A port another program holds would make the server stop at its bind; worse, that program may
# answer /health itself. Checked before anything starts, with the bind the server would make.
bind_host=${VORANTIDE_SERVER_HOST:-127.0.0.1}
port=${VORANTIDE_SERVER_PORT:-8080}
if [[ "$port" =~ ^[0-9]+$ ]] && ! in_use=$(python3 - "$bind_host" "$port" <<'PY'
import errno, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
try:
    family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
except OSError as error:
    # Only a port in use is this check's business; the server reports anything else itself.
    if error.errno == errno.EADDRINUSE:
        print(error.strerror)
        sys.exit(1)
PY
); then
  echo "run: vorantide-server was not started: $bind_host port $port is taken by another program ($in_use)." >&2
  echo "run: choose another port, for example: VORANTIDE_SERVER_PORT=8081 scripts/run.sh" >&2
  exit 1
fi

token_note="the value of VORANTIDE_ADMIN_TOKEN"
token_ref='$VORANTIDE_ADMIN_TOKEN'
if [ -z "${DATABASE_URL:-}" ]; then
  mkdir -p .data
  export VORANTIDE_PG_DIR="$PWD/.data/pg" VORANTIDE_PG_PERSIST=1
  base=$(scripts/pg.sh start)
  # pg.sh restarts a cluster it finds running without durability; what the cluster runs with now
  # is what the server's commits rely on, so it is read back rather than assumed.
  not_durable=$(psql "$base" -tAc "SELECT string_agg(name || '=' || setting, ', ' ORDER BY name) FROM pg_settings
                                   WHERE name IN ('fsync', 'synchronous_commit', 'full_page_writes') AND setting <> 'on'")
  if [ -n "$not_durable" ]; then
    echo "run: vorantide-server was not started: the cluster in .data/pg runs with $not_durable, so a crash could lose committed tasks; stop it (VORANTIDE_PG_DIR=.data/pg scripts/pg.sh stop) and run again" >&2
    exit 1
  fi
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
url="http://$host:$port"

# The server takes this script's place, so that Ctrl-C and SIGTERM reach it as they would reach it
# run by hand, and its exit status is the script's. A watcher prints the summary once the server
# answers, and only when the port's listener is that process, so that another program answering
# on the port in its stead is never taken for it. When the server ends first, its own last line
# says why.
server_pid=$$
# Alive: neither gone nor ended and waiting to be reaped (kill -0 still reaches such a process).
server_alive() {
  local state
  state=$(awk '{ print $3 }' "/proc/$server_pid/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}
own_listener() {
  ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$server_pid,"
}
(
  until own_listener && curl -fsS -o /dev/null --max-time 2 "$url/health" 2>/dev/null; do
    if ! server_alive; then
      echo "run: vorantide-server stopped before it served (its last line above says why)" >&2
      exit 0
    fi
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
