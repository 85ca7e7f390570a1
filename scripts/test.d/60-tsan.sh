#!/usr/bin/env bash
# ThreadSanitizer over the test programs that run the multi-threaded runtime: the async layer, the transports
# and the pipe. Only these programs (and what they use) are built, in their own tree (build/tsan), so the
# suite stays cheap. A data race fails the test in which it happened. Prints "suite tsan: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
tests=(rt_tests tls_tests wg_transport_tests masque_h2_tests masque_h3_tests platform_pipe_tests
       win_pipe_session_tests win_pipe_load_tests)
# --build: only builds them (./test does so ahead, while the earlier suites run).
[[ ${1:-} == --build ]] && exec scripts/build.sh tsan "${tests[@]}"
# This run's logs: a second ./test beside this one has its own.
logs=$(mktemp -d "${TMPDIR:-/tmp}/teskal-tsan.XXXXXX")
trap 'rm -rf "$logs"' EXIT
if ! scripts/build.sh tsan "${tests[@]}" >"$logs/build.log" 2>&1; then
  grep -E 'error|FAILED|CMake Error' "$logs/build.log" | head -n 30
  echo "suite tsan: 0 passed, 1 failed"
  exit 0
fi

log=$logs/ctest.log
# The test programs not built here are listed by CTest as "<name>_NOT_BUILT"; they are left out.
(cd build/tsan && TSAN_OPTIONS="second_deadlock_stack=1 history_size=4" \
   ctest -j"${TESKAL_JOBS:-$(nproc)}" --timeout 300 --output-on-failure -E '_NOT_BUILT$') >"$log" 2>&1
grep -E '\*\*\*(Failed|Exception|Timeout)|WARNING: ThreadSanitizer|SUMMARY: ThreadSanitizer' "$log" | head -n 40
summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
if [[ -z "$summary" ]]; then
  tail -n 20 "$log"
  echo "suite tsan: 0 passed, 1 failed"
  exit 0
fi
total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
echo "suite tsan: $((total - bad)) passed, $bad failed"
