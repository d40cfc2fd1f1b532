#!/usr/bin/env bash
# Builds the tree and runs every test: first under AddressSanitizer + UBSan,
# then the threaded tests again under ThreadSanitizer. A compiler warning fails
# the build (UPD_WERROR=OFF in the environment lets it pass).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
UPD_WERROR=${UPD_WERROR:-ON}

cmake -S . -B build/asan -DUPD_SANITIZE=address -DUPD_WERROR="$UPD_WERROR" >/dev/null
cmake --build build/asan -j "$JOBS"
(cd build/asan && ctest --output-on-failure -j "$JOBS" --timeout 600)

# Only what the threaded tests run is built under ThreadSanitizer.
cmake -S . -B build/tsan -DUPD_SANITIZE=thread -DUPD_WERROR="$UPD_WERROR" >/dev/null
cmake --build build/tsan -j "$JOBS" --target upd_threaded_tests
(cd build/tsan && ctest --output-on-failure -j "$JOBS" --timeout 600 -L threaded --no-tests=ignore)

# The README's first run: a simulated headset updated from the command line
# through the program just built.
BUILD_DIR=build/asan bash scripts/demo-update.sh

# Every Windows body cross-compiled and checked against the shared sources
# just built; the Win32 ones run under wine.
BUILD_DIR=build/asan bash scripts/test-win.sh

if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
echo "ALL TESTS PASSED"
