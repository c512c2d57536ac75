#!/usr/bin/env bash
# The whole server under wrk beside pgbench running the same SQL that one request costs, against
# one throwaway PostgreSQL, in the same run. Prints a Markdown table.
#
#   bench/server/server_bench.sh [path/to/vorantide-server]
#
#   POST v1/tasks      authenticated creations, wrk at 32 connections; pgbench at 32 clients runs the
#                      authentication statement and the creation transaction (create_request.sql)
#   GET v1/tasks/:id   authenticated reads of random tasks among 9,999; pgbench the authentication
#                      statement and the task read (get_request.sql)
#   GET v1/events      authenticated pages of 1,000 events at random page boundaries among the
#                      100,000 events of bench/store/seed.sql; pgbench the authentication statement
#                      and the page's transaction (page_request.sql)
#   POST, durable      the POST round again on a cluster restarted with fsync, synchronous_commit
#                      and full_page_writes on, as a deployment runs (the rounds above run with them
#                      off); beside it the machine's own limit, fdatasync calls/s of one 8 kB write
#                      on the cluster's disk (pg_test_fsync), which bounds the WAL flushes per second
#                      that all commits together can get
#
# After the table: the server's CPU time (user + system, from /proc/<pid>/stat) per request
# served, median over the rounds of each row, and beside it pgbench's own CPU time per transaction
# of the same SQL (its libpq receiving the same rows), from the same rounds.
#
# BENCH_DURATION  seconds per measurement (default 10; creations run shorter when the 9,999 task
#                 numbers would not last, see below)
# BENCH_ROUNDS    measurements of each side, alternating; the median is reported (default 3)
# BENCH_THREADS   server threads (default: half the cores); wrk and pgbench run on the other cores
# BENCH_LOG_LEVEL the server's LOG_LEVEL (default warning: no request log line per request)
# BENCH_ROWS      the rows to run, of: post get page durable (default all four)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh
HERE=bench/server

bench_need_tools wrk

BIN=${1:-}
bench_binary BIN vorantide-server src/vorantide-server

DURATION=${BENCH_DURATION:-10}
ROUNDS=${BENCH_ROUNDS:-3}
CONNECTIONS=32
CORES=$(nproc)
ROWS=" ${BENCH_ROWS:-post get page durable} "
wants() { [[ "$ROWS" == *" $1 "* ]]; }
THREADS=${BENCH_THREADS:-$(( CORES >= 4 ? CORES / 2 : 1 ))}
SERVER_CPUS="0-$((THREADS - 1))"
if [ "$CORES" -gt "$THREADS" ]; then CLIENT_CPUS="$THREADS-$((CORES - 1))"; CLIENT_THREADS=$((CORES - THREADS));
else CLIENT_CPUS="0-$((CORES - 1))"; CLIENT_THREADS=$CORES; fi
[ "$CLIENT_THREADS" -gt 4 ] && CLIENT_THREADS=4

SERVER_PID=""
bench_cleanup_extra() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
}
bench_start_pg server
PG_TEST_FSYNC=$(command -v pg_test_fsync || echo /usr/lib/postgresql/15/bin/pg_test_fsync)
sql_value() { "$PSQL" -qAt "${PGCONN[@]}" -c "$1"; }
rss_mib() { awk '/^VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }

# The server, with the test cluster's database; it migrates the schema on start. Then one device;
# pgbench authenticates as the same device, by the same token digest.
start_server() {
  local http_port
  http_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" DATABASE_URL="$URL" VORANTIDE_ADMIN_TOKEN=bench-admin WECHAT_APPID=bench WECHAT_SECRET=bench \
    VORANTIDE_SERVER_PORT="$http_port" LOG_LEVEL="${BENCH_LOG_LEVEL:-warning}" \
    taskset -c "$SERVER_CPUS" "$BIN" >/dev/null 2>>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 400); do curl -fs "http://127.0.0.1:$http_port/health" >/dev/null && break; sleep 0.05; done
  BASE="http://127.0.0.1:$http_port"
  local device_json
  device_json=$(curl -fs -X POST "$BASE/v1/admin/devices" -H "Authorization: Bearer bench-admin" -d '{"name":"bench"}')
  export BENCH_TOKEN; BENCH_TOKEN=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])' <<<"$device_json")
  DEVICE_ID=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <<<"$device_json")
  TOKEN_HASH=$(printf %s "$BENCH_TOKEN" | sha256sum | cut -d' ' -f1)
}
start_server
export BENCH_TASKS=9999 BENCH_PAGE_LIMIT=1000 BENCH_PAGES=100
TICKS=$(getconf CLK_TCK)
CURRENT_ROW=""
IDLE_RSS=$(rss_mib "$SERVER_PID")
echo "$IDLE_RSS" > "$WORK/peak"

server_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat"; }

# wrk for $1 seconds with script $2: prints "requests/s p99"; fails on any answer but 2xx. Adds
# the server's CPU milliseconds per request of the round to $WORK/cpu.txt under CURRENT_ROW.
ours() {
  local seconds=$1 script=$2 ticks_before
  ticks_before=$(server_ticks)
  taskset -c "$CLIENT_CPUS" wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"${seconds}s" --latency -s "$script" "$BASE" \
    > "$WORK/wrk.txt" &
  local wrk_pid=$! now
  # Sampled into a file: this runs in a subshell of the caller.
  while kill -0 "$wrk_pid" 2>/dev/null; do
    now=$(rss_mib "$SERVER_PID"); [ "$now" -gt "$(cat "$WORK/peak")" ] && echo "$now" > "$WORK/peak"
    sleep 0.5
  done
  wait "$wrk_pid"
  if grep -q "Non-2xx" "$WORK/wrk.txt"; then cat "$WORK/wrk.txt" >&2; echo "failed answers under load" >&2; exit 1; fi
  awk -v row="$CURRENT_ROW" -v ticks=$(( $(server_ticks) - ticks_before )) -v hz="$TICKS" \
    '/ requests in / { printf "%s\t%.3f\n", row, ticks * 1000 / hz / $1 }' "$WORK/wrk.txt" >> "$WORK/cpu.txt"
  echo "$(awk '/^Requests\/sec:/ { printf "%d", $2 }' "$WORK/wrk.txt") $(awk '$1 == "99%" { print $2 }' "$WORK/wrk.txt")"
}

# The CPU seconds (user + system) of the finished children of the shell that ran `times`, from its
# output in file $1 (`times` itself runs in that shell: in a command substitution it would count
# the substitution's children).
children_cpu() { awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"; }

# pgbench for $1 seconds with script $2: prints "transactions/s p99" (p99 from the transaction log).
# Adds pgbench's own CPU milliseconds per transaction to $WORK/pgbench_cpu.txt under CURRENT_ROW.
theirs() {
  local seconds=$1 script=$2
  rm -f "$WORK"/pgb.*
  times > "$WORK/times_before.txt"
  taskset -c "$CLIENT_CPUS" "$PGBENCH" -n -M extended -c "$CONNECTIONS" -j "$CLIENT_THREADS" -T "$seconds" \
    -D hash="$TOKEN_HASH" -D device="$DEVICE_ID" -D tasks="$BENCH_TASKS" -D limit="$BENCH_PAGE_LIMIT" \
    -D pages="$BENCH_PAGES" -f "$script" \
    -l --log-prefix="$WORK/pgb" "${PGCONN[@]}" > "$WORK/pgbench.txt" 2>&1 || { cat "$WORK/pgbench.txt" >&2; exit 1; }
  times > "$WORK/times_after.txt"
  local tps p99
  awk -v row="$CURRENT_ROW" -v cpu="$(children_cpu "$WORK/times_after.txt")" \
    -v before="$(children_cpu "$WORK/times_before.txt")" \
    '/^number of transactions actually processed: / { if ($6 > 0) printf "%s\t%.3f\n", row, (cpu - before) * 1000 / $6 }' \
    "$WORK/pgbench.txt" >> "$WORK/pgbench_cpu.txt"
  tps=$(sed -nE 's/^tps = ([0-9.]+).*/\1/p' "$WORK/pgbench.txt" | cut -d. -f1)
  p99=$(cat "$WORK"/pgb.* | awk '{ print $3 }' | sort -n | awk '{ v[NR] = $1 } END { printf "%.2fms", v[int(NR * 0.99)] / 1000 }')
  echo "$tps $p99"
}

# One row: name, seconds, wrk script, pgbench script, a command run before each measurement.
row() {
  local name=$1 seconds=$2 lua=$3 sqlfile=$4 before=$5
  local o=() t=() op=() tp=() r
  CURRENT_ROW=$name
  for _ in $(seq "$ROUNDS"); do
    eval "$before"; r=$(ours "$seconds" "$lua"); o+=("${r% *}"); op+=("${r#* }")
    eval "$before"; r=$(theirs "$seconds" "$sqlfile"); t+=("${r% *}"); tp+=("${r#* }")
  done
  local om tm
  om=$(printf '%s\n' "${o[@]}" | median)
  tm=$(printf '%s\n' "${t[@]}" | median)
  # The p99 of the round whose rate is the median.
  local i opm tpm
  for i in "${!o[@]}"; do [ "${o[$i]}" = "$om" ] && opm=${op[$i]}; done
  for i in "${!t[@]}"; do [ "${t[$i]}" = "$tm" ] && tpm=${tp[$i]}; done
  echo "| $name | $om | $opm | $tm | $tpm | $(awk -v o="$om" -v p="$tm" 'BEGIN { printf "%.2f", o / p }') |"
  echo "$name server: ${o[*]} (p99 ${op[*]}) pgbench: ${t[*]} (p99 ${tp[*]})" >&2
}

echo "| request, $CONNECTIONS connections | server requests/s | server p99 | pgbench, same SQL, transactions/s | pgbench p99 | ratio |"
echo "|---|---:|---:|---:|---:|---:|"

# Task numbers end at 9,999: a short pgbench probe tells how many seconds of creations fit.
empty='sql -c "TRUNCATE tasks, events, task_links, confirmations RESTART IDENTITY CASCADE"'
create_row() {
  local label=$1
  eval "$empty"
  local probe seconds
  CURRENT_ROW="(probe)"
  probe=$(theirs 2 "$HERE/create_request.sql"); probe=${probe% *}
  seconds=$(( probe > 0 ? 7000 / (probe * 3 / 2) : DURATION ))
  [ "$seconds" -gt "$DURATION" ] && seconds=$DURATION
  [ "$seconds" -lt 2 ] && seconds=2
  row "POST v1/tasks${label} (${seconds} s from an empty table)" "$seconds" "$HERE/create_request.lua" \
    "$HERE/create_request.sql" "$empty"
}
if wants post; then create_row ""; fi

if wants get || wants page; then sql -f bench/store/seed.sql; fi
if wants get; then
  row "GET v1/tasks/:id (9,999 tasks, ${DURATION} s)" "$DURATION" "$HERE/get_request.lua" "$HERE/get_request.sql" ":"
fi
if wants page; then
  row "GET v1/events?limit=1000 (100,000 events, ${DURATION} s)" "$DURATION" "$HERE/page_request.lua" \
    "$HERE/page_request.sql" ":"
fi

# The durable round: the same cluster directory, restarted with fsync and synchronous commits on.
PEAK_RSS=$(cat "$WORK/peak")
if wants durable; then
  kill "$SERVER_PID" && wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
  scripts/pg.sh stop >/dev/null
  URL=$(VORANTIDE_PG_PERSIST=1 scripts/pg.sh start)
  PORT=$(echo "$URL" | sed -E 's#.*:([0-9]+)/.*#\1#')
  PGCONN=(-h 127.0.0.1 -p "$PORT" -U postgres postgres)
  [ "$(sql_value "SHOW fsync")" = on ] && [ "$(sql_value "SHOW synchronous_commit")" = on ] ||
    { echo "the durable cluster did not come up with fsync and synchronous_commit on" >&2; exit 1; }
  start_server
  create_row ", fsync and synchronous_commit on"
  # What the disk under the cluster allows: fdatasync calls/s after one 8 kB write each.
  "$PG_TEST_FSYNC" -s 2 -f "$VORANTIDE_PG_DIR/fsync_probe" > "$WORK/fsync.txt" 2>&1 || true
  FSYNC_OPS=$(awk '/one 8kB write/ { one = 1 } one && !done && $1 == "fdatasync" { printf "%d", $2; done = 1 }' \
    "$WORK/fsync.txt")
  echo "| fdatasync of one 8 kB write on the cluster's disk (pg_test_fsync), calls/s | ${FSYNC_OPS:-n/a} | | | | |"
fi

echo
echo "Server: $THREADS I/O threads on CPUs $SERVER_CPUS; wrk and pgbench: $CLIENT_THREADS threads on CPUs $CLIENT_CPUS."
echo "Server resident memory: $IDLE_RSS MiB idle, $PEAK_RSS MiB at the peak under load (first cluster)."
echo "Server CPU per request, and pgbench's own CPU per transaction of the same SQL, medians of the rounds:"
cut -f1 "$WORK/cpu.txt" | uniq | while IFS= read -r name; do
  echo "- $name: $(awk -F'\t' -v row="$name" '$1 == row { print $2 }' "$WORK/cpu.txt" | median) ms" \
    "(pgbench $(awk -F'\t' -v row="$name" '$1 == row { print $2 }' "$WORK/pgbench_cpu.txt" | median) ms)"
done
