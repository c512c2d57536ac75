#!/usr/bin/env bash
# Builds and runs the server.
#
# When DATABASE_URL is not set, a persistent local PostgreSQL cluster is kept under .data/pg and
# development values are filled in for the other required settings: a random administration
# token (printed once, kept in .data/admin-token) and placeholder WeChat identifiers (WeChat login
# needs real ones).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD=${VORANTIDE_BUILD_DIR:-build-release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORANTIDE_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vorantide-server -j "$(nproc)"

if [ -z "${DATABASE_URL:-}" ]; then
  mkdir -p .data
  export VORANTIDE_PG_DIR="$PWD/.data/pg" VORANTIDE_PG_PERSIST=1
  base=$(scripts/pg.sh start)
  psql "$base" -tAc "SELECT 1 FROM pg_database WHERE datname = 'vorantide'" | grep -q 1 ||
    psql "$base" -qc "CREATE DATABASE vorantide"
  export DATABASE_URL="${base%/postgres}/vorantide"
  echo "run: local PostgreSQL at $DATABASE_URL (stop it with: VORANTIDE_PG_DIR=$VORANTIDE_PG_DIR VORANTIDE_PG_PERSIST=1 scripts/pg.sh stop)"

  if [ -z "${VORANTIDE_ADMIN_TOKEN:-}" ]; then
    if [ ! -s .data/admin-token ]; then
      (umask 077 && openssl rand -hex 32 > .data/admin-token)
      echo "run: administration token (shown once, kept in .data/admin-token): $(cat .data/admin-token)"
    fi
    VORANTIDE_ADMIN_TOKEN=$(cat .data/admin-token)
    export VORANTIDE_ADMIN_TOKEN
  fi
  if [ -z "${WECHAT_APPID:-}" ] || [ -z "${WECHAT_SECRET:-}" ]; then
    echo "run: warning: WECHAT_APPID/WECHAT_SECRET not set; using placeholders, so WeChat login will fail" >&2
    export WECHAT_APPID=${WECHAT_APPID:-dev-placeholder-appid}
    export WECHAT_SECRET=${WECHAT_SECRET:-dev-placeholder-secret}
  fi
fi

exec "$BUILD/src/vorantide-server"
