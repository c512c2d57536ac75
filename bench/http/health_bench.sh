#!/usr/bin/env bash
# GET /health over keep-alive: vorantide-server beside nginx serving the same 15-byte JSON from a
# static file, both with the same number of worker threads on the same cores, measured with wrk
# in the same run. Prints a Markdown table.
#
#   bench/http/health_bench.sh [path/to/vorantide-server]
#
# BENCH_THREADS      server threads = nginx workers (default: half the cores; wrk gets the rest)
# BENCH_CONNECTIONS  wrk connections (64)
# BENCH_DURATION     seconds per wrk run (10)
# Two rounds: request logging on (our info-level request log to a file, nginx's access log to a
# file) and off (LOG_LEVEL=warning, access_log off).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

bench_need_tools wrk nginx
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

BIN=${1:-}
bench_binary BIN vorantide-server src/vorantide-server

CORES=$(nproc)
THREADS=${BENCH_THREADS:-$(( CORES >= 4 ? CORES / 2 : 1 ))}
CONNECTIONS=${BENCH_CONNECTIONS:-64}
DURATION=${BENCH_DURATION:-10}
SERVER_CPUS="0-$((THREADS - 1))"
if [ "$CORES" -gt "$THREADS" ]; then WRK_CPUS="$THREADS-$((CORES - 1))"; WRK_THREADS=$((CORES - THREADS)); else WRK_CPUS="0-$((CORES - 1))"; WRK_THREADS=$CORES; fi
[ "$WRK_THREADS" -gt 4 ] && WRK_THREADS=4

SERVER_PID=""
NGINX_PID=""
bench_cleanup_extra() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null
  return 0
}
bench_start_pg http
DB=$URL

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -fs "http://127.0.0.1:$1/health" >/dev/null && return 0; sleep 0.05; done; return 1; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Sum over the master and its workers for nginx.
rss_tree_kb() { local t=0; for p in "$@"; do t=$((t + $(rss_kb "$p"))); done; echo "$t"; }

# wrk prints "Requests/sec: N" and, with --latency, the "99%" line.
run_wrk() {
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "http://127.0.0.1:$1/health" > "$WORK/wrk.txt"
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  P99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
}
# Peak resident memory of the given pids while wrk runs.
sample_rss() {
  local peak=0
  while kill -0 "$WRK_PID" 2>/dev/null; do
    local now; now=$(rss_tree_kb "$@" 2>/dev/null || echo 0)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.5
  done
  echo "$peak"
}
measure() { # port pids...
  local port=$1; shift
  run_wrk "$port" & WRK_PID=$!
  LOAD_RSS=$(sample_rss "$@")
  wait "$WRK_PID"
  run_wrk_result
}
run_wrk_result() {
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  P99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
}

printf '{"status":"ok"}' > "$WORK/health"
echo "| round | server | requests/s | p99 latency | RSS idle | RSS under load |"
echo "|---|---|---:|---:|---:|---:|"
declare -A OURS
for round in logging quiet; do
  # vorantide-server
  PORT=$(free_port)
  LEVEL=info; [ "$round" = quiet ] && LEVEL=warning
  env -i PATH="$PATH" DATABASE_URL="$DB" VORANTIDE_ADMIN_TOKEN=bench WECHAT_APPID=bench WECHAT_SECRET=bench \
    VORANTIDE_SERVER_PORT="$PORT" LOG_LEVEL="$LEVEL" \
    taskset -c "$SERVER_CPUS" "$BIN" >/dev/null 2>"$WORK/server.log" &
  SERVER_PID=$!
  wait_port "$PORT"
  sleep 0.5
  IDLE=$(rss_kb "$SERVER_PID")
  measure "$PORT" "$SERVER_PID"
  echo "| $round | vorantide-server ($THREADS threads) | $RPS | $P99 | $((IDLE / 1024)) MiB | $((LOAD_RSS / 1024)) MiB |"
  OURS[$round]=$RPS
  kill "$SERVER_PID"; wait "$SERVER_PID" || true; SERVER_PID=""

  # nginx, same bytes from a file
  PORT=$(free_port)
  ACCESS="access_log $WORK/access.log;"; [ "$round" = quiet ] && ACCESS="access_log off;"
  cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  $ACCESS
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$PORT reuseport backlog=256;
    location = /health { default_type "application/json; charset=utf-8"; alias $WORK/health; }
  }
}
CONF
  taskset -c "$SERVER_CPUS" "$NGINX" -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null &
  NGINX_PID=$!
  wait_port "$PORT"
  sleep 0.5
  PIDS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
  IDLE=$(rss_tree_kb "$NGINX_PID" $PIDS)
  measure "$PORT" "$NGINX_PID" $PIDS
  echo "| $round | nginx ($THREADS workers) | $RPS | $P99 | $((IDLE / 1024)) MiB | $((LOAD_RSS / 1024)) MiB |"
  kill -QUIT "$NGINX_PID"; wait "$NGINX_PID" || true; NGINX_PID=""
  python3 -c "print('| $round | ratio | %.2f | | | |' % ($(echo "${OURS[$round]}") / $RPS))"
done
