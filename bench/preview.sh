#!/usr/bin/env bash
# How fast `preview` draws a large textured model, one view at 1024² and the
# turntable sheet (8 views of 512²), against three.js in headless Chromium
# drawing the same views in the same run (page load to picture), and the
# program's peak memory against the input's size. Every time is also shown
# as a ratio to the bare start-up of the script runtime (`node -e 0`).
#
#   bench/preview.sh [build-dir] [triangles]     (defaults: build, 1000000)
#
# Needs scripts/setup-test-browser and scripts/setup-test-three.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build=${1:-build}
triangles=${2:-1000000}
bin="$repo/$build/zivodozu"
gen="$repo/$build/bench/model_gen_bench"
for f in "$bin" "$gen" "$repo/.npm-prefix/node_modules/three/package.json"; do
  [ -e "$f" ] || { echo "missing $f (build zivodozu and model_gen_bench, run scripts/setup-test-three)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
ratio() { awk -v t="$1" -v a="$2" 'BEGIN{printf "%.1fx", t/a}'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "model: $triangles triangles, one 2048x2048 texture"
"$gen" "$work/model.glb" "$triangles" 2048
input_kb=$(($(stat -c %s "$work/model.glb") / 1024))
echo "input size: $input_kb KB"

start=$(now_ms)
for _ in 1 2 3 4 5; do node -e 0; done
anchor=$((($(now_ms) - start) / 5))
[ "$anchor" -gt 0 ] || anchor=1
echo "anchor: node start-up ${anchor} ms"
echo

# The program: whole runs, best of 3, with peak memory of the last.
declare -A ours
for view in iso turntable; do
  best=
  for _ in 1 2 3; do
    start=$(now_ms)
    HOME="$work/home" /usr/bin/time -o "$work/rss" -f %M \
      "$bin" preview "$work/model.glb" --view "$view" -o "$work/$view.png" --json >"$work/$view.json"
    ms=$(($(now_ms) - start))
    [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
  done
  ours[$view]=$best
  rss=$(tail -1 "$work/rss")
  size=$(awk -F': ' '/"width"|"height"/{gsub(/,/,"",$2); printf "%s%s", sep, $2; sep="x"}' "$work/$view.json")
  printf 'zivodozu  %-10s %-10s %7s ms %8s   peak RSS %s KB (%.2fx input)\n' "$view" "$size" "$best" \
    "$(ratio "$best" "$anchor")" "$rss" "$(awk -v r="$rss" -v i="$input_kb" 'BEGIN{print r/i}')"
done

# The reference: the same cameras, one page load per picture for the
# single view, one page for the eight turntable views.
node -e '
const fs = require("fs");
const [work] = process.argv.slice(1);
for (const view of ["iso", "turntable"]) {
  const out = JSON.parse(fs.readFileSync(`${work}/${view}.json`, "utf8"));
  const model = out.models[0];
  const cases = model.cameras.map((camera, i) => ({
    model: model.file, out: `${work}/ref_${view}_${i}.png`, size: out.view_size, fov: out.fov, camera }));
  fs.writeFileSync(`${work}/job_${view}.json`, JSON.stringify({ share_page: true, cases }));
}' "$work"
for view in iso turntable; do
  NODE_PATH="$repo/.npm-prefix/node_modules" node tests/browser/preview_reference.cjs "$work/job_$view.json" >"$work/ref_$view.log"
  if grep -q '^refused' "$work/ref_$view.log"; then cat "$work/ref_$view.log" >&2; exit 1; fi
  ms=$(awk '/^ms:/{s+=$3} END{print s}' "$work/ref_$view.log")
  printf 'three.js  %-10s %-10s %7s ms %8s   zivodozu %.1fx faster\n' "$view" "" "$ms" "$(ratio "$ms" "$anchor")" \
    "$(awk -v r="$ms" -v o="${ours[$view]}" 'BEGIN{print r/o}')"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
