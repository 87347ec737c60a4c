#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its files, its dependencies,
# lintian, the desktop entries and the man page. As root (CI's throwaway machine) it also installs
# the package, runs the installed program and purges it again, checking nothing stays behind.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$build/package-check
fail() { echo "check-package: $*" >&2; exit 1; }

rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || { cat "$out.log"; fail "cpack failed"; }
deb=$(ls "$out"/vellumport_*.deb)

contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/vellumport ./usr/libexec/vellumport/vellumport-scan ./usr/share/applications/vellumport.desktop \
    ./etc/xdg/autostart/vellumport.desktop ./usr/lib/systemd/user/vellumport.service \
    ./usr/share/man/man1/vellumport.1.gz ./usr/share/doc/vellumport/copyright \
    ./usr/share/doc/vellumport/changelog.gz ./usr/share/doc/vellumport/README.md \
    ./usr/share/icons/hicolor/scalable/apps/vellumport.svg ./usr/share/icons/hicolor/48x48/apps/vellumport.png; do
  grep -q " $file\$" <<<"$contents" || fail "missing $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libcups2 libssl3 libqt6widgets6 libzip4 libnss3-tools; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -c conffiles) == 1 ]] || fail "no conffiles"

lintian --fail-on error "$deb" || fail "lintian reports errors"
for entry in vellumport.desktop vellumport-autostart.desktop; do
  problems=$(desktop-file-validate "$source_dir/packaging/$entry" 2>&1 | grep -v ': hint: ' || true)
  [[ -z $problems ]] || fail "$entry: $problems"
done
warnings=$(man --warnings -E UTF-8 -l "$source_dir/packaging/vellumport.1" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man page warnings: $warnings"

if [[ $(id -u) -eq 0 && -z ${VLPT_PACKAGE_NO_INSTALL:-} ]] && ! dpkg -s vellumport >/dev/null 2>&1; then
  scratch=$(mktemp -d)
  trap 'dpkg --purge vellumport >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  dpkg -i "$deb" >/dev/null
  version=$(env -i PATH=/usr/bin:/bin HOME="$scratch" LOCALAPPDATA="$scratch/data" VLPT_INSTALL_DIR="$scratch/install" \
    VLPT_SYSTEM_ROOT="$scratch/root" VLPT_PKEXEC=/bin/false /usr/bin/vellumport --version)
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "installed program said: $version"
  dpkg --purge vellumport >/dev/null
  while read -r _ _ _ _ _ path; do
    path=${path#.}
    [[ -z $path || -d $path ]] && continue
    [[ -e $path ]] && fail "left after purge: $path"
  done <<<"$contents"
  [[ -e /etc/xdg/autostart/vellumport.desktop ]] && fail "autostart entry left after purge"
fi
echo "check-package: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
