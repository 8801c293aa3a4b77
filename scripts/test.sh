#!/usr/bin/env bash
# Installs, builds and runs the whole test suite against a throwaway
# PostgreSQL cluster: once under ASan+UBSan, fuzzers for a bounded time, the
# concurrency-heavy tests under ThreadSanitizer, then the optimised build
# (whose ctest summary ends the output). Compiler warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRERY_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORRERY_SANITIZE=ON -DORRERY_BENCH=OFF -DORRERY_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"

pgdir=$(mktemp -d /tmp/orrery-pg.XXXXXX)
cleanup() {
  scripts/pg.sh stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pgport=$(scripts/free-port.sh)
scripts/pg.sh init "$pgdir"
PG_EXTRA="-c fsync=off -c synchronous_commit=off" scripts/pg.sh start "$pgdir" "$pgport"
export ORRERY_TEST_PG_URL=$(scripts/pg.sh url "$pgdir" "$pgport")
export ORRERY_TEST_PG_DIR=$pgdir ORRERY_TEST_PG_PORT=$pgport
export ORRERY_SOURCE_DIR=$root

if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh "${ORRERY_FUZZ_SECONDS:-30}"
fi

echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 ORRERY_BINARY="$root/build-asan/orrery" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE nosan

echo "== concurrency tests under ThreadSanitizer"
ORRERY_WERROR=ON ORRERY_JOBS="$jobs" scripts/tsan.sh

echo "== tests, optimised build"
ORRERY_BINARY="$root/build/orrery" ctest --test-dir build --output-on-failure -j "$jobs"
