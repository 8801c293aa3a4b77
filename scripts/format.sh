#!/usr/bin/env bash
# Formats C++ files with the tree's .clang-format, or with --check only
# reports (and fails on) files that would change. Give files, or none for the
# C++ files changed against main (committed, staged or not). The tree as a
# whole is deliberately not reformatted: format what you touch.
#   scripts/format.sh [--check] [FILES...]
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
fmt=${CLANG_FORMAT:-clang-format}
command -v "$fmt" >/dev/null || { echo "format.sh: $fmt not found (scripts/install-deps.sh installs it)" >&2; exit 2; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  base=$(git merge-base HEAD "${ORRERY_BASE_BRANCH:-main}")
  mapfile -t files < <({ git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } |
    grep -E '\.(cc|h)$' | sort -u)
fi
[ ${#files[@]} -eq 0 ] && { echo "format.sh: no C++ files to look at"; exit 0; }

status=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if [ $check -eq 1 ]; then
    if ! "$fmt" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - ; then
      status=1
    fi
  else
    "$fmt" --style=file -i "$f"
  fi
done
exit $status
