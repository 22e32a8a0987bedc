#!/bin/sh
# Builds the benchmarks of revision REV and of the working tree side by side
# (Release) and runs them interleaved: each round runs every benchmark
# program of the base, then the same program of the working tree. Prints,
# per benchmark, the fastest and the median CPU time per iteration of each
# side over the rounds and the ratio of the fastest times, base / working
# tree (above 1: the working tree is faster). Machines are noisy and noise
# only ever adds time, so the fastest of interleaved rounds is the figure to
# compare; the ratio of one run is what to quote.
#
# Usage: tools/bench_compare.sh REV [rounds] [min-time-seconds]
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 REV [rounds] [min-time]" >&2; exit 2; }
rev=$(git rev-parse --short "$1")
rounds=${2:-5}
min_time=${3:-0.3}
jobs=${JOBS:-8}
root=$PWD
out="$root/build/compare"
src="$out/src-$rev"
mkdir -p "$out"
if [ ! -f "$src/CMakeLists.txt" ]; then
  rm -rf "$src"
  mkdir -p "$src"
  git archive "$rev" | tar -x -C "$src"
fi
build() {  # source-dir build-dir: the benchmark programs only
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSM_TESTS=ON -DTSM_BENCH=ON -DTSM_SANITIZE=OFF -DTSM_FUZZ=OFF >/dev/null
  targets=""
  for b in "$1"/bench/*.cpp; do targets="$targets $(basename "$b" .cpp)"; done
  # shellcheck disable=SC2086
  cmake --build "$2" -j "$jobs" --target $targets >/dev/null
}
echo "== building $rev and the working tree" >&2
build "$src" "$out/base-$rev"
build "$root" "$out/work"

progs=""
for p in "$root"/bench/*.cpp; do
  name=$(basename "$p" .cpp)
  [ -x "$out/base-$rev/$name" ] && [ -x "$out/work/$name" ] && progs="$progs $name"
done
results="$out/results-$rev"
rm -rf "$results"
mkdir -p "$results"
i=1
while [ "$i" -le "$rounds" ]; do
  for name in $progs; do
    for side in base work; do
      dir="$out/work"
      [ "$side" = base ] && dir="$out/base-$rev"
      "$dir/$name" --benchmark_min_time="$min_time" --benchmark_format=json \
        >"$results/$side-$name-$i.json" 2>/dev/null
    done
  done
  echo "== round $i of $rounds done" >&2
  i=$((i + 1))
done

python3 - "$results" "$rev" <<'PY'
import json, glob, os, statistics, sys
results, rev = sys.argv[1], sys.argv[2]
times = {}
for path in sorted(glob.glob(os.path.join(results, "*.json"))):
    side = os.path.basename(path).split("-", 1)[0]
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        times.setdefault(b["name"], {}).setdefault(side, []).append(b["cpu_time"] * scale)
print(f"{'benchmark':32} {'base ' + rev + ' ns (median)':>26} {'work ns (median)':>24} {'ratio':>7}")
for name in sorted(times):
    t = times[name]
    if "base" not in t or "work" not in t:
        continue
    b, w = t["base"], t["work"]
    base = f"{min(b):.1f} ({statistics.median(b):.1f})"
    work = f"{min(w):.1f} ({statistics.median(w):.1f})"
    print(f"{name:32} {base:>26} {work:>24} {min(b) / min(w):7.2f}")
PY
