#!/usr/bin/env bash
# Installs, builds and runs the whole test suite; the test environment (private cupsd, SANE,
# capture servers) is started and stopped by the suite itself. --sanitize uses the ASan/UBSan build.
# Then a short fuzzing run: every fuzz target for 60 seconds, all at once (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
if [[ "${1:-}" == --sanitize ]]; then
  build_dir=build-asan
fi
scripts/build.sh "$@"
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$(nproc)"
scripts/fuzz.sh 60
