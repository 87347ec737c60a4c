#!/usr/bin/env bash
# Installs the dependencies and builds into build/ (or build-asan/ with --sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=()
if [[ "${1:-}" == --sanitize ]]; then
  build_dir=build-asan
  cmake_args+=(-DVLPT_SANITIZE=ON)
  shift
fi

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
