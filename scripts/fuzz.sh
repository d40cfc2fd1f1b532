#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-DUPD_FUZZ=ON: everything under
# -fsanitize=fuzzer,address,undefined) in build/fuzz and runs the targets side
# by side, each for a bounded time on a scratch copy of its seed corpus. Any
# crash, leak, sanitizer report or hang (an input taking longer than
# FUZZ_TIMEOUT seconds) in any target fails the script, with the end of that
# target's log; libFuzzer leaves the offending input as crash-*, leak-* or
# timeout-* in build/fuzz/artifacts/<target>/.
#
# Adding a fuzzer: write fuzz/<name>.cpp with LLVMFuzzerTestOneInput and add
#   upd_fuzz_target(<name> SOURCES <name>.cpp <product sources or none>
#                   LIBS <libraries> SEEDS <folders of seed inputs>)
# to fuzz/CMakeLists.txt. This script finds it through build/fuzz/fuzz/<name>.seeds.
#
# Environment: FUZZ_SECONDS (per target, default 20), FUZZ_TIMEOUT (per input,
# default 10), JOBS (build jobs), FUZZ_JOBS (targets at a time, default one per
# core), FUZZ_ONLY (run only the named target).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DUPD_FUZZ=ON -DUPD_TESTS=OFF -DUPD_SANITIZE=none >/dev/null
cmake --build build/fuzz -j "$JOBS" --target fuzz_all

shopt -s nullglob
seed_files=(build/fuzz/fuzz/*.seeds)
if [ ${#seed_files[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets" >&2
  exit 1
fi
# The targets run side by side, FUZZ_JOBS at a time (default: one per core),
# each within its own FUZZ_SECONDS; the first folder of a target collects new
# inputs, its seed folders are only read.
FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)}
declare -A running=() # pid -> target name
failed=()

finish() { # pid status
  local name=${running[$1]}
  unset "running[$1]"
  if [ "$2" -ne 0 ]; then
    failed+=("$name")
  else
    echo "fuzz: $name clean"
    grep -E "^(stat::number_of_executed_units|Done)" "build/fuzz/$name.log" || true
  fi
}

wait_for_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  finish "$pid" "$status"
}

for seeds in "${seed_files[@]}"; do
  name=$(basename "$seeds" .seeds)
  if [ -n "${FUZZ_ONLY:-}" ] && [ "$name" != "$FUZZ_ONLY" ]; then continue; fi
  binary=build/fuzz/fuzz/$name
  corpus=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts/$name/
  rm -rf "$corpus" && mkdir -p "$corpus" "$artifacts"
  seed_dirs=()
  while IFS= read -r dir; do
    [ -n "$dir" ] && seed_dirs+=("$dir")
  done <"$seeds"
  while [ ${#running[@]} -ge "$FUZZ_JOBS" ]; do wait_for_one; done
  echo "fuzz: $name for ${FUZZ_SECONDS}s"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$binary" -max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "${seed_dirs[@]}" \
    >"build/fuzz/$name.log" 2>&1 &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do wait_for_one; done

if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "---- fuzz: $name (build/fuzz/$name.log, last lines)" >&2
    tail -60 "build/fuzz/$name.log" >&2
    echo "fuzz: $name FAILED (see build/fuzz/$name.log)" >&2
  done
  exit 1
fi
echo "fuzz: all targets clean"
