#!/usr/bin/env bash
# Builds and installs the package with README.md's own "install-library" lines, builds examples/
# as a project of its own against the installed package (find_package(Vorantide)), and runs both
# programs: the core example on a temporary ledger, the client example against the real server
# binary on the test PostgreSQL, configured once through the environment and once through a
# settings file, with a server named only in part, and with no server configured at all. The
# client example of the tree's own build is run against the server as well. Last, a client
# program of a user's own is built with g++ and with clang and run under AddressSanitizer (under
# ThreadSanitizer when the package is built with it).
#
# The README's lines run as written from the source directory, with two changes that keep the
# test quick and the suite's build as it is: their build directory is this build's, and the
# configuration keeps this build's type, sanitizers and tests. Their build step then finds
# everything built; what they check is that the configuration, the build and the install they
# name work together and install the package. HOME is the test's, so the README's prefix under
# $HOME lands there.
set -euo pipefail

if [ "$#" -ne 3 ]; then
  sed -n '2,16p' "$0" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
SERVER=$2
TREE_CLIENT=$3
SOURCE=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD/CMakeCache.txt")
COMPILER=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
SKIPPED=77

fail() {
  echo "installed_package_test: $*" >&2
  exit 1
}

# Fixed places inside the build directory, so that ccache finds the examples' objects of the
# last run (CCACHE_BASEDIR makes the paths relative, as the main build does).
STAGE="$BUILD/packaging-test"
EXAMPLES_BUILD="$STAGE/examples"
rm -rf "$STAGE"
WORK=$(mktemp -d /tmp/vorantide-package-test-XXXXXX)
SERVER_PID=""
DATABASE=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  if [ -n "$DATABASE" ]; then psql_cluster -c "DROP DATABASE IF EXISTS $DATABASE WITH (FORCE)" >/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---- install with the README's lines, then build the examples against the package -----------

BUILD_TYPE=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
SANITIZE=$(sed -n 's/^VORANTIDE_SANITIZE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
LINES=$(awk '/^```sh install-library$/ { inside = 1; next } inside && /^```$/ { inside = 0 } inside' "$SOURCE/README.md")
[ -n "$LINES" ] || fail "README.md has no \`\`\`sh install-library block"
grep -q -- '--prefix "$HOME/.local/vorantide"' <<<"$LINES" || fail "the README's lines install elsewhere: $LINES"
LINES=$(sed -e "s|build-release|$BUILD|g" \
            -e "/^cmake -S /s|\$| -DCMAKE_BUILD_TYPE=$BUILD_TYPE -DVORANTIDE_SANITIZE=$SANITIZE -DVORANTIDE_BUILD_TESTS=ON|" \
            <<<"$LINES")
mkdir -p "$STAGE/home"
PREFIX="$STAGE/home/.local/vorantide"
(cd "$SOURCE" && HOME="$STAGE/home" bash -euo pipefail -c "$LINES") >"$STAGE/install.log" 2>&1 ||
  fail "the README's install lines failed: $(tail -n 30 "$STAGE/install.log")"
for f in "$PREFIX"/lib*/cmake/Vorantide/VorantideConfig.cmake "$PREFIX"/lib*/cmake/Vorantide/VorantideConfigVersion.cmake \
         "$PREFIX"/include/vorantide/client/vorantide_api_client.h "$PREFIX"/include/vorantide/core/services/vorantide_service.h \
         "$PREFIX"/bin/vorantide-server; do
  [ -e "$f" ] || fail "the install lacks $f"
done
# The server's own headers are no part of the package.
[ ! -e "$PREFIX/include/vorantide/server" ] || fail "the install carries the server's headers"

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$SOURCE/examples" -B "$EXAMPLES_BUILD" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
      -DCMAKE_CXX_COMPILER="$COMPILER" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
CCACHE_BASEDIR="$SOURCE" CCACHE_NOHASHDIR=1 \
  CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime \
  cmake --build "$EXAMPLES_BUILD" -j 2 >/dev/null
# What was built links the installed archives, not the tree's.
grep -q "$PREFIX/lib" "$EXAMPLES_BUILD/build.ninja" || fail "the examples did not link the installed libraries"
if grep -q "$BUILD/src/" "$EXAMPLES_BUILD/build.ninja"; then fail "the examples linked the build tree's libraries"; fi

# ---- the core example: a task added, then listed, and still there on the next run -----------

ledger="$WORK/ledger"
first=$("$EXAMPLES_BUILD/core_add_task" "$ledger" "Water the plants")
grep -qx "added VT-0001" <<<"$first" || fail "core example: no task added: $first"
grep -q "^VT-0001  captured  .*Water the plants$" <<<"$first" || fail "core example: the task is not listed: $first"
second=$("$EXAMPLES_BUILD/core_add_task" "$ledger" "Feed the cat")
grep -qx "added VT-0002" <<<"$second" || fail "core example, second run: $second"
grep -q "Water the plants$" <<<"$second" && grep -q "Feed the cat$" <<<"$second" ||
  fail "core example, second run: the ledger lost a task: $second"
ls "$ledger"/events/*.jsonl >/dev/null || fail "core example: no ledger events written"

# ---- the client example without a server ----------------------------------------------------

mkdir -p "$WORK/empty-home"
status=0
env -i PATH="$PATH" HOME="$WORK/empty-home" "$EXAMPLES_BUILD/client_list_tasks" >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -ne 0 ] || fail "client example without a server exited 0"
grep -q "no server configured" "$WORK/err" || fail "client example without a server: $(cat "$WORK/err")"
[ ! -s "$WORK/out" ] || fail "client example without a server printed: $(cat "$WORK/out")"

# A server named only in part: the reason in words a person reads, not the error's case name.
status=0
env -i PATH="$PATH" HOME="$WORK/empty-home" VORANTIDE_API_URL="http://127.0.0.1:1" \
    "$EXAMPLES_BUILD/client_list_tasks" >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -ne 0 ] || fail "client example with only VORANTIDE_API_URL exited 0"
grep -q "^client_list_tasks: the environment names a server only in part: set VORANTIDE_API_URL together with VORANTIDE_DEVICE_TOKEN or VORANTIDE_DEVICE_TOKEN_FILE$" "$WORK/err" ||
  fail "client example with only VORANTIDE_API_URL: $(cat "$WORK/err")"

# ---- the client example against the real server -------------------------------------------

CLUSTER=${VORANTIDE_TEST_DATABASE_URL:-}
if [ -z "$CLUSTER" ]; then
  echo "VORANTIDE_TEST_DATABASE_URL is not set: the runs against the server were left out" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit $SKIPPED
fi
PSQL=$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)
psql_cluster() { "$PSQL" -X -q -v ON_ERROR_STOP=1 "$CLUSTER" "$@"; }

DATABASE="vt_package_$$"
psql_cluster -c "CREATE DATABASE $DATABASE TEMPLATE template0 ENCODING 'UTF8'" >/dev/null
read -r DATABASE_URL PORT < <(python3 - "$CLUSTER" "$DATABASE" <<'PY'
import socket, sys, urllib.parse
parts = urllib.parse.urlsplit(sys.argv[1])
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
print(urllib.parse.urlunsplit(parts._replace(path="/" + sys.argv[2])), port)
PY
)
ADMIN_TOKEN="package-test-admin-token"
env -i PATH="$PATH" DATABASE_URL="$DATABASE_URL" VORANTIDE_ADMIN_TOKEN="$ADMIN_TOKEN" \
    VORANTIDE_SERVER_PORT="$PORT" WECHAT_APPID=wx-package-test WECHAT_SECRET=wx-package-test-secret \
    LOG_LEVEL=warning "$SERVER" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
BASE="http://127.0.0.1:$PORT"
# Until the server answers; a server that ends first fails the test at once.
for _ in $(seq 600); do
  if curl -fsS "$BASE/health" >/dev/null 2>&1; then break; fi
  kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended: $(cat "$WORK/server.log")"
  sleep 0.1
done
curl -fsS "$BASE/health" >/dev/null || fail "the server did not answer: $(cat "$WORK/server.log")"

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
TOKEN=$(curl -fsS -X POST -H "Authorization: Bearer $ADMIN_TOKEN" -H "Content-Type: application/json" \
             -d '{"name":"package test"}' "$BASE/v1/admin/devices" | json_field token)
TASK=$(curl -fsS -X POST -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
            -d '{"title":"Renew the certificate","body":"before it runs out","source":"package-test","project":"ops"}' \
            "$BASE/v1/tasks" | json_field id)

expect_listed() { # <what> <output file>
  grep -qx "1 task(s) on $BASE/\{0,1\}" <(head -n 1 "$2") || fail "$1: $(cat "$2")"
  grep -qx "$TASK  captured  p2  \[ops\]  Renew the certificate" "$2" || fail "$1: the task is not listed: $(cat "$2")"
}

# Through the environment, with the installed package's and with the tree's build.
for program in "$EXAMPLES_BUILD/client_list_tasks" "$TREE_CLIENT"; do
  env -i PATH="$PATH" HOME="$WORK/empty-home" VORANTIDE_API_URL="$BASE" VORANTIDE_DEVICE_TOKEN="$TOKEN" \
      "$program" >"$WORK/out" 2>"$WORK/err" || fail "$program: $(cat "$WORK/err")"
  expect_listed "$program" "$WORK/out"
done

# Through the settings file and a token file.
mkdir -p "$WORK/home/.vorantide"
printf '%s\n' "$TOKEN" >"$WORK/token"
printf '{"apiURL": "%s", "tokenFile": "%s"}\n' "$BASE" "$WORK/token" >"$WORK/home/.vorantide/settings.json"
env -i PATH="$PATH" HOME="$WORK/home" "$EXAMPLES_BUILD/client_list_tasks" >"$WORK/out" 2>"$WORK/err" ||
  fail "client example with a settings file: $(cat "$WORK/err")"
expect_listed "client example with a settings file" "$WORK/out"

# A token the server does not know: the server's refusal, and a failure status.
status=0
env -i PATH="$PATH" HOME="$WORK/empty-home" VORANTIDE_API_URL="$BASE" VORANTIDE_DEVICE_TOKEN="not-a-device" \
    "$EXAMPLES_BUILD/client_list_tasks" >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -ne 0 ] || fail "client example with an unknown token exited 0"
grep -q "status 401" "$WORK/err" || fail "client example with an unknown token: $(cat "$WORK/err")"

# ---- a program of a user's own, with g++ and with clang, under AddressSanitizer -------------
# tests/packaging/consumer is built against the package as docs/libraries.md shows and run
# against the server. The task request built in place inside the awaited call is refused by g++,
# whose coroutines destroy such a temporary twice, with a message that names the fix; clang
# builds and runs it. A package built under ThreadSanitizer links its programs with that runtime,
# which cannot share a process with AddressSanitizer's: the consumer then runs under it instead.

CONSUMER_SANITIZER=address
if [ "$SANITIZE" = thread ]; then CONSUMER_SANITIZER=thread; fi

consumer_run() { # <compiler> <program>
  env -i PATH="$PATH" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 TSAN_OPTIONS="${TSAN_OPTIONS:-}" \
      VORANTIDE_API_URL="$BASE" VORANTIDE_DEVICE_TOKEN="$TOKEN" "$2" >"$WORK/out" 2>"$WORK/err" ||
    fail "$1, $(basename "$2"): $(cat "$WORK/err")"
  grep -q "AddressSanitizer\|ThreadSanitizer" "$WORK/err" && fail "$1, $(basename "$2"): $(cat "$WORK/err")"
  local id
  id=$(sed -n 's/^created //p' "$WORK/out")
  [ -n "$id" ] || fail "$1, $(basename "$2"): no task created: $(cat "$WORK/out")"
  grep -qx "$id waitingForConfirmation From my app, a title longer than a short string" "$WORK/out" ||
    fail "$1, $(basename "$2"): $(cat "$WORK/out")"
  curl -fsS -H "Authorization: Bearer $TOKEN" "$BASE/v1/tasks/$id" | grep -q '"From my app, a title longer' ||
    fail "$1, $(basename "$2"): the server does not hold $id"
}

for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || fail "$compiler is not installed (scripts/setup.sh installs it)"
  consumer="$STAGE/consumer-$compiler"
  cmake -S "$SOURCE/tests/packaging/consumer" -B "$consumer" -G Ninja -DCMAKE_PREFIX_PATH="$PREFIX" \
        -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
        -DCMAKE_CXX_FLAGS="-fsanitize=$CONSUMER_SANITIZER -fno-omit-frame-pointer" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$CONSUMER_SANITIZER" >"$WORK/configure.log" 2>&1 ||
    fail "configuring the consumer with $compiler: $(tail -n 30 "$WORK/configure.log")"
  CCACHE_BASEDIR="$SOURCE" CCACHE_NOHASHDIR=1 \
    cmake --build "$consumer" --target consumer -j 2 >"$WORK/build.log" 2>&1 ||
    fail "building the consumer with $compiler: $(tail -n 40 "$WORK/build.log")"
  consumer_run "$compiler" "$consumer/consumer"

  status=0
  CCACHE_BASEDIR="$SOURCE" CCACHE_NOHASHDIR=1 \
    cmake --build "$consumer" --target consumer_in_place -j 2 >"$WORK/build.log" 2>&1 || status=$?
  if [ "$compiler" = g++ ]; then
    [ "$status" -ne 0 ] || fail "g++ built a task request made inside an awaited call"
    grep -q "name it first and pass the name, .VorantideAPIClient::AddTaskRequest request{" "$WORK/build.log" ||
      fail "g++'s refusal does not name the fix: $(grep -m 5 error "$WORK/build.log")"
  else
    [ "$status" -eq 0 ] || fail "building the in-place shape with $compiler: $(tail -n 40 "$WORK/build.log")"
    consumer_run "$compiler" "$consumer/consumer_in_place"
  fi
done

# The staged install is large; a failed run leaves it for a look.
rm -rf "$STAGE"
echo "installed package test passed"
