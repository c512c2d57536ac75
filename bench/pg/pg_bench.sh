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

BIN=${1:-}
if [ -z "$BIN" ]; then
  scripts/setup.sh
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORANTIDE_BUILD_TESTS=OFF \
    -DVORANTIDE_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench --target vorantide_pg_bench >/dev/null
  BIN=build-bench/bench/vorantide_pg_bench
fi
PGBENCH=$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)
PSQL=$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)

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

WORK=$(mktemp -d /tmp/vorantide-bench-pg-XXXXXX)
chmod 755 "$WORK"
export VORANTIDE_PG_DIR="$WORK/pg"
cleanup() {
  scripts/pg.sh stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
URL=$(taskset -c "$PG_CPUS" scripts/pg.sh start)
PORT=$(echo "$URL" | sed -E 's#.*:([0-9]+)/.*#\1#')
HOST=127.0.0.1
USER=postgres
DBNAME=postgres

"$PSQL" -q -h "$HOST" -p "$PORT" -U "$USER" -d "$DBNAME" -v ON_ERROR_STOP=1 <<'SQL'
CREATE TABLE bench_items (id int PRIMARY KEY, name text NOT NULL);
INSERT INTO bench_items SELECT i, 'item ' || i FROM generate_series(1, 10000) AS i;
ANALYZE bench_items;
SQL
cat > "$WORK/select.sql" <<'SQL'
\set id random(1, 10000)
SELECT id, name FROM bench_items WHERE id = :id;
SQL

CASES=${BENCH_CASES:-"1:1 32:1 32:$CLIENT_CORES"}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "PostgreSQL on CPUs $PG_CPUS, clients on CPUs $CLIENT_CPUS, ${DURATION} s per run, median of $ROUNDS runs each" >&2
echo "| clients | threads | vorantide pool (queries/s) | pgbench -M extended (tps) | ratio |"
echo "|---:|---:|---:|---:|---:|"
for CASE in $CASES; do
  C=${CASE%%:*}
  T=${CASE##*:}
  ours=()
  theirs=()
  for _ in $(seq "$ROUNDS"); do
    ours+=("$(taskset -c "$CLIENT_CPUS" "$BIN" --host "$HOST" --port "$PORT" --user "$USER" --database "$DBNAME" \
      --clients "$C" --threads "$T" --seconds "$DURATION")")
    theirs+=("$(taskset -c "$CLIENT_CPUS" "$PGBENCH" -n -M extended -c "$C" -j "$T" -T "$DURATION" -f "$WORK/select.sql" \
      -h "$HOST" -p "$PORT" -U "$USER" "$DBNAME" 2>/dev/null |
      sed -nE 's/^tps = ([0-9.]+).*/\1/p' | cut -d. -f1)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${theirs[@]}" | median)
  ratio=$(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.2f", o / p }')
  echo "| $C | $T | $o | $p | $ratio |"
  echo "clients=$C threads=$T ours: ${ours[*]} pgbench: ${theirs[*]}" >&2
done
