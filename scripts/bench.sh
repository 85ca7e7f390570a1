#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each; every one prints its "ratio" lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
status=0
for b in build/release/bench/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2 || status=1
done
exit $status
