#!/usr/bin/env bash
# Runs every test: a release build with all tests, the examples and an
# install that a separate project consumes, the tests cross-built for 64-bit
# Arm under emulation, the tests built with clang, a short run of every fuzz
# target (side by side), then the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
# Build trees go under build/ (or $TSM_BUILD_ROOT), each named test-*, so the
# README's own build/release is left as it is. Extra configure arguments for
# every host build may be given in $TSM_CMAKE_ARGS. A stage that runs no test
# fails; under CI (CI=true) a stage whose tools are missing fails too.
set -euo pipefail
cd "$(dirname "$0")/.."
root="${TSM_BUILD_ROOT:-build}"
jobs="${TSM_JOBS:-$(nproc)}"
fuzz_seconds="${TSM_FUZZ_SECONDS:-10}"
read -r -a extra <<<"${TSM_CMAKE_ARGS:-}"
strict=0
[ "${CI:-}" = true ] && strict=1
export TSM_STRICT=$strict

missing() {
  if [ "$strict" = 1 ]; then
    echo "== $1: $2 missing; required under CI" >&2
    exit 1
  fi
  echo "== $1: $2 missing; skipped"
}

run_ctest() {
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error
}

echo "== release build and tests"
cmake -S . -B "$root/test-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$root/test-release" -j "$jobs"
run_ctest "$root/test-release"

# The built-in data trained on synthetic speech: regenerated and compared
# (needs espeak-ng and sox, which nothing else needs; skipped without them).
if command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1; then
  echo "== built-in data reproduced by its generators"
  tools/check_builtins.sh "$root/test-release"
else
  missing "built-in data check" "espeak-ng or sox"
fi

echo "== build without tests (library, examples and benchmarks alone)"
cmake -S . -B "$root/test-no-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_WERROR=ON -DTSM_TESTS=OFF >/dev/null
cmake --build "$root/test-no-tests" -j "$jobs"

echo "== examples, install and a consuming project"
tools/test_install.sh "$root/test-release" "$root/test-install"

tools/test_arm64.sh "$root/test-arm64" "$jobs"

if command -v clang++ >/dev/null 2>&1; then
  echo "== clang build and tests"
  CC=clang CXX=clang++ cmake -S . -B "$root/test-clang" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_WERROR=ON \
    -DTSM_BENCH=OFF "${extra[@]}" >/dev/null
  cmake --build "$root/test-clang" -j "$jobs"
  run_ctest "$root/test-clang"
else
  missing "clang build" clang++
fi

fuzz_targets=()
for src in fuzz/*.cpp; do [ -f "$src" ] && fuzz_targets+=("$(basename "$src" .cpp)"); done
if [ ${#fuzz_targets[@]} -eq 0 ]; then
  echo "== fuzz: no targets in fuzz/" >&2
  exit 1
elif ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  missing "fuzz targets" "clang or its libFuzzer runtime"
else
  echo "== fuzz targets (${fuzz_seconds}s each, side by side)"
  CC=clang CXX=clang++ cmake -S . -B "$root/test-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTSM_FUZZ=ON -DTSM_TESTS=OFF -DTSM_BENCH=OFF >/dev/null
  cmake --build "$root/test-fuzz" -j "$jobs"
  fuzz_one() {
    local name=$1 dir=$2 seconds=$3
    local work="$dir/corpus-$name"
    rm -rf "$work"; mkdir -p "$work"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name"/. "$work"/ 2>/dev/null
    if "$dir/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 \
        "$work" >"$dir/$name.log" 2>&1; then
      echo "-- $name: $(tail -1 "$dir/$name.log")"
    else
      echo "-- $name FAILED"; tail -50 "$dir/$name.log"; return 1
    fi
  }
  export -f fuzz_one
  par=$(( jobs < 8 ? jobs : 8 ))
  printf '%s\n' "${fuzz_targets[@]}" | xargs -P "$par" -I{} bash -c 'fuzz_one "$@"' _ {} "$root/test-fuzz" "$fuzz_seconds"
fi

echo "== sanitizer build and tests"
cmake -S . -B "$root/test-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSM_SANITIZE=ON -DTSM_WERROR=ON \
  -DTSM_BENCH=OFF "${extra[@]}" >/dev/null
cmake --build "$root/test-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "$root/test-asan"
echo "== every stage passed"
