#!/usr/bin/env python3
"""Checks which project headers each layer under src/ may include.

Every library's include directory is src/, so the compiler would accept any
include; this check is what keeps the layers apart. Run by ctest
(include_rules); prints each offending line and fails when there is one.

Usage: check-includes.py [SRC_DIR]   (default: the src/ beside this script)
"""
import pathlib
import re
import sys

# Folder (relative to src/) -> include prefixes it may use. The longest
# matching folder decides; a prefix ending in "/" covers a whole folder.
RULES = {
    "base": ["base/"],
    "config": ["base/", "config/"],
    "ics": ["base/", "ics/"],
    "store": ["base/", "ics/", "store/calendar_store.h", "store/user_verifier.h"],
    "store/db": ["base/", "ics/", "config/", "store/calendar_store.h", "store/user_verifier.h", "store/db/"],
    "store/db/pg": ["base/", "store/db/pg/"],
    # The protocol layer sees the calendar seam, never the database.
    "dav": ["base/", "ics/", "dav/", "store/calendar_store.h"],
    # The front sees the password check only: no calendar API, no protocol.
    "front": ["base/", "front/", "store/user_verifier.h"],
}
# Outside libraries that belong to one layer alone: folder prefixes that may
# include them.
CONFINED = {
    # Recurrence and time-zone arithmetic stay inside the store.
    "libical/": ["store/db"],
}
# main.cc wires the subsystems together and may include any of them.
UNCHECKED = {"main.cc"}

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def rule_for(rel: pathlib.PurePosixPath):
    folder = str(rel.parent)
    best = None
    for key in RULES:
        if folder == key or folder.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    top = {p.name for p in src.iterdir() if p.is_dir()}
    faults = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cc"))
    if not files:
        print(f"check-includes: no sources under {src}", file=sys.stderr)
        return 2
    for path in files:
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        if str(rel) in UNCHECKED:
            continue
        key = rule_for(rel)
        if key is None:
            faults.append(f"{rel}: folder has no include rule; add one to {pathlib.Path(__file__).name}")
            continue
        allowed = RULES[key]
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            for lib, folders in CONFINED.items():
                if target.startswith(lib) and not any(
                        str(rel.parent) == f or str(rel.parent).startswith(f + "/") for f in folders):
                    faults.append(f"{rel}:{n}: only {', '.join(folders)}/ may include \"{target}\"")
            if target.split("/", 1)[0] not in top or "/" not in target:
                continue  # a system or third-party header
            if not any(target == a or (a.endswith("/") and target.startswith(a)) for a in allowed):
                faults.append(f"{rel}:{n}: {key}/ may not include \"{target}\"")
    for f in faults:
        print(f)
    if faults:
        print(f"check-includes: {len(faults)} include(s) break the layering", file=sys.stderr)
        return 1
    print(f"check-includes: {len(files)} files follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
