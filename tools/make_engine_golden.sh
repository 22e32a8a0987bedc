#!/bin/sh
# Writes tests/data/golden/engines.txt: the per-frame result hashes of both
# front ends and both engines that tests/engine/golden_test.cpp compares
# against. Builds the engine tests of the working tree (Release) and runs the
# golden test in its writing mode. Run it only when results are meant to
# change, and say why in the commit.
#
# Usage: tools/make_engine_golden.sh [build-dir]
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build/golden}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_BENCH=OFF >/dev/null
cmake --build "$dir" -j 8 --target test_engine
mkdir -p tests/data/golden
TSM_GOLDEN_WRITE="$PWD/tests/data/golden/engines.txt" "$dir/test_engine" --gtest_filter='EngineGolden.*'
echo "wrote tests/data/golden/engines.txt"
