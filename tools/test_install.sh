#!/usr/bin/env bash
# Checks the library as a user gets it, from a configured and built tree:
# the examples run on the demo model, `cmake --install` into a fresh prefix
# gives a versioned shared library without test hooks, and a separate CMake
# project (find_package) and a pkg-config compile both link against it and run.
#   tools/test_install.sh BUILD_DIR WORK_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
prefix="$PWD/$work/prefix"
[ "${work#/}" != "$work" ] && prefix="$work/prefix"

# The examples, on the demo model and the committed speech fixtures.
"$build/make_demo_model" "$work/demo.tsm"
LD_LIBRARY_PATH="$build" "$build/examples/query_model" "$work/demo.tsm" | tee "$work/query.txt"
grep -q 'keywords (1): "computer"' "$work/query.txt"
LD_LIBRARY_PATH="$build" "$build/examples/score_recording" "$work/demo.tsm" computer \
  tests/data/speech/computer_gb.wav | tee "$work/score.txt"
grep -q 'confidence' "$work/score.txt"
if [ -x "$build/examples/enroll_user" ]; then
  LD_LIBRARY_PATH="$build" "$build/examples/enroll_user" "$work/demo.tsm" computer alice "$work/enrolled.tsm" \
    tests/data/speech/computer_us_slow.wav tests/data/speech/computer_us_fast.wav tests/data/speech/computer_us_low.wav | tee "$work/enroll.txt"
  grep -q "matching score" "$work/enroll.txt"
  LD_LIBRARY_PATH="$build" "$build/examples/query_model" "$work/enrolled.tsm" | tee "$work/query_enrolled.txt"
  grep -q "users (1): \"alice\"" "$work/query_enrolled.txt"
fi

# The README's C examples, each compiled and linked as the README says.
awk -v dir="$work" '/^```c$/ { n++; out = dir "/readme_" n ".c"; next } /^```$/ { out = ""; next } out != "" { print > out }' README.md
mv "$work/readme_1.c" "$work/drop_alice.c"
cc -Wall -Werror -I include -o "$work/drop_alice" "$work/drop_alice.c" -L "$build" -ltavriksoundmodel2
mv "$work/readme_2.c" "$work/enroll_pcm.c"
cc -Wall -Werror -I include -o "$work/enroll_pcm" "$work/enroll_pcm.c" -L "$build" -ltavriksoundmodel2
LD_LIBRARY_PATH="$build" "$work/enroll_pcm" "$work/demo.tsm" "$work/alice.tsm" tests/data/speech/computer_us_slow.wav \
  tests/data/speech/computer_us_fast.wav tests/data/speech/computer_us_low.wav | tee "$work/enroll_pcm.txt"
grep -q '^status 0, matching score' "$work/enroll_pcm.txt"
LD_LIBRARY_PATH="$build" "$build/examples/query_model" "$work/alice.tsm" | grep -q 'users (1): "alice"'
LD_LIBRARY_PATH="$build" "$work/drop_alice" "$work/demo.tsm" | tee "$work/drop.txt" || true
grep -q '^status 4$' "$work/drop.txt"

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(ls "$prefix"/lib*/libtavriksoundmodel2.so)
readelf -d "$lib" | grep -q 'SONAME.*libtavriksoundmodel2\.so\.[0-9]' || { echo "no versioned SONAME" >&2; exit 1; }
if nm -D --defined-only "$lib" | grep -q 'tsm_log_'; then echo "test hooks in the installed library" >&2; exit 1; fi
[ -f "$prefix/include/tavriksoundmodel2.h" ] || { echo "public header not installed" >&2; exit 1; }
if ls "$prefix/include" | grep -qv '^tavrik'; then echo "internal headers installed" >&2; exit 1; fi
libdir=$(dirname "$lib")

# A separate CMake project.
cmake -S examples/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer"

# A pkg-config compile and link.
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -o "$work/consumer-pc" examples/consumer/consumer.c \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs tavriksoundmodel2)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
echo "install and consumers: ok"
