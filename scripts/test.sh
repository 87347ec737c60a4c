#!/usr/bin/env bash
# Installs, builds and runs the whole test suite; the test environment (private cupsd, SANE,
# capture servers) is started and stopped by the suite itself. Without an option: the suite in
# build/, then the core's tests (all but the Qt shell) under ThreadSanitizer in build-tsan/.
# --sanitize: only the suite under AddressSanitizer and UBSan (build-asan/); --tsan: only the
# ThreadSanitizer run. The plain run ends with a short fuzzing run: every fuzz target for 60
# seconds, all at once (scripts/fuzz.sh). The client library (clients/js) is built and tested
# after the plain suite, its end-to-end test against build/vellumport in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

# The npm packages from the committed lock file (no browser download: the tests use Debian's
# chromium), then the package's own build and tests.
client() {
  (cd clients/js && npm ci --no-audit --no-fund --loglevel=error && VLPT_EXECUTABLE="$PWD/../../build/vellumport" npm test)
}

# run BUILD_FOLDER [build.sh option]
run() {
  local dir=$1
  shift
  scripts/build.sh "$@"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)"
}

case "${1:-}" in
  --sanitize) run build-asan --sanitize ;;
  --tsan) run build-tsan --tsan ;;
  "") run build; client; run build-tsan --tsan; scripts/fuzz.sh 60 ;;
  *) echo "usage: $0 [--sanitize | --tsan]" >&2; exit 2 ;;
esac
