#!/usr/bin/env bash
# Builds the tree and runs every test: first under AddressSanitizer + UBSan,
# then the threaded tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

cmake -S . -B build/asan -DUPD_SANITIZE=address >/dev/null
cmake --build build/asan -j "$JOBS"
(cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 600)

cmake -S . -B build/tsan -DUPD_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$JOBS"
(cd build/tsan && ctest --output-on-failure -j "$JOBS" --timeout 600 -L threaded --no-tests=ignore)

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
echo "ALL TESTS PASSED"
