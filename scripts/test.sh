#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL and runs every test.
#
#   scripts/test.sh                 the build, then the whole suite
#   scripts/test.sh -R <regex>      extra arguments go to ctest
#   VORANTIDE_SANITIZE=address scripts/test.sh    the suite under ASan + UBSan (build-address/)
#   VORANTIDE_SANITIZE=thread  scripts/test.sh    under TSan (build-thread/)
#   VORANTIDE_FUZZ_SECONDS=<n>      also run each fuzz target for n seconds before the suite (a
#                                   clang build of its own; .ci/run uses 20); default 0, none.
#                                   Sanitizer runs and runs with ctest arguments leave it out
#   VORANTIDE_PG_DIR=<dir>          run against the cluster in <dir> (scripts/pg.sh) instead of a
#                                   throwaway one
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

SAN=${VORANTIDE_SANITIZE:-}
BUILD=${VORANTIDE_BUILD_DIR:-build${SAN:+-$SAN}}
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${VORANTIDE_FUZZ_SECONDS:-0}
if [ -n "$SAN" ] || [ "$#" -gt 0 ]; then FUZZ_SECONDS=0; fi
if [ "$SAN" = thread ]; then
  export TSAN_OPTIONS="suppressions=$PWD/cmake/tsan_suppressions.txt ${TSAN_OPTIONS:-}"
fi

cmake -S . -B "$BUILD" -G Ninja -DVORANTIDE_SANITIZE="$SAN" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Fuzzing builds with clang in a directory of its own (scripts/fuzz.sh installs clang when
# missing). It runs before the suite so that ctest's summary stays the last word of the run.
fuzz_status=0
if [ "$FUZZ_SECONDS" != 0 ]; then
  scripts/fuzz.sh "$FUZZ_SECONDS" || fuzz_status=$?
fi

# A cluster of the run's own is removed afterwards. One named by VORANTIDE_PG_DIR is the caller's:
# it is stopped afterwards only when this run started it, and never removed.
if [ -z "${VORANTIDE_PG_DIR:-}" ]; then
  VORANTIDE_PG_DIR=$(mktemp -u /tmp/vorantide-pg-test-XXXXXX)
  export VORANTIDE_PG_DIR
  trap 'scripts/pg.sh remove' EXIT
elif ! scripts/pg.sh url >/dev/null; then
  trap 'scripts/pg.sh stop' EXIT
fi
VORANTIDE_TEST_DATABASE_URL=$(scripts/pg.sh start)
export VORANTIDE_TEST_DATABASE_URL

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" "$@") || status=$?
if [ "$fuzz_status" != 0 ]; then
  echo "test: a fuzz target failed (see the fuzz: lines above)" >&2
  status=1
fi
exit $status
