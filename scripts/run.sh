#!/usr/bin/env bash
# Installs, builds and runs Orrery in the foreground on a private PostgreSQL
# cluster kept under .orrery-data/. Writes an example config.yaml when there
# is none.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

data=.orrery-data
pgport=${ORRERY_PG_PORT:-55432}
scripts/pg.sh init "$data/pg"
PG_LISTEN='' scripts/pg.sh start "$data/pg" "$pgport"
trap 'scripts/pg.sh stop "$data/pg"' EXIT
trap 'exit 130' INT TERM

admin=$(scripts/pg.sh socket-url "$data/pg" "$pgport")
if [ "$(psql "$admin" -tAc "SELECT 1 FROM pg_roles WHERE rolname = 'orrery'")" != 1 ]; then
  psql "$admin" -qc "CREATE ROLE orrery LOGIN"
fi
if [ "$(psql "$admin" -tAc "SELECT 1 FROM pg_database WHERE datname = 'orrery'")" != 1 ]; then
  psql "$admin" -qc "CREATE DATABASE orrery OWNER orrery"
fi

if [ ! -f config.yaml ]; then
  alice=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  bob=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  hash() { printf '%s' "$1" | htpasswd -niBC 10 x | cut -d: -f2 | tr -d '\n'; }
  umask 077
  cat > config.yaml <<YAML
# Example configuration written by scripts/run.sh; edit freely.
server:
  bind_address: "127.0.0.1:8080"
database:
  url: "$(scripts/pg.sh socket-url "$data/pg" "$pgport" orrery orrery)"
users:
  - name: alice
    password: "$(hash "$alice")"
  - name: bob
    password: "$(hash "$bob")"
calendars:
  - id: work
    owner: alice
    access:
      - user: bob
        mode: read
YAML
  echo "Wrote config.yaml (bcrypt hashes only). Passwords, shown this once: alice: $alice  bob: $bob"
  echo "bob may read alice's calendar 'work'."
fi

echo "Point a CalDAV client at http://127.0.0.1:8080/ (or /.well-known/caldav) with a user of config.yaml."
build/orrery
