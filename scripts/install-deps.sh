#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with.
# Quick when they are all present: dpkg is asked first, apt only for what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # fuzzing (libFuzzer) and the ThreadSanitizer build
  clang libclang-rt-14-dev
  # libraries
  libboost-dev libssl-dev nlohmann-json3-dev libpugixml-dev libzip-dev
  libcups2-dev libcairo2-dev libpango1.0-dev libfontconfig1-dev
  libpoppler-glib-dev libfreeimage-dev libsane-dev libjpeg-dev libpng-dev libtiff-dev libmagic-dev qt6-base-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the anchor of the text benchmark
  paps
  # the Windows build: mingw-w64 with POSIX threads, GoogleTest's sources, Wine for its tests
  g++-mingw-w64-x86-64-posix googletest wine64
  # test environment
  cups cups-daemon cups-client cups-ipp-utils printer-driver-cups-pdf
  sane-utils libsane1 socat xvfb xauth poppler-utils qpdf img2pdf fonts-dejavu-core python3-websockets
  libnss3-tools ca-certificates openssl
  # Word and Excel documents are converted to PDF by LibreOffice, without its windows;
  # a protected one is opened with its password through LibreOffice's scripting bridge
  libreoffice-writer-nogui libreoffice-calc-nogui python3-uno
  # the Debian package: icons, its checks
  librsvg2-bin lintian desktop-file-utils dpkg-dev man-db
  # the real browser of the end-to-end trust test and of the client library's tests
  chromium
  # screenshots of the windows under Xvfb: a tray host and a window manager
  trayer openbox
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done
# Node.js and npm build and test the client library (clients/js); Debian's unless some Node.js is
# there already (another vendor's nodejs package carries npm and conflicts with Debian's).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Another install on the machine (a package being configured) holds dpkg's lock for a while: wait.
lock=(-o DPkg::Lock::Timeout=900)
"${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
