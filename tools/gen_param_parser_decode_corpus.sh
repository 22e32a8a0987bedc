#!/usr/bin/env bash
# Regenerates fuzz/corpus/param_parser_decode/ from the test's blob writer.
# Usage: tools/gen_param_parser_decode_corpus.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
cmake --build "$build" --target test_params
out=fuzz/corpus/param_parser_decode
mkdir -p "$out"
TSM_WRITE_FUZZ_CORPUS=fuzz/corpus "$build/test_params" --gtest_filter='ParamParserCorpus.*'
