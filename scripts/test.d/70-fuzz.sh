#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time over its seed corpus.
# A crash, leak or sanitizer report fails that fuzzer. Prints "suite fuzz: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
# --build: only builds them (./test does so ahead, while the earlier suites run).
[[ ${1:-} == --build ]] && exec scripts/build.sh fuzz fuzzers
seconds=${TESKAL_FUZZ_SECONDS:-10}
# Targets that do costly work for every input (a WireGuard pair, RSA signatures) get twice the time.
slow=" fuzz_wg_handshake fuzz_token_finalize "
# This run's logs: a second ./test beside this one has its own.
logs=$(mktemp -d "${TMPDIR:-/tmp}/teskal-fuzz.XXXXXX")
trap 'rm -rf "$logs"' EXIT
if ! scripts/build.sh fuzz fuzzers >"$logs/build.log" 2>&1; then
  tail -n 30 "$logs/build.log"
  echo "suite fuzz: 0 passed, 1 failed"
  exit 0
fi
# One fuzzer: prints its result line.
run_one() {
  local f=$1 name seeds work scratch budget=$seconds
  name=$(basename "$f")
  [[ $slow == *" $name "* ]] && budget=$((seconds * 2))
  # Seed corpus: <source>/fuzz/corpus/<name>; new inputs go to a scratch copy so the tree stays clean.
  seeds=$(find . -path ./build -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
  work=$(mktemp -d)
  scratch=$(mktemp -d)  # the fuzzer's temporary folder (the stand-ins' files of the stored-file fuzzers)
  [[ -n "$seeds" ]] && cp -r "$seeds"/. "$work"/ 2>/dev/null
  if TMPDIR=$scratch "$f" -max_total_time="$budget" -rss_limit_mb=1024 -max_len=70000 -timeout=10 \
       -print_final_stats=1 -artifact_prefix=build/fuzz/ "$work" >"$logs/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$logs/$name.log" | grep -Eo '[0-9]+$' || echo '?') runs)"
  else
    echo "fuzz $name: FAILED (log: build/fuzz/$name.log)"
    grep -E 'ERROR|SUMMARY|==[0-9]+==' "$logs/$name.log" | head -n 10
    cp "$logs/$name.log" "build/fuzz/$name.log"
  fi
  rm -rf "$work" "$scratch"
}

# As many fuzzers at once as there are cores; each is single-threaded.
results=$(mktemp -d)
jobs=${TESKAL_JOBS:-$(nproc)}
i=0
while IFS= read -r f; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$f" > "$results/$(printf '%03d' $i)" &
  i=$((i + 1))
done < <(find build/fuzz -type f -name 'fuzz_*' -perm -u+x | sort)
wait
cat "$results"/* 2>/dev/null
passed=$(cat "$results"/* 2>/dev/null | grep -c '^fuzz .*: ok')
failed=$(cat "$results"/* 2>/dev/null | grep -c '^fuzz .*: FAILED')
rm -rf "$results"
echo "suite fuzz: $passed passed, $failed failed"
