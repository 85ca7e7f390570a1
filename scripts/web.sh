#!/usr/bin/env bash
# The web front end (apps/windows/web): installs its npm packages with `npm ci` when node_modules is missing or
# older than the lock file, and builds dist/ when a source changed since the last build.
#   scripts/web.sh [build]   install if needed, build if needed (what scripts/build.sh runs)
#   scripts/web.sh lint      the catalogue lint over whichever translation documents exist
#   scripts/web.sh bench     the locations-list benchmark in Chromium (prints a ratio line)
set -euo pipefail
web="$(cd "$(dirname "$0")/../apps/windows/web" && pwd)"
root="$(cd "$web/../../.." && pwd)"
cd "$web"
# One install or build at a time per checkout: `npm ci` starts by removing node_modules, which a second
# ./test beside the first would pull out from under it.
mkdir -p "$root/build"
exec {lock}>>"$root/build/web.lock"
flock "$lock"

node_ok() {
  command -v node >/dev/null && node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)'
}
if ! node_ok; then
  echo "web: Node 20.19 or later is needed (the machine's /usr/bin/node); found: $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi

install() {
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund --loglevel=error
    touch node_modules/.package-lock.json
  fi
}

build() {
  local stamp=.build-stamp
  if [[ -f dist/index.html && -f $stamp ]] &&
     [[ -z $(find src index.html vite.config.js package-lock.json node_modules/.package-lock.json -newer "$stamp" -print -quit) ]]; then
    return 0
  fi
  npx vite build --logLevel warn
  touch "$stamp"
}

case "${1:-build}" in
  build) install; build ;;
  lint) install; node tools/catalogue_lint.mjs ;;
  bench) install; build; node bench/locations_bench.mjs ;;
  *) echo "usage: scripts/web.sh [build|lint|bench]" >&2; exit 2 ;;
esac
