#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Quick when everything is present; runs `apt-get update` only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ ccache pkg-config git curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  node-llhttp
  libpq-dev postgresql-15 postgresql-client-15
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libssl-dev libcurl4-openssl-dev libpcre2-dev libicu-dev uuid-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 procps iproute2 systemd
  jq openssl
  nginx-light
  clang-format
  clang
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# nginx is here for the reverse-proxy test, which runs its own instance on loopback ports. The
# package's own service would take port 80 on a machine with systemd: a fresh install leaves it
# stopped and disabled.
if [[ " ${missing[*]} " == *" nginx-light "* ]] && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
  echo "setup: nginx installed for the tests; its system service is left stopped and disabled" >&2
fi
