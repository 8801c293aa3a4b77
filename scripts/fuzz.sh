#!/usr/bin/env bash
# Builds every libFuzzer target listed in fuzz/CMakeLists.txt (lines
# "orrery_fuzz_target(<name> ...)") with clang in build-fuzz, and runs each for
# the given number of seconds (default 60) over a scratch copy of its seeds in
# fuzz/corpus/<name>/, so the repository stays clean. Prints the executions
# run; fails when a target crashes, leaks, hangs or breaks an assertion, and
# keeps the offending input under build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz
targets=$(sed -n 's/^orrery_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
if [ -z "$targets" ]; then
  echo "fuzz.sh: no targets in fuzz/CMakeLists.txt" >&2
  exit 1
fi

# The libraries get coverage instrumentation too, or the fuzzer is blind.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DORRERY_FUZZ=ON -DORRERY_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "${ORRERY_JOBS:-$(nproc)}" --target $targets

work=$(mktemp -d /tmp/orrery-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for t in $targets; do
  mkdir -p "$work/$t"
  if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$work/$t/"; fi
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10
        -artifact_prefix="$work/$t-")
  if [ -f "fuzz/$t.dict" ]; then args+=(-dict="fuzz/$t.dict"); fi
  echo "== fuzzing $t for $seconds s"
  if "$build/fuzz/$t" "${args[@]}" "$work/$t" >"$work/$t.log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 40 "$work/$t.log"
    mkdir -p "$build/crashes"
    find "$work" -maxdepth 1 -type f -name "$t-*" -exec cp {} "$build/crashes/" \;
    echo "inputs kept in $build/crashes/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)
  echo "$t: ${runs:-?} executions, $result"
done
exit $status
