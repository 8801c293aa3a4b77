#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy over the given files, or over
# every source file under src/ when none are given. Uses the compile commands
# of the optimised build (build/, configured when missing). Prints the
# findings and a count per check; fails when there is any.
#   scripts/tidy.sh [FILES...]
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=${CLANG_TIDY:-clang-tidy}
command -v "$tidy" >/dev/null || { echo "tidy.sh: $tidy not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
build=${ORRERY_BUILD_DIR:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cc')
fi

out=$(mktemp /tmp/orrery-tidy.XXXXXX)
trap 'rm -f "$out"' EXIT
printf '%s\n' "${files[@]}" |
  xargs -P "${ORRERY_JOBS:-4}" -n 1 "$tidy" -p "$build" --quiet 2>/dev/null >"$out" || true
# One finding per "file:line:col: warning: ... [check]" line, each reported once.
findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$out" | sort -u || true)
if [ -z "$findings" ]; then
  echo "tidy.sh: no findings in ${#files[@]} files"
  exit 0
fi
printf '%s\n' "$findings"
echo "== findings per check"
printf '%s\n' "$findings" | sed -n 's/.*\[\([^]]*\)\]$/\1/p' | sort | uniq -c | sort -rn
exit 1
