#!/usr/bin/env bash
# Installs, builds the fuzz targets with clang into build-fuzz/, runs their seeds and regressions
# once, then fuzzes each target in parallel and prints per target the executions, the time and
# the findings. Exits non-zero when any target fails or finds something.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]        each target for SECONDS (default 60)
#   scripts/fuzz.sh --runs N --max-time S [TARGET...]
#                                                each target until N executions or S seconds
#   scripts/fuzz.sh --list                       the target names
#
# Findings land in build-fuzz/findings/<target>/ (each also minimised as *.min); the corpus a
# run grows is kept in build-fuzz/corpus/<target>/ for the next run; logs in build-fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-fuzz
seconds=60
runs=
targets=()
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --max-time) seconds=$2; shift 2 ;;
    --list) awk '/^[a-z]/ { print $1 }' fuzz/targets.txt; exit 0 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) seconds=$1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

declare -A flags
while read -r name _ rest; do
  flags[$name]=$rest
done < <(grep '^[a-z]' fuzz/targets.txt)
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(awk '/^[a-z]/ { print $1 }' fuzz/targets.txt)
fi
for target in "${targets[@]}"; do
  [[ -n "${flags[$target]+set}" ]] || { echo "no fuzz target $target (scripts/fuzz.sh --list)" >&2; exit 2; }
done

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DVLPT_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir" --target $(printf 'fuzz_%s ' "${targets[@]}")

# Seeds and regressions first: each input once.
pattern=$(IFS='|'; echo "${targets[*]}")
ctest --test-dir "$build_dir" -L fuzz -R "^fuzz\\.($pattern)\\." --output-on-failure -j "$(nproc)"

# What the targets write goes to a private folder, in memory when there is one.
tmp_base=$PWD/$build_dir
[[ -d /dev/shm && -w /dev/shm ]] && tmp_base=/dev/shm
run_tmp=$(mktemp -d "$tmp_base/vlpt-fuzz.XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
work=$PWD/$build_dir/fuzz/work
mkdir -p "$work/home" "$build_dir/logs"

run_target() {
  local target=$1 corpus=$build_dir/corpus/$1 findings=$build_dir/findings/$1 log=$build_dir/logs/$1.log
  mkdir -p "$corpus" "$findings" "$run_tmp/$target"
  local limit=(-max_total_time="$seconds")
  [[ -n "$runs" ]] && limit+=(-runs="$runs")
  local dict=()
  [[ -f fuzz/dict/$target.dict ]] && dict=(-dict="fuzz/dict/$target.dict")
  local start=$SECONDS status=0
  # shellcheck disable=SC2086  # the flags are words
  env HOME="$work/home" VLPT_SYSTEM_ROOT="$work/system-root" VLPT_INSTALL_DIR="$work/install" \
      VLPT_PKEXEC="$work/no-pkexec" TMPDIR="$run_tmp/$target" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build_dir/fuzz_$target" ${flags[$target]} "${limit[@]}" "${dict[@]}" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  echo "$status $((SECONDS - start))" >"$build_dir/logs/$target.result"
  # Each finding is minimised for fuzz/regressions/<target>/.
  local crash
  for crash in "$findings"/*; do
    [[ -f "$crash" && "$crash" != *.min ]] || continue
    env TMPDIR="$run_tmp/$target" "$build_dir/fuzz_$target" ${flags[$target]} -minimize_crash=1 -max_total_time=60 \
      -exact_artifact_path="$crash.min" "$crash" >>"$log.minimise" 2>&1 || true
  done
}

echo "Fuzzing ${targets[*]}: ${seconds} s each${runs:+ or $runs executions}, in parallel"
for target in "${targets[@]}"; do
  # Only this run's targets: a run of other targets beside it keeps its own.
  rm -rf "$build_dir/findings/$target"
  rm -f "$build_dir/logs/$target.result"
  run_target "$target" &
done
wait

final_stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }
failed=0
printf '\n%-16s %12s %8s %10s %8s  %s\n' target executions seconds exec/s rss_mb findings
for target in "${targets[@]}"; do
  log=$build_dir/logs/$target.log
  status=1 elapsed=?
  [[ -f "$build_dir/logs/$target.result" ]] && read -r status elapsed <"$build_dir/logs/$target.result"
  executions=$(final_stat number_of_executed_units "$log")
  rate=$(final_stat average_exec_per_sec "$log")
  rss=$(final_stat peak_rss_mb "$log")
  found=$(find "$build_dir/findings/$target" -type f ! -name '*.min' -printf '%f ' 2>/dev/null || true)
  if [[ "$status" != 0 || -n "$found" ]]; then
    failed=1
    reason=$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|property broken|runtime error' "$log" || echo "exit $status")
    found="${found:-none saved} ($reason; see $log)"
  fi
  printf '%-16s %12s %8s %10s %8s  %s\n' "$target" "${executions:-?}" "$elapsed" "${rate:-?}" "${rss:-?}" "${found:-none}"
done
if ((failed)); then
  echo "Findings: minimised inputs are beside them as *.min; keep each in fuzz/regressions/<target>/." >&2
fi
exit "$failed"
