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
source bench/bench_lib.sh

BIN=${1:-}
bench_binary BIN vorantide_import_bench bench/vorantide_import_bench

bench_start_pg import

"$BIN" "${CONN[@]}" \
  --lines "${BENCH_LINES:-100000}" --rounds "${BENCH_ROUNDS:-3}"
