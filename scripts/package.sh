#!/usr/bin/env bash
# Builds the Debian package into build/package/ (the build of scripts/build.sh, stripped).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
cpack --config build/CPackConfig.cmake -B build/package
ls build/package/*.deb
