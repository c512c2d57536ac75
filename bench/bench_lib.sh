# Shared by the benchmark scripts: sourced, never run. Each script cds to the repository root first.
#
#   bench_need_tools wrk nginx       installs the tools that are missing (Debian packages of the same name)
#   bench_binary VAR target path     builds target in build-bench when the script got no binary
#   bench_start_pg name [cpus]       a throwaway PostgreSQL under a fresh $WORK, stopped on exit;
#                                    sets WORK, URL, PORT, CONN (our binaries' options) and PGCONN
#                                    (psql's and pgbench's); bench_cleanup_extra runs first on exit
#   sql ...                          psql on that database, quiet, stopping at the first error
#   median, tps                      filters: the median of numbers, pgbench's tps as a whole number

PGBENCH=$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)
PSQL=$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)

bench_need_tools() {
  local need=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || need+=("$tool")
  done
  [ "${#need[@]}" -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

bench_binary() {
  local var=$1 target=$2 path=$3
  [ -n "${!var:-}" ] && return 0
  scripts/setup.sh
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORANTIDE_BUILD_TESTS=OFF \
    -DVORANTIDE_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench --target "$target" >/dev/null
  printf -v "$var" '%s' "build-bench/$path"
}

bench_cleanup() {
  if declare -F bench_cleanup_extra >/dev/null; then bench_cleanup_extra || true; fi
  scripts/pg.sh remove >/dev/null 2>&1 || true
  rm -rf "$WORK"
}

bench_start_pg() {
  local name=$1 cpus=${2:-}
  WORK=$(mktemp -d "/tmp/vorantide-bench-$name-XXXXXX")
  chmod 755 "$WORK"
  export VORANTIDE_PG_DIR="$WORK/pg"
  trap bench_cleanup EXIT
  if [ -n "$cpus" ]; then URL=$(taskset -c "$cpus" scripts/pg.sh start); else URL=$(scripts/pg.sh start); fi
  PORT=$(echo "$URL" | sed -E 's#.*:([0-9]+)/.*#\1#')
  CONN=(--host 127.0.0.1 --port "$PORT" --user postgres --database postgres)
  PGCONN=(-h 127.0.0.1 -p "$PORT" -U postgres postgres)
}

sql() { "$PSQL" -q -v ON_ERROR_STOP=1 "${PGCONN[@]}" "$@" >/dev/null; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
tps() { sed -nE 's/^tps = ([0-9.]+).*/\1/p' | cut -d. -f1; }
