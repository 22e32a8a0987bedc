#!/usr/bin/env bash
# Runs every test: a release build with all tests, a short run of every fuzz
# target, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. Build trees go under build/ (or $TSM_BUILD_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."
root="${TSM_BUILD_ROOT:-build}"
jobs="${TSM_JOBS:-$(nproc)}"
fuzz_seconds="${TSM_FUZZ_SECONDS:-10}"

echo "== release build and tests"
cmake -S . -B "$root/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_WERROR=ON >/dev/null
cmake --build "$root/release" -j "$jobs"
ctest --test-dir "$root/release" -j "$jobs" --output-on-failure

echo "== build without tests (library, examples and benchmarks alone)"
cmake -S . -B "$root/no-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_WERROR=ON -DTSM_TESTS=OFF >/dev/null
cmake --build "$root/no-tests" -j "$jobs"

if [ -x tools/test_arm64.sh ]; then
  tools/test_arm64.sh "$root/arm64" "$jobs"
fi

if command -v clang++ >/dev/null 2>&1 && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz targets (${fuzz_seconds}s each)"
  CC=clang CXX=clang++ cmake -S . -B "$root/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTSM_FUZZ=ON -DTSM_TESTS=OFF -DTSM_BENCH=OFF >/dev/null
  cmake --build "$root/fuzz" -j "$jobs"
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    corpus="fuzz/corpus/$name"
    work="$root/fuzz/corpus-$name"
    rm -rf "$work"; mkdir -p "$work"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
    echo "-- $name"
    "$root/fuzz/$name" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=20 \
      -print_final_stats=0 "$work" 2>"$root/fuzz/$name.log" || { tail -50 "$root/fuzz/$name.log"; exit 1; }
    tail -1 "$root/fuzz/$name.log"
  done
fi

echo "== sanitizer build and tests"
cmake -S . -B "$root/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSM_SANITIZE=ON -DTSM_WERROR=ON -DTSM_BENCH=OFF >/dev/null
cmake --build "$root/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/asan" -j "$jobs" --output-on-failure
