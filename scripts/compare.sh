#!/usr/bin/env bash
# Runs the headless service and the anchor (a ws TLS server of bench/anchor, installed from the
# npm registry) side by side with the same clients, and prints each measure with its ratio.
# Environment: IDLE_SECONDS (60), PINGS (10000), LOAD_SECONDS (5).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
npm install --prefix bench/anchor --no-audit --no-fund --loglevel=error >/dev/null
exec node bench/anchor/compare.js build/vellumport
