#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a scratch root
# and checks that everything the systemd unit refers to is in place; then
# installs with a custom prefix and checks the unit follows it.
#   usage: package_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Prints the command's output only when it fails.
quiet() {
  if ! "$@" >"$tmp/cmd.log" 2>&1; then
    cat "$tmp/cmd.log" >&2
    echo "FAIL: $*" >&2
    exit 1
  fi
}
unitKey() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# Checks a unit against the tree it was installed into ($2 is the scratch
# root that the unit's absolute paths are relative to, empty for none).
checkUnit() {
  local unit=$1 root=$2
  [ -f "$unit" ] || { fail "no unit at $unit"; return; }
  local exec bin workdir
  exec=$(unitKey "$unit" ExecStart)
  bin=${exec%% *}
  case $bin in /*) ;; *) fail "ExecStart is not an absolute path: $exec" ;; esac
  [ -f "$root$bin" ] && [ -x "$root$bin" ] || fail "ExecStart binary $bin missing or not executable"
  workdir=$(unitKey "$unit" WorkingDirectory)
  [ -d "$root$workdir" ] || fail "WorkingDirectory $workdir missing"
  [ -f "$root$workdir/config.yaml.example" ] || fail "no config.yaml.example in $workdir"
  # The operator's config.yaml must never come from (or be replaced by) us.
  [ ! -e "$root$workdir/config.yaml" ] || fail "a config.yaml is installed"
  [ "$(unitKey "$unit" User)" = orrery ] || fail "unit does not run as orrery"
  local want
  for want in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
      Restart=on-failure WantedBy=multi-user.target; do
    grep -qx "$want" "$unit" || fail "unit lacks $want"
  done
}

# --- the Debian package ---------------------------------------------------
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out"
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb" >&2; exit 1; }
deb=${debs[0]}
root=$tmp/root
dpkg-deb -x "$deb" "$root"

unit=$root/usr/lib/systemd/system/orrery.service
checkUnit "$unit" "$root"
[ "$(unitKey "$unit" ExecStart)" = /usr/bin/orrery ] || fail "package ExecStart is not /usr/bin/orrery"
[ "$(unitKey "$unit" WorkingDirectory)" = /etc/orrery ] || fail "package WorkingDirectory is not /etc/orrery"
[ "$(unitKey "$unit" LimitNOFILE)" = 65536 ] || fail "package unit does not allow 65536 descriptors"
grep -q 'proxy_set_header Authorization \$http_authorization' \
  "$root/usr/share/doc/orrery/nginx-orrery.conf" 2>/dev/null || fail "nginx example missing or drops Authorization"

[ "$(dpkg-deb -f "$deb" Package)" = orrery ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
# Package names of the Depends field, one per line, versions dropped.
depNames=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
hasDep() { grep -qxF "$1" <<<"$depNames"; }
for p in bash adduser; do hasDep "$p" || fail "Depends lacks $p: $depends"; done
# Every shared library the packaged binary links directly must come from a
# declared dependency (the rest follow from those packages' own).
bin=$root/usr/bin/orrery
while read -r soname; do
  lib=$(ldd "$bin" | awk -v n="$soname" '$1 == n && $2 == "=>" {print $3}')
  [ -n "$lib" ] || { fail "cannot resolve $soname"; continue; }
  owner=""
  for candidate in "$lib" "$(readlink -f "$lib")" "/usr$lib" "${lib#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then
    fail "no Debian package owns $lib"
  elif ! hasDep "$owner"; then
    fail "Depends lacks $owner (for $soname): $depends"
  fi
done < <(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')

dpkg-deb -e "$deb" "$tmp/control"
if [ -f "$tmp/control/postinst" ]; then
  sh -n "$tmp/control/postinst" || fail "postinst is not valid sh"
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$tmp/control/postinst" |
    grep -q 'adduser --system.* orrery' || fail "postinst does not create the orrery user"
else
  fail "no postinst"
fi

# systemd's own reading of the unit, where it is available: unknown keys are
# only warned about, so treat any message as a fault.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/orrery|ExecStart=$root/usr/bin/orrery|" "$unit" >"$tmp/orrery.service"
  if ! out=$(systemd-analyze verify "$tmp/orrery.service" 2>&1) || grep -qiE 'unknown|invalid|failed to parse' <<<"$out"; then
    fail "systemd-analyze verify: $out"
  fi
fi

# --- cmake --install with another prefix ------------------------------------
prefix=$tmp/local
quiet cmake --install "$build" --prefix "$prefix"
unit=$prefix/lib/systemd/system/orrery.service
checkUnit "$unit" ""
[ "$(unitKey "$unit" ExecStart)" = "$prefix/bin/orrery" ] || fail "ExecStart does not follow the prefix"
[ "$(unitKey "$unit" WorkingDirectory)" = "$prefix/etc/orrery" ] || fail "WorkingDirectory does not follow the prefix"

if [ "$failures" -ne 0 ]; then
  echo "$failures packaging check(s) failed" >&2
  exit 1
fi
echo "packaging: $(basename "$deb") ok; Depends: $depends"
