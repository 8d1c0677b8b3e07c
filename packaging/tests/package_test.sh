#!/usr/bin/env bash
# Installs the package into a temporary root (dpkg --root, maintainer scripts run outside a chroot
# with DPKG_ROOT set) and checks what an administrator relies on: the layout, the units and their
# order, key material created once and never overwritten, kept on remove, deleted on purge; then
# runs lintian and systemd-analyze on what was installed.
#   packaging/tests/package_test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "$1")
root=$(mktemp -d /tmp/qbx-package.XXXXXX)
trap 'rm -rf "$root"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null "$@" >"$root.log" 2>&1 || { cat "$root.log"; return 1; }
  rm -f "$root.log"
}
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"

echo "== lintian"
lintian_out=$(lintian --no-tag-display-limit "$deb" 2>&1 || true)
echo "$lintian_out"
check "lintian reports no error" bash -c '! grep -q "^E:" <<<"$1"' _ "$lintian_out"

echo "== install"
dpkg_root -i "$deb"
for program in QBXFlt QBX_S qbxsc qbxpending qbxctl QBX_M Unrig qbxinf; do
  check "program $program installed" test -x "$root/opt/QBX/$program"
done
check "language files installed" test -f "$root/opt/QBX/Lang/ENGLISH.ini"
check "settings file created 0600" test "$(stat -c %a "$root/opt/QBX/QBX.ini")" = 600
key=$root/etc/qbx/keymaterial
check "key material created" test -s "$key"
check "key material is 0600 root" test "$(stat -c '%a %u' "$key")" = "600 0"
check "/etc/qbx is 0700" test "$(stat -c %a "$root/etc/qbx")" = 700
wants=$root/etc/systemd/system/multi-user.target.wants
for unit in qbxflt.service qbx-s.service qbxpending.service; do
  check "$unit enabled" test -L "$wants/$unit"
done
units=$root/lib/systemd/system
check "the filter starts before the database server and the service" \
  grep -qx 'Before=mssql-server.service qbx-s.service' "$units/qbxflt.service"
check "the service requires the filter" grep -qx 'Requires=qbxflt.service' "$units/qbx-s.service"
check "the database server requires the filter" \
  grep -qx 'Requires=qbxflt.service' "$units/mssql-server.service.d/qbx.conf"

echo "== systemd-analyze verify"
# The targets the units name come from this machine's systemd.
cp -n /lib/systemd/system/*.target "$units/" 2>/dev/null || true
verify=$(cd "$units" && systemd-analyze verify --man=no --root="$root" qbxflt.service qbx-s.service qbxpending.service 2>&1 || true)
echo "${verify:-(no findings)}"
check "systemd-analyze verify has no findings" test -z "$verify"
for unit in qbxflt.service qbx-s.service; do
  systemd-analyze security --offline=true --root="$root" "$unit" 2>/dev/null | tail -n 1
done

echo "== reinstall keeps the key material and the settings"
before=$(sha256sum "$key")
echo "# administrator's line" >> "$root/opt/QBX/QBX.ini"
dpkg_root -i "$deb"
check "key material unchanged by an upgrade" test "$(sha256sum "$key")" = "$before"
check "settings kept by an upgrade" grep -q "administrator's line" "$root/opt/QBX/QBX.ini"

echo "== remove keeps the key material"
dpkg_root -r qbx
check "programs removed" test ! -e "$root/opt/QBX/QBX_S"
check "key material kept on remove" test "$(sha256sum "$key")" = "$before"
check "units disabled" test ! -e "$wants/qbxflt.service"

echo "== purge deletes it"
dpkg_root -P qbx
check "key material deleted on purge" test ! -e "$root/etc/qbx"

echo "== package test: $failures failed"
[ "$failures" -eq 0 ]
