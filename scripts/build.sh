#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh <debug|release|fuzz> [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
shift || true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=${TESKAL_JOBS:-$(nproc)}
# The web front end's dist/ is embedded by the C++ build, so it is built first.
scripts/web.sh build
if [[ ! -f build/$preset/build.ninja ]]; then
  cmake --preset "$preset" >/dev/null
fi
if (($#)); then
  cmake --build "build/$preset" -j"$jobs" --target "$@"
else
  cmake --build "build/$preset" -j"$jobs"
fi
