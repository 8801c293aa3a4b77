#!/usr/bin/env bash
# A private PostgreSQL cluster for tests and local runs.
#   pg.sh init  DIR          create a cluster in DIR (if it has none)
#   pg.sh start DIR PORT     start it on 127.0.0.1:PORT (socket in DIR);
#                            PG_LISTEN='' makes it socket-only, PG_EXTRA adds
#                            server options (tests pass "-c fsync=off")
#   pg.sh stop  DIR          stop it (fast)
#   pg.sh url   DIR PORT     print the superuser URL
#   pg.sh replica DIR PRIMARY_PORT
#                            make DIR a streaming replica of the cluster on
#                            127.0.0.1:PRIMARY_PORT (pg_basebackup -R)
#   pg.sh promote DIR        promote the replica in DIR to a primary
# initdb refuses to run as root, so as root the cluster belongs to "postgres".
set -euo pipefail

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$pgbin" ] || { echo "pg.sh: no PostgreSQL server found" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

superuser() { if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi; }

cmd=${1:?usage: pg.sh init|start|stop|url DIR [PORT]}
dir=${2:?missing DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

case "$cmd" in
  init)
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      mkdir -p "$dir/data"
      [ "$(id -u)" -eq 0 ] && chown postgres: "$dir" "$dir/data"
      chmod 700 "$dir" "$dir/data"
      as_owner "$pgbin/initdb" -D "$dir/data" -A trust -U "$(superuser)" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    ;;
  start)
    port=${3:?missing PORT}
    as_owner "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='${PG_LISTEN-127.0.0.1}' -p $port -k $dir -c max_connections=300 ${PG_EXTRA:-}" start >/dev/null \
      || { tail -20 "$dir/server.log" >&2; exit 1; }
    ;;
  replica)
    primary=${3:?missing PRIMARY_PORT}
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      mkdir -p "$dir/data"
      [ "$(id -u)" -eq 0 ] && chown postgres: "$dir" "$dir/data"
      chmod 700 "$dir" "$dir/data"
      as_owner "$pgbin/pg_basebackup" -h 127.0.0.1 -p "$primary" -U "$(superuser)" -D "$dir/data" \
        -R -X stream -c fast >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
    fi
    ;;
  promote)
    as_owner "$pgbin/pg_ctl" -D "$dir/data" -w -t 60 promote >/dev/null
    ;;
  stop)
    as_owner "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    ;;
  url)
    port=${3:?missing PORT}
    echo "postgres://$(superuser)@127.0.0.1:$port/postgres?sslmode=disable"
    ;;
  socket-url)
    # URL of database $4 for role $5 over the cluster's private socket.
    port=${3:?missing PORT}
    echo "postgres://${5:-$(superuser)}@/${4:-postgres}?host=$dir&port=$port&sslmode=disable"
    ;;
  *)
    echo "pg.sh: unknown command $cmd" >&2; exit 2 ;;
esac
