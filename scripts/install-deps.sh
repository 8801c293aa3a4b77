#!/usr/bin/env bash
# Installs what Orrery needs to build, test and run, and nothing that is
# already there. Works as root or as a user with sudo.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libyaml-cpp-dev libpq-dev libexpat1-dev libcrypt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy libical-dev
  postgresql-15 postgresql-client-15
  python3 python3-caldav vdirsyncer cadaver curl apache2-utils radicale python3-bcrypt
  calcurse python3-httplib2
  pgbouncer haproxy
)

# The JavaScript client of the interop tests runs on Node.js with npm; a
# Node.js from elsewhere that brings its own npm is left alone.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Several installs may run at once on a developer machine: wait for the lock.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600)
if ! "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null; then
  "${apt[@]}" update -q >/dev/null
  "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
