#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan + UBSan) and runs each for a bounded time.
#
#   scripts/fuzz.sh               every target for 60 s
#   scripts/fuzz.sh 20            every target for 20 s (the short run of scripts/test.sh)
#   scripts/fuzz.sh 300 http_request_fuzzer    one target
#
# Targets run side by side, at most JOBS (default: the number of cores) at a time. Each starts
# from its seeds in fuzz/corpus/<name>/ and a working corpus in the build directory that grows
# from run to run; the seeds in the repository are never written. A crash, a leak, a time-out or
# a failed check stops that target, leaves its reproducer in $BUILD/artifacts/ and makes the
# script fail; rerun one with `$BUILD/fuzz/<target> <file>`.
#
# clang and its runtime libraries are installed here rather than by scripts/setup.sh: nothing
# else needs them.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD=${VORANTIDE_FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}

scripts/setup.sh

fuzzer_runtime() {
  local dir
  dir=$(clang++ -print-resource-dir 2>/dev/null) || return 1
  [ -e "$dir/lib/linux/libclang_rt.fuzzer-x86_64.a" ] || [ -e "$dir/lib/x86_64-pc-linux-gnu/libclang_rt.fuzzer.a" ]
}
if ! command -v clang++ >/dev/null || ! fuzzer_runtime; then
  echo "fuzz: installing clang and its runtime libraries" >&2
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

# -O1 with line tables only: quick to build, enough for the sanitizers' stack traces; assertions
# stay on (no NDEBUG), so that library invariants fail loudly too.
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
  -DVORANTIDE_BUILD_FUZZ=ON -DVORANTIDE_BUILD_TESTS=OFF -DVORANTIDE_SANITIZE= \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

mkdir -p "$BUILD/artifacts" "$BUILD/corpus" "$BUILD/logs"

run_one() {
  local target=$1 name=${1%_fuzzer} dict=""
  case "$name" in
    http_request) dict=fuzz/http.dict ;;
    *) dict=fuzz/json.dict ;;
  esac
  mkdir -p "$BUILD/corpus/$name"
  # -timeout: one input taking seconds is a hang; -rss_limit_mb: a runaway allocation.
  if "$BUILD/fuzz/$target" \
      -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -dict="$dict" -artifact_prefix="$BUILD/artifacts/$name-" -print_final_stats=1 \
      "$BUILD/corpus/$name" "fuzz/corpus/$name" >"$BUILD/logs/$name.log" 2>&1; then
    echo "fuzz: $name passed: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/logs/$name.log" | grep -o '[0-9]*$') inputs in ${SECONDS_PER_TARGET} s"
  else
    echo "fuzz: $name FAILED; log $BUILD/logs/$name.log" >&2
    grep -E 'ERROR:|SUMMARY:|_fuzzer: |Test unit written|==[0-9]+==' "$BUILD/logs/$name.log" | head -20 >&2
    return 1
  fi
}

rm -f "$BUILD"/logs/*.failed
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  (run_one "$target" || touch "$BUILD/logs/$target.failed") &
done
wait
if compgen -G "$BUILD/logs/*.failed" >/dev/null; then exit 1; fi
