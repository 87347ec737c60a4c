#!/usr/bin/env bash
# Builds and runs the benchmarks inside a private test environment. Extra arguments go to every
# benchmark (e.g. --benchmark_filter=Ping).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
env_dir=$PWD/build/bench-env
scripts/testenv.sh start "$env_dir"
trap 'scripts/testenv.sh stop "$env_dir"' EXIT
export VLPT_TESTENV=$env_dir CUPS_SERVER=$env_dir/cups/cups.sock SANE_CONFIG_DIR=$env_dir/sane
for bench in build/bench/bench_*; do
  echo "== ${bench##*/}"
  "$bench" "$@"
done
