#!/usr/bin/env bash
# Round trips per second of a one-row parameterised SELECT: our pool (vorantide_pg_bench) beside
# pgbench running the same statement in extended mode with the same number of clients and
# threads, against one throwaway PostgreSQL, in the same run. Prints a Markdown table.
#
# PostgreSQL runs on the first half of the cores and both clients on the other half, as if the
# database had a host of its own: a client's own CPU time then costs it throughput only as it
# would in a deployment, not by starving the server it measures.
#
#   bench/pg/pg_bench.sh [path/to/vorantide_pg_bench]
#
# BENCH_CASES     clients:threads pairs to measure (default "1:1 32:1 32:<client cores>"); both
#                 sides get the same clients and threads (pgbench -c/-j, our callers and
#                 io_context threads)
# BENCH_DURATION  seconds per measurement (default 10)
# BENCH_ROUNDS    measurements of each side, alternating; the median is reported (default 5)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/bench_lib.sh

BIN=${1:-}
bench_binary BIN vorantide_pg_bench bench/vorantide_pg_bench

DURATION=${BENCH_DURATION:-10}
ROUNDS=${BENCH_ROUNDS:-5}
CORES=$(nproc)
if [ "$CORES" -ge 2 ]; then
  PG_CORES=$((CORES / 2))
  PG_CPUS="0-$((PG_CORES - 1))"
  CLIENT_CPUS="$PG_CORES-$((CORES - 1))"
  CLIENT_CORES=$((CORES - PG_CORES))
else
  PG_CPUS=0
  CLIENT_CPUS=0
  CLIENT_CORES=1
fi

bench_start_pg pg "$PG_CPUS"

sql <<'SQL'
CREATE TABLE bench_items (id int PRIMARY KEY, name text NOT NULL);
INSERT INTO bench_items SELECT i, 'item ' || i FROM generate_series(1, 10000) AS i;
ANALYZE bench_items;
SQL
cat > "$WORK/select.sql" <<'SQL'
\set id random(1, 10000)
SELECT id, name FROM bench_items WHERE id = :id;
SQL

CASES=${BENCH_CASES:-"1:1 32:1 32:$CLIENT_CORES"}

echo "PostgreSQL on CPUs $PG_CPUS, clients on CPUs $CLIENT_CPUS, ${DURATION} s per run, median of $ROUNDS runs each" >&2
echo "| clients | threads | vorantide pool (queries/s) | pgbench -M extended (tps) | ratio |"
echo "|---:|---:|---:|---:|---:|"
for CASE in $CASES; do
  C=${CASE%%:*}
  T=${CASE##*:}
  ours=()
  theirs=()
  for _ in $(seq "$ROUNDS"); do
    ours+=("$(taskset -c "$CLIENT_CPUS" "$BIN" "${CONN[@]}" \
      --clients "$C" --threads "$T" --seconds "$DURATION")")
    theirs+=("$(taskset -c "$CLIENT_CPUS" "$PGBENCH" -n -M extended -c "$C" -j "$T" -T "$DURATION" -f "$WORK/select.sql" \
      "${PGCONN[@]}" 2>/dev/null | tps)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${theirs[@]}" | median)
  ratio=$(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.2f", o / p }')
  echo "| $C | $T | $o | $p | $ratio |"
  echo "clients=$C threads=$T ours: ${ours[*]} pgbench: ${theirs[*]}" >&2
done
