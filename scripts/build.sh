#!/usr/bin/env bash
# Installs the dependencies and builds into build/, or build-asan/ with --sanitize (AddressSanitizer
# and UndefinedBehaviorSanitizer), or build-tsan/ with --tsan (ThreadSanitizer; the core and its
# tests only, without the Qt shell).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
cmake_args=()
case "${1:-}" in
  --sanitize)
    build_dir=build-asan
    cmake_args+=(-DVLPT_SANITIZE=ON)
    shift ;;
  --tsan)
    build_dir=build-tsan
    cmake_args+=(-DVLPT_TSAN=ON -DVLPT_BUILD_BENCH=OFF)
    shift ;;
esac

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
