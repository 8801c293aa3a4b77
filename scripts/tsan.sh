#!/usr/bin/env bash
# Builds the concurrency-heavy tests (worker pool, connection pool, server,
# concurrent writes, the change log under writers, listings read on another
# thread, multigets fetching ahead) with ThreadSanitizer in build-tsan and
# runs them. Tests labelled "pg" need the environment
# scripts/test.sh sets up (ORRERY_TEST_PG_URL and friends); without it they
# skip themselves.
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."

tests=(base_test store_unit_test store_pool_pgtest store_objects_pgtest store_changes_pgtest dav_report_test front_server_test front_misbehaving_test)
build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRERY_TSAN=ON -DORRERY_BENCH=OFF \
  ${ORRERY_WERROR:+-DORRERY_WERROR=$ORRERY_WERROR} >/dev/null
cmake --build "$build" -j "${ORRERY_JOBS:-$(nproc)}" --target "${tests[@]}"

regex="^($(IFS='|'; echo "${tests[*]}"))\$"
# halt_on_error: a race fails the test instead of only being printed.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$build" --output-on-failure -j "${ORRERY_JOBS:-$(nproc)}" -R "$regex"
