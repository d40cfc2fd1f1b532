#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-DUPD_FUZZ=ON: everything under
# -fsanitize=fuzzer,address,undefined) in build/fuzz and runs each one for a
# bounded time on a scratch copy of its seed corpus. Any crash, leak,
# sanitizer report or hang (an input taking longer than FUZZ_TIMEOUT seconds)
# fails the script; libFuzzer leaves the offending input as crash-*, leak-* or
# timeout-* in build/fuzz/artifacts/<target>/.
#
# Adding a fuzzer: write fuzz/<name>.cpp with LLVMFuzzerTestOneInput and add
#   upd_fuzz_target(<name> SOURCES <name>.cpp <product sources or none>
#                   LIBS <libraries> SEEDS <folders of seed inputs>)
# to fuzz/CMakeLists.txt. This script finds it through build/fuzz/fuzz/<name>.seeds.
#
# Environment: FUZZ_SECONDS (per target, default 20), FUZZ_TIMEOUT (per input,
# default 10), JOBS (build jobs), FUZZ_ONLY (run only the named target).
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
  echo "fuzz: $name for ${FUZZ_SECONDS}s"
  # The first folder collects new inputs; the seed folders are only read.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$binary" -max_total_time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "${seed_dirs[@]}" \
    >"build/fuzz/$name.log" 2>&1 || {
      tail -60 "build/fuzz/$name.log" >&2
      echo "fuzz: $name FAILED (see build/fuzz/$name.log)" >&2
      exit 1
    }
  grep -E "^(stat::number_of_executed_units|Done)" "build/fuzz/$name.log" || true
done
echo "fuzz: all targets clean"
