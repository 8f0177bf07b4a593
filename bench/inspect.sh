#!/usr/bin/env bash
# inspect on a ~190 MB GLB against the external tool's own inspect, in one
# run on the same file: prints the time ratio (external / ours) and our peak
# RSS on the big file and on a tiny one (the reader never loads the binary
# chunk, so both should match).
#   bench/inspect.sh [build-dir]     (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

"$root/scripts/setup-test-gltf-transform"
tool="$root/.npm-prefix/node_modules/.bin/gltf-transform"
[ -d "$build" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" zivodozu make_glb_bench >/dev/null
zivodozu="$build/zivodozu"
gen="$build/bench/make_glb_bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$gen" "$work/big.glb" 2000
"$gen" "$work/small.glb" 4
big_bytes=$(stat -c %s "$work/big.glb")
small_bytes=$(stat -c %s "$work/small.glb")

now() { date +%s.%N; }
# Mean wall time of `runs` runs of the command.
mean_time() {
  local runs=$1
  shift
  local start end
  start=$(now)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(now)
  awk -v s="$start" -v e="$end" -v n="$runs" 'BEGIN { print (e - s) / n }'
}

# Warm the page cache so both tools read the file from memory.
cat "$work/big.glb" >/dev/null
ours=$(mean_time 20 "$zivodozu" --json inspect "$work/big.glb")
ours_small=$(mean_time 20 "$zivodozu" --json inspect "$work/small.glb")
theirs=$(mean_time 2 "$tool" inspect "$work/big.glb")

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss_big=$(rss "$zivodozu" --json inspect "$work/big.glb")
rss_small=$(rss "$zivodozu" --json inspect "$work/small.glb")

printf 'file sizes            : big %d bytes, small %d bytes\n' "$big_bytes" "$small_bytes"
printf 'zivodozu inspect      : %.4f s (big), %.4f s (small)\n' "$ours" "$ours_small"
printf 'gltf-transform inspect: %.3f s (big)\n' "$theirs"
printf 'speed ratio           : %.0fx faster (goal >= 100x)\n' "$(awk -v a="$theirs" -v b="$ours" 'BEGIN { print a / b }')"
printf 'big / small time      : %.2f (goal ~1: cost independent of file size)\n' "$(awk -v a="$ours" -v b="$ours_small" 'BEGIN { print a / b }')"
printf 'zivodozu peak RSS     : %d KB (big), %d KB (small) (goal < 10240 KB)\n' "$rss_big" "$rss_small"
