#!/usr/bin/env bash
# Comparative benchmark: Orrery and Radicale side by side on this machine.
# Builds Orrery in release mode, starts a throwaway PostgreSQL (with
# pg_stat_statements, and a pgbench database for its point-select rate), two
# Orrery instances on it (credentials remembered, as by default, and
# "auth_cache_seconds: 0", checked every time) and Radicale on free loopback
# ports, loads the same generated calendar (1,000 then 10,000 events, one PUT
# each) and prints a table per size, then a summary of every phase against
# the limits measured in the same run, which also goes to bench/RESULTS.txt
# (BENCH_SUMMARY=FILE elsewhere); then the change-detection figures of
# Orrery alone (sync_bench), which are added to the summary. Everything it
# started is stopped at the end, also on failure or Ctrl-C; BENCH_KEEP=1
# keeps the scratch folder (server logs, data) for a look; BENCH_ORRERY=PATH
# runs that orrery binary instead of building one.
# --filters times filtered calendar-queries on Orrery alone instead (10,000
# objects, 1% of them in the range asked for, 10% to-dos) and shows the
# database's plan for the candidates.
#
#   scripts/bench.sh [--only orrery|radicale] [--sizes 1000,10000] [--phases put,get,reports]
#                    [--threads N] [--get-seconds S] [--put-seconds S] [--reps R]
#   scripts/bench.sh --filters [--objects N] [--reps R]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

only=""
filters=""
extra=()
filter_extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    --filters) filters=1; only=orrery; shift ;;
    --objects) filter_extra+=("$1" "$2"); shift 2 ;;
    --sizes|--threads|--get-seconds|--put-seconds|--reps|--phases) extra+=("$1" "$2"); shift 2 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$only" in ""|orrery|radicale) ;; *) echo "bench.sh: --only orrery or radicale" >&2; exit 2 ;; esac
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }

scripts/install-deps.sh

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORRERY_BENCH=ON >/dev/null
targets=(caldav_compare)
[ -n "$filters" ] && targets=(caldav_filters)
orrery_bin=${BENCH_ORRERY:-}
if want orrery && [ -z "$orrery_bin" ]; then
  targets+=(orrery)
  orrery_bin=$root/$build/orrery
fi
want orrery && targets+=(sync_bench)
cmake --build "$build" -j 8 --target "${targets[@]}"

tmp=$(mktemp -d /tmp/orrery-bench.XXXXXX)
chmod 755 "$tmp"   # the PostgreSQL cluster may belong to another user
pids=()
pg_started=""
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "$pg_started" ] && scripts/pg.sh stop "$tmp/pg"
  if [ -n "${BENCH_KEEP:-}" ]; then echo "bench.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# waitPort PORT PID NAME LOG: until the server accepts connections.
waitPort() {
  for _ in $(seq 1 300); do
    if ! kill -0 "$2" 2>/dev/null; then
      echo "bench.sh: $3 exited during start:" >&2; tail -20 "$4" >&2; exit 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench.sh: $3 did not start listening on port $1" >&2; tail -20 "$4" >&2; exit 1
}

user=bench
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
hash=$(printf '%s' "$password" | htpasswd -niBC 10 "$user" | cut -d: -f2 | tr -d '\n')
args=()

if want orrery; then
  pgport=$(scripts/free-port.sh)
  scripts/pg.sh init "$tmp/pg"
  # Statement counts per request; stock settings otherwise (commits are
  # flushed to disk, as in production).
  PG_EXTRA="-c shared_preload_libraries=pg_stat_statements" scripts/pg.sh start "$tmp/pg" "$pgport"
  pg_started=1
  admin=$(scripts/pg.sh url "$tmp/pg" "$pgport")
  base=${admin%/postgres\?sslmode=disable}
  psql "$admin" -qc "CREATE DATABASE orrery" -c "CREATE DATABASE pgbench" >/dev/null
  dburl=$base/orrery?sslmode=disable
  psql "$dburl" -qc "CREATE EXTENSION pg_stat_statements" >/dev/null
  pgbench -i -q -s 1 "$base/pgbench?sslmode=disable" >"$tmp/pgbench-init.log" 2>&1 \
    || { cat "$tmp/pgbench-init.log" >&2; exit 1; }
  args+=(--pgbench "$base/pgbench?sslmode=disable")

  # startOrrery NAME CACHE_SECONDS TARGET_FLAGS: one instance on the shared
  # database; the second start finds the mirror in place.
  startOrrery() {
    local name=$1 cache=$2 flags=$3 port dir=$tmp/$1
    port=$(scripts/free-port.sh)
    mkdir -p "$dir"
    (umask 077; cat >"$dir/config.yaml" <<YAML
server:
  bind_address: "127.0.0.1:$port"
  auth_cache_seconds: $cache
database:
  url: "$dburl"
users:
  - name: $user
    password: "$hash"
calendars:
  - id: cal
    owner: $user
  - id: filtered
    owner: $user
YAML
    )
    (cd "$dir" && exec "$orrery_bin" >orrery.out 2>orrery.log) &
    pids+=($!)
    waitPort "$port" "$!" "$name" "$dir/orrery.log"
    [ "$name" = orrery ] && orrery_port=$port
    args+=(--target "name=$name,port=$port,user=$user,calendar=/$user/calendars/cal/,pid=$!,pg=$dburl$flags")
  }
  startOrrery orrery 300 ""
  startOrrery orrery-cold 0 ",cold=1,shared=1"
fi

if want radicale; then
  port=$(scripts/free-port.sh)
  mkdir -p "$tmp/radicale/collections"
  printf '%s:%s\n' "$user" "$hash" >"$tmp/radicale/users"
  # Stock settings except what a fair comparison needs: quiet logging and as
  # many parallel connections as the load generator opens.
  cat >"$tmp/radicale/config" <<INI
[server]
hosts = 127.0.0.1:$port
max_connections = $(( $(nproc) * 4 ))
[auth]
type = htpasswd
htpasswd_filename = $tmp/radicale/users
htpasswd_encryption = bcrypt
[rights]
type = owner_only
[storage]
filesystem_folder = $tmp/radicale/collections
[web]
type = none
[logging]
level = warning
mask_passwords = True
INI
  /usr/bin/radicale --config "$tmp/radicale/config" >"$tmp/radicale/log" 2>&1 &
  pids+=($!)
  waitPort "$port" "$!" radicale "$tmp/radicale/log"
  args+=(--target "name=radicale,port=$port,user=$user,calendar=/$user/cal/,pid=$!,mkcalendar=1,peer=1,storage=$tmp/radicale/collections/collection-root/$user/cal")
fi

if [ -n "$filters" ]; then
  [ -n "${extra[*]}" ] && filter_extra+=("${extra[@]}")
  echo "Orrery filtered-query benchmark, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
  BENCH_PASSWORD=$password BENCH_HASH=$hash "$build/caldav_filters" --port "$orrery_port" --user "$user" \
    --calendar "/$user/calendars/filtered/" --pg "$dburl" "${filter_extra[@]}"
  exit 0
fi

summary=${BENCH_SUMMARY:-$root/bench/RESULTS.txt}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Orrery comparative benchmark, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'), load average $load_start"
BENCH_PASSWORD=$password BENCH_HASH=$hash "$build/caldav_compare" "${args[@]}" "${extra[@]}" \
  --summary "$summary.tmp"
{
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)${BENCH_ORRERY:+ (server binary $BENCH_ORRERY)},"
  echo "load average (1, 5, 15 min) at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg);"
  echo "on a shared machine compare ratios taken in one run, not absolute figures."
  cat "$summary.tmp"
} >"$summary"
rm -f "$summary.tmp"
echo "bench.sh: summary written to $summary" >&2

if want orrery; then
  # Change detection in-process, on the same PostgreSQL (a database of its
  # own); its figures go to the summary too.
  {
    echo
    echo "Change detection (sync_bench), 10,000 events:"
    ORRERY_TEST_PG_URL=$admin "$build/bench/sync_bench" 10000
  } | tee -a "$summary"
fi
