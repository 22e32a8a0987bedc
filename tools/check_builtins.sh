#!/usr/bin/env bash
# Regenerates the built-in data that is trained on synthetic speech and
# checks that every generator reproduces its checked-in output byte for
# byte. Needs espeak-ng, sox and a build holding the training tools.
#
#   tools/check_builtins.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/check_builtins.sh BUILD_DIR}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 tools/gen_builtin_audio.py --out "$out"
python3 tools/gen_speaker_builtin.py --tool "$build/train_speaker_builtin" \
  --out "$out/src/speaker/voiceprint2_builtin_data.cpp" 2>/dev/null
mkdir -p "$out/src/engine" "$out/src/udk"
python3 tools/gen_swbix_default_map.py --tool "$build/train_gate_map" \
  --out "$out/src/engine/swbix_default_map.cpp" >/dev/null 2>&1
python3 tools/gen_udk_ubm.py --tool "$build/train_udk_ubm" --out "$out/src/udk/udk_ubm_tables.cpp" 2>/dev/null
status=0
for f in src/api/builtin_noises.cpp src/model/noise_impulse_response.cpp src/speaker/voiceprint2_builtin_audio.cpp \
         src/speaker/voiceprint2_builtin_data.cpp src/engine/swbix_default_map.cpp src/udk/udk_ubm_tables.cpp; do
  if cmp -s "$f" "$out/$f"; then echo "-- $f: reproduced"; else echo "-- $f DIFFERS" >&2; status=1; fi
done
exit $status
