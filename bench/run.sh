#!/usr/bin/env bash
# The whole benchmark from a fresh machine: installs the peers and tools it
# measures beside (when run as root where apt-get is; otherwise it names what
# is missing, and the benchmark skips each missing one with a line), builds
# the Release tree build-release, and writes bench/RESULTS.md and
# bench/results.svg from one run. Options go to rerido_bench after these
# (a later option wins), e.g. bench/run.sh --profiles small --results /tmp/r.md
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libsqlite3-dev liblmdb-dev redis-server valgrind libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "bench: installing ${missing[*]}"
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
      { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
  else
    echo "bench: not installed (each is left out of the run): ${missing[*]}" >&2
  fi
fi

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j"$(nproc)" --target rerido_bench

# A virtual machine that reports its free memory to the host (free page
# reporting) pays a fault in the host on the first use of memory freed more
# than page_reporting_delay_ms before: writes into the page cache were 3-7x
# slower 3 s after the files before them were deleted than at once. That cost
# falls on whichever system happens to reuse such memory, so the run holds
# reporting off (one hour) and puts the setting back when it ends.
reporting=/sys/module/page_reporting/parameters/page_reporting_delay_ms
if [ -w "$reporting" ]; then
  saved=$(cat "$reporting")
  trap 'echo "$saved" > "$reporting"' EXIT
  echo 3600000 > "$reporting"
fi
build-release/bench/rerido_bench --results bench/RESULTS.md --svg bench/results.svg "$@"
