#!/usr/bin/env bash
# The task store beside pgbench running the same statements (bench/store/*.sql), against one
# throwaway PostgreSQL, in the same run. Prints a Markdown table.
#
#   bench/store/store_bench.sh [path/to/vorantide_store_bench]
#
# BENCH_DURATION  seconds per timed measurement (default 10)
# BENCH_ROUNDS    measurements of each side, alternating; the median is reported (default 3)
# BENCH_CREATIONS creations per measurement of createTask (default 3000; task numbers end at 9999)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh
HERE=bench/store

BIN=${1:-}
bench_binary BIN vorantide_store_bench bench/vorantide_store_bench

DURATION=${BENCH_DURATION:-10}
ROUNDS=${BENCH_ROUNDS:-3}
CREATIONS=${BENCH_CREATIONS:-3000}
CORES=$(nproc)

bench_start_pg store

threads() { echo $(( $1 < CORES ? $1 : CORES )); }

"$BIN" migrate "${CONN[@]}"

# One row of the table: name, unit, our command, pgbench's command, a command run before each.
row() {
  local name=$1 unit=$2 ours_cmd=$3 theirs_cmd=$4 before=$5
  local ours=() theirs=()
  for _ in $(seq "$ROUNDS"); do
    eval "$before"
    ours+=("$(eval "$ours_cmd")")
    eval "$before"
    theirs+=("$(eval "$theirs_cmd")")
  done
  local o p
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${theirs[@]}" | median)
  echo "| $name | $unit | $o | $p | $(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.2f", o / p }') |"
  echo "$name ours: ${ours[*]} pgbench: ${theirs[*]}" >&2
}

echo "| operation | unit | task store | pgbench, same SQL | ratio |"
echo "|---|---|---:|---:|---:|"

empty='sql -c "TRUNCATE tasks, events, task_links, confirmations RESTART IDENTITY CASCADE"'
for C in 1 8 32; do
  T=$(threads "$C")
  row "createTask, $C clients" "creations/s" \
    "\"$BIN\" create ${CONN[*]} --clients $C --threads $T --count $CREATIONS" \
    "\"$PGBENCH\" -n -M extended -c $C -j $T -t $(( CREATIONS / C )) -f $HERE/create.sql ${PGCONN[*]} 2>/dev/null | tps" \
    "$empty"
done

sql -f "$HERE/seed.sql"
T=$(threads 32)
row "setState, 32 clients, 1,000 tasks" "changes/s" \
  "\"$BIN\" set-state ${CONN[*]} --clients 32 --threads $T --seconds $DURATION --tasks 1000" \
  "\"$PGBENCH\" -n -M extended -c 32 -j $T -T $DURATION -D tasks=1000 -f $HERE/set_state.sql ${PGCONN[*]} 2>/dev/null | tps" \
  ":"

sql -f "$HERE/seed.sql"
row "bootstrapSnapshot, 9,999 tasks + 20,000 links" "snapshots/s" \
  "\"$BIN\" snapshot ${CONN[*]} --seconds $DURATION" \
  "\"$PGBENCH\" -n -M extended -c 1 -j 1 -T $DURATION -f $HERE/snapshot.sql ${PGCONN[*]} 2>/dev/null | tps" \
  ":"
row "listEventPage over 100,000 events, limit 1000" "pages/s" \
  "\"$BIN\" pages ${CONN[*]} --seconds $DURATION --limit 1000" \
  "\"$PGBENCH\" -n -M extended -c 1 -j 1 -T $DURATION -D limit=1000 -D pages=100 -f $HERE/page.sql ${PGCONN[*]} 2>/dev/null | tps" \
  ":"
