#!/usr/bin/env bash
# Runs the headless service and the anchor (a ws TLS server of bench/anchor, installed from the
# npm registry) side by side with the same clients, and prints each measure with its ratio. The
# raw-job rows print on the private test environment's queue, against lp on the same queue.
# Environment: IDLE_SECONDS (60), PINGS (10000), LOAD_SECONDS (5), JOB_ROUNDS (7).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
npm install --prefix bench/anchor --no-audit --no-fund --loglevel=error >/dev/null
env_dir=$PWD/build/compare-env
scripts/testenv.sh start "$env_dir" >/dev/null
trap 'scripts/testenv.sh stop "$env_dir" >/dev/null' EXIT
export VLPT_TESTENV=$env_dir CUPS_SERVER=$env_dir/cups/cups.sock SANE_CONFIG_DIR=$env_dir/sane
node bench/anchor/compare.js build/vellumport
