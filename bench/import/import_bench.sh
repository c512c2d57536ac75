#!/usr/bin/env bash
# Events per second of the ledger importer on a 100,000-line ledger, beside PostgreSQL's COPY of
# the same event rows into a scratch table shaped like `events`, against one throwaway
# PostgreSQL, in the same run. Prints a Markdown table (the median of the rounds).
#
#   bench/import/import_bench.sh [path/to/vorantide_import_bench]
#
# BENCH_LINES   lines of the ledger (default 100000; at most 199980, task ids end at VT-9999)
# BENCH_ROUNDS  rounds, each an import and a COPY (default 3)
set -euo pipefail
cd "$(dirname "$0")/../.."

BIN=${1:-}
if [ -z "$BIN" ]; then
  scripts/setup.sh
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORANTIDE_BUILD_TESTS=OFF \
    -DVORANTIDE_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench --target vorantide_import_bench >/dev/null
  BIN=build-bench/bench/vorantide_import_bench
fi

WORK=$(mktemp -d /tmp/vorantide-bench-import-XXXXXX)
chmod 755 "$WORK"
export VORANTIDE_PG_DIR="$WORK/pg"
cleanup() {
  scripts/pg.sh stop >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
URL=$(scripts/pg.sh start)
PORT=$(echo "$URL" | sed -E 's#.*:([0-9]+)/.*#\1#')

"$BIN" --host 127.0.0.1 --port "$PORT" --user postgres --database postgres \
  --lines "${BENCH_LINES:-100000}" --rounds "${BENCH_ROUNDS:-3}"
