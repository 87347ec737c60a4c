#!/usr/bin/env bash
# Installs, builds and runs the service; headless when there is no display. Extra arguments are
# passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
args=("$@")
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  args=(--headless "${args[@]}")
fi
exec build/vellumport "${args[@]}"
