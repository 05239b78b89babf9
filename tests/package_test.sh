#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what an integrator
# relies on: the file list, the conffile, the packaged configuration, the
# maintainer scripts, the systemd unit and lintian.
#   tests/package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$source_dir/scripts/package" --build-dir "$build_dir" --output "$work")
[ -f "$deb" ] || fail "no package written"

# Files and links, without directories.
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ {print ($7 ? $6 " -> " $8 : $6)}' "$work/listing" | sed 's|^\./|/|' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
/etc/portvane/camera.json
/lib/systemd/system/portvane.service
/lib/udev/rules.d/60-portvane.rules
/opt/portvane/bin/portvane
/opt/portvane/bin/portvane-session
/opt/portvane/bin/sillpen
/opt/portvane/config -> /etc/portvane
/opt/portvane/lib/libtarnbus.so.1.0.12
/usr/share/doc/portvane/README.md
/usr/share/doc/portvane/changelog.gz
/usr/share/doc/portvane/copyright
/usr/share/lintian/overrides/portvane
LIST
diff -u "$work/expected" "$work/files" || fail "file list differs"
for dir in models masks; do
  grep -q " ./opt/portvane/$dir/\$" "$work/listing" || fail "no /opt/portvane/$dir directory"
done

dpkg-deb -e "$deb" "$work/DEBIAN"
[ "$(cat "$work/DEBIAN/conffiles")" = "/etc/portvane/camera.json" ] || fail "conffiles: $(cat "$work/DEBIAN/conffiles")"
grep -q '^Depends: adduser, .*libusb-1.0-0' "$work/DEBIAN/control" || fail "dependencies: $(grep Depends "$work/DEBIAN/control")"
for script in postinst prerm postrm; do
  [ -x "$work/DEBIAN/$script" ] || fail "$script is not executable"
  sh -n "$work/DEBIAN/$script" || fail "$script does not parse"
done

# The packaged configuration is the default one with absolute model and mask
# paths (the config link is resolved physically, so ../ would leave /etc).
dpkg-deb -x "$deb" "$work/root"
sed -e 's|"/opt/portvane/models"|"../models"|' -e 's|"/opt/portvane/masks/|"../masks/|' \
  "$work/root/etc/portvane/camera.json" | diff -u "$source_dir/config/camera.json" - || fail "packaged configuration"
grep -q '"/opt/portvane/models"' "$work/root/etc/portvane/camera.json" || fail "engine directory not absolute"

# The unit, against this machine's systemd units beside the package's files.
if command -v systemd-analyze >/dev/null && [ -d /lib/systemd/system ]; then
  cp -an /lib/systemd/system/. "$work/root/lib/systemd/system/"
  verify=$(systemd-analyze verify --root="$work/root" /lib/systemd/system/portvane.service 2>&1) || fail "$verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi

report=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian: $report"
echo "package ok: $deb"
