#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, on a working corpus that starts
# from the committed seeds (fuzz/corpus/<target>/) and grows between runs.
#
#   run_fuzzers.sh BINDIR SECONDS [TARGET...]
#
# BINDIR holds the fuzz_<target> programs; the working corpus and any
# crashing input go under BINDIR/fuzz-work and BINDIR/fuzz-artifacts.
# Prints, per target, the number of inputs fuzzed; exits non-zero when a
# target found a crash, leak or sanitizer report (the input is kept; copy
# it into fuzz/regressions/<target>/ so the tests replay it).
set -euo pipefail
bindir=$(cd "$1" && pwd)
secs=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(container_reader restore view_replay)
src=$(cd "$(dirname "$0")" && pwd)
work=$bindir/fuzz-work
art=$bindir/fuzz-artifacts
status=0
total=0
for t in "${targets[@]}"; do
  if [ ! -x "$bindir/fuzz_$t" ]; then
    status=1
    echo "fuzz $t: FAILED: $bindir/fuzz_$t is not built"
    continue
  fi
  mkdir -p "$work/$t" "$art/$t"
  if [ -d "$src/corpus/$t" ]; then cp -n "$src/corpus/$t"/* "$work/$t"/ 2>/dev/null || true; fi
  args=(-max_total_time="$secs" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048
        -artifact_prefix="$art/$t/")
  if [ -f "$src/dicts/$t.dict" ]; then args+=(-dict="$src/dicts/$t.dict"); fi
  log=$art/$t.log
  if "$bindir/fuzz_$t" "${args[@]}" "$work/$t" >"$log" 2>&1; then
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    n=${n:-0}
    total=$((total + n))
    echo "fuzz $t: $n inputs fuzzed in ${secs}s, crashes 0 (corpus $(ls "$work/$t" | wc -l) inputs)"
  else
    status=1
    echo "fuzz $t: FAILED; last lines of $log:"
    tail -n 40 "$log"
    echo "fuzz $t: crashing input(s) in $art/$t/; copy them into fuzz/regressions/$t/"
  fi
done
echo "fuzz: $total inputs fuzzed in all"
exit $status
