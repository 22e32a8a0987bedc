#!/usr/bin/env bash
# Cross-builds the library and its tests for 64-bit Arm Linux and runs the
# tests under qemu user-mode emulation. GoogleTest is built from Debian's
# packaged sources for the target. Skipped when the cross tools are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/test-arm64}"
jobs="${2:-$(nproc)}"
if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || ! command -v qemu-aarch64 >/dev/null 2>&1 \
   || [ ! -d /usr/src/googletest ]; then
  if [ "${TSM_STRICT:-0}" = 1 ]; then
    echo "== arm64: cross compiler, qemu-user or googletest sources missing; required under CI" >&2
    exit 1
  fi
  echo "== arm64: cross compiler, qemu-user or googletest sources missing; skipped"
  exit 0
fi
echo "== arm64 cross build and tests under emulation"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_WERROR=ON -DTSM_BENCH=OFF \
  -DTSM_GTEST_FROM_SOURCE=ON -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" >/dev/null
cmake --build "$dir" -j "$jobs"
QEMU_LD_PREFIX=/usr/aarch64-linux-gnu ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
