#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh <debug|release|tsan|demo|fuzz> [targets...]
# TESKAL_JOBS caps the parallel jobs (default: every CPU). TESKAL_BUILD_IDLE=1 configures and compiles as
# idle-time work (SCHED_IDLE): ./test builds the trees of its last suites while the earlier ones run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
shift || true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths relative to the checkout, and the build folder left out of the hash: a fresh clone elsewhere (CI's)
# finds what another checkout compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
jobs=${TESKAL_JOBS:-$(nproc)}
# The web front end's dist/ is embedded by the C++ build, so it is built first.
scripts/web.sh build
# One build of a tree at a time: a second ./test (or ./run) of this checkout waits here for the first one's
# build of the same tree, then finds it done. Ninja itself takes no lock, and two of them in one tree write
# the same files.
mkdir -p build
exec {lock}>>"build/$preset.lock"
flock "$lock"
# Configured once; afresh when the presets changed since (a tree keeps its cache otherwise, and a cache
# cannot take another compiler).
idle=()
[[ ${TESKAL_BUILD_IDLE:-} == 1 ]] && idle=(chrt --idle 0)
if [[ ! -f build/$preset/build.ninja || CMakePresets.json -nt build/$preset/CMakeCache.txt ]]; then
  "${idle[@]}" cmake --preset "$preset" --fresh >/dev/null
fi
if (($#)); then
  "${idle[@]}" cmake --build "build/$preset" -j"$jobs" --target "$@"
else
  "${idle[@]}" cmake --build "build/$preset" -j"$jobs"
fi
