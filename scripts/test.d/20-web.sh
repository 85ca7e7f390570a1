#!/usr/bin/env bash
# The web front end: catalogue lint and logic tests (Vitest), browser tests in Debian's Chromium against the built
# dist/ under the real content-security policy, and the size of the built script and style sheet.
# Prints "suite web: N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
web="$root/apps/windows/web"
fail() { echo "$1"; echo "suite web: 0 passed, 1 failed"; exit 0; }

"$root/scripts/web.sh" build || fail "web: install or build failed"
cd "$web"
# One run of this suite at a time per checkout: its report and the browser tests' screenshots go to one
# folder, which each run starts by emptying.
exec {lock}>>"$root/build/web-suite.lock"
flock "$lock"
rm -rf test-output
mkdir -p test-output
report=test-output/vitest.json
# A browser test waits on its page's frames as much as it computes: one worker more than there are cores
# keeps them busy (each worker runs one test file in its own browser).
workers=$((${TESKAL_JOBS:-$(nproc)} + 1))
npx vitest run --reporter=dot --reporter=json --outputFile.json="$report" --maxWorkers="$workers" --minWorkers=1 \
  >test-output/vitest.log 2>&1
grep -E '✗|×|FAIL|Error' test-output/vitest.log | head -n 40
node - "$report" <<'JS'
const fs = require('node:fs');
const zlib = require('node:zlib');
const path = require('node:path');
let passed = 0, failed = 0;
try {
  const r = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  passed += r.numPassedTests;
  failed += r.numFailedTests + (r.numTotalTestSuites > 0 && r.success === false && r.numFailedTests === 0 ? 1 : 0);
  for (const f of r.testResults) for (const a of f.assertionResults)
    if (a.status === 'failed') console.log('FAILED ' + a.fullName);
} catch (e) {
  console.log('web: no test report: ' + e.message);
  failed++;
}
// The built script and style sheet together, gzip-compressed, stay under 120 KB.
const assets = path.join('dist', 'assets');
const files = fs.readdirSync(assets).filter((f) => /\.(js|css)$/.test(f));
const size = files.reduce((n, f) => n + zlib.gzipSync(fs.readFileSync(path.join(assets, f)), { level: 9 }).length, 0);
const ok = files.filter((f) => f.endsWith('.js')).length === 1 && files.filter((f) => f.endsWith('.css')).length === 1;
console.log(`web: built script and style sheet, gzip -9: ${size} bytes (limit 120000, 120 KB)${ok ? '' : ' — expected one JS and one CSS'}`);
if (size < 120000 && ok) passed++; else failed++;
console.log(`suite web: ${passed} passed, ${failed} failed`);
JS
