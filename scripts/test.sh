#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL and runs every test.
#
#   scripts/test.sh                 the whole suite
#   scripts/test.sh -R <regex>      extra arguments go to ctest
#   VORANTIDE_SANITIZE=address scripts/test.sh    the suite under ASan + UBSan (build-asan/)
#   VORANTIDE_SANITIZE=thread  scripts/test.sh    under TSan (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

SAN=${VORANTIDE_SANITIZE:-}
BUILD=${VORANTIDE_BUILD_DIR:-build${SAN:+-$SAN}}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DVORANTIDE_SANITIZE="$SAN" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export VORANTIDE_PG_DIR=${VORANTIDE_PG_DIR:-$(mktemp -u /tmp/vorantide-pg-test-XXXXXX)}
VORANTIDE_TEST_DATABASE_URL=$(scripts/pg.sh start)
export VORANTIDE_TEST_DATABASE_URL
trap 'scripts/pg.sh stop' EXIT

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" "$@") || status=$?
exit $status
