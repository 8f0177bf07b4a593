#!/usr/bin/env bash
# How long each stage of `optimize` takes on a large model, per output file,
# through the installed glTF tool and through the package runner, and how
# long the native engine takes for the same files, per stage (with its peak
# memory against the input's size, and its speed against the installed
# tool's). A baseline,
# not a target: every time is also shown as a ratio to the bare start-up of
# the script runtime (`node -e 0`), measured in the same run, so figures from
# different machines can be compared.
#
#   bench/optimize.sh [build-dir] [triangles]     (defaults: build, 1000000)
#   RUNNERS=tool bench/optimize.sh                  (leave out the package runner)
#   SYNTHETIC=0 MODELS="parts_scene character" bench/optimize.sh
#                                   (only the real models, or only those named)
#
# Needs scripts/setup-test-gltf-transform. The package runner is started
# beside that install, so it resolves the pinned package there instead of
# downloading it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build=${1:-build}
triangles=${2:-1000000}
bin="$repo/$build/zivodozu"
gen="$repo/$build/bench/model_gen_bench"
tool_bin="$repo/.npm-prefix/node_modules/.bin"
for f in "$bin" "$tool_bin/gltf-transform" $([ "${SYNTHETIC:-1}" = 0 ] || echo "$gen"); do
  [ -x "$f" ] || { echo "missing $f (build zivodozu and model_gen_bench, run scripts/setup-test-gltf-transform)" >&2; exit 1; }
done
npx_real=$(command -v npx) || { echo "npx not found" >&2; exit 1; }
node_dir=$(dirname "$(command -v node)")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tool" "$work/runner"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Wrappers named like the real runners: each logs "{stage} {ms}" per call.
# The stage word is the first argument after the runner's own words.
cat >"$work/tool/gltf-transform" <<EOF
#!/bin/sh
start=\$(date +%s%N)
"$tool_bin/gltf-transform" "\$@"; rc=\$?
echo "\$1 \$(( (\$(date +%s%N) - start) / 1000000 ))" >> "\$STAGE_LOG"
exit \$rc
EOF
cat >"$work/runner/npx" <<EOF
#!/bin/sh
start=\$(date +%s%N)
"$npx_real" "\$@"; rc=\$?
echo "\$3 \$(( (\$(date +%s%N) - start) / 1000000 ))" >> "\$STAGE_LOG"
exit \$rc
EOF
chmod +x "$work/tool/gltf-transform" "$work/runner/npx"

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
if [ "${SYNTHETIC:-1}" != 0 ]; then
echo "model: $triangles triangles, one 2048x2048 texture"
"$gen" "$work/model.glb" "$triangles" 2048
ls -l "$work/model.glb" | awk '{printf "input size: %.2f MB\n", $5 / 1048576}'

# Anchor: the runtime's own start-up, mean of 5.
start=$(now_ms)
for _ in 1 2 3 4 5; do node -e 0; done
anchor=$((($(now_ms) - start) / 5))
[ "$anchor" -gt 0 ] || anchor=1
echo "anchor: node start-up ${anchor} ms"
echo

report() {  # runner label, output label, log file, total ms, total label
  printf '%-14s %-12s %-10s %9s %9s\n' "$1" "$2" "${5:-total}" "$4" "$(awk -v t="$4" -v a="$anchor" 'BEGIN{printf "%.1fx", t/a}')"
  while read -r stage ms; do
    printf '%-14s %-12s %-10s %9s %9s\n' "$1" "$2" "$stage" "$ms" "$(awk -v t="$ms" -v a="$anchor" 'BEGIN{printf "%.1fx", t/a}')"
  done <"$3"
}

printf '%-14s %-12s %-10s %9s %9s\n' runner output stage ms "÷anchor"
for runner in ${RUNNERS:-tool runner}; do
  label=$([ "$runner" = tool ] && echo gltf-transform || echo npx)
  # Only the wrapper of this runner is on the path (plus node for npx).
  path="$work/$runner:$node_dir:/usr/bin:/bin"
  [ "$runner" = tool ] || ! PATH="$path" command -v gltf-transform >/dev/null ||
    { echo "gltf-transform is on the system path; the package runner cannot be measured" >&2; exit 1; }
  out="$work/out-$runner"
  mkdir -p "$out"

  : >"$work/single.log"
  start=$(now_ms)
  (cd "$repo/.npm-prefix" && HOME="$work/home" PATH="$path" STAGE_LOG="$work/single.log" \
    "$bin" optimize "$work/model.glb" -o "$out/single.glb" >/dev/null)
  single_ms=$(($(now_ms) - start))
  report "$label" single.glb "$work/single.log" "$single_ms"
  [ "$runner" = tool ] && tool_single=$single_ms

  : >"$work/lods.log"
  start=$(now_ms)
  (cd "$repo/.npm-prefix" && HOME="$work/home" PATH="$path" STAGE_LOG="$work/lods.log" \
    "$bin" optimize "$work/model.glb" --lods -o "$out/m.glb" >/dev/null)
  total=$(($(now_ms) - start))
  [ "$runner" = tool ] && tool_lods=$total
  # One group per LOD file: Draco is on, so every tier ends with draco.
  i=0
  part="$work/lod.log"
  : >"$part"
  while read -r stage ms; do
    echo "$stage $ms" >>"$part"
    if [ "$stage" = draco ]; then
      report "$label" "m_lod$i.glb" "$part" "$(awk '{s+=$2} END{print s}' "$part")" stages
      i=$((i + 1))
      : >"$part"
    fi
  done <"$work/lods.log"
  printf '%-14s %-12s %-10s %9s %9s\n' "$label" "all LODs" total "$total" \
    "$(awk -v t="$total" -v a="$anchor" 'BEGIN{printf "%.1fx", t/a}')"
done

# The native engine: whole runs, in this process, with peak memory and the
# time of each stage (KAVRO_NATIVE_TIMING). With the LODs, "read" and "weld"
# appear once and the texture is resized once: every tier reuses them. The
# texture is resized on a second thread, beside weld and simplify, and a
# large mesh is simplified in parts on every core, so the stages add up to
# more than the total and each is wall time; "resize-wait" is how long the
# geometry then waited for the texture.
input_kb=$(($(stat -c %s "$work/model.glb") / 1024))
mkdir -p "$work/out-native"
for run in single lods; do
  args=(-o "$work/out-native/single.glb")
  [ "$run" = lods ] && args=(--lods -o "$work/out-native/m.glb")
  start=$(now_ms)
  HOME="$work/home" PATH=/usr/bin:/bin KAVRO_NATIVE_TIMING=1 /usr/bin/time -o "$work/rss" -f %M \
    "$bin" optimize "$work/model.glb" --engine native "${args[@]}" >/dev/null 2>"$work/native.log"
  total=$(($(now_ms) - start))
  rss=$(tail -1 "$work/rss")
  tool_total=$([ "$run" = single ] && echo "$tool_single" || echo "$tool_lods")
  printf '%-14s %-12s %-10s %9s %9s   peak RSS %s KB (%.2fx input), %.1fx faster than the installed tool\n' \
    native "$run" total "$total" "$(awk -v t="$total" -v a="$anchor" 'BEGIN{printf "%.1fx", t/a}')" "$rss" \
    "$(awk -v r="$rss" -v i="$input_kb" 'BEGIN{print r/i}')" "$(awk -v t="$tool_total" -v n="$total" 'BEGIN{print t/n}')"
  awk '$1 == "native" {print $2, $3}' "$work/native.log" >"$work/native.stages"
  while read -r stage ms; do
    printf '%-14s %-12s %-10s %9s %9s\n' native "$run" "$stage" "$ms" \
      "$(awk -v t="$ms" -v a="$anchor" 'BEGIN{printf "%.1fx", t/a}')"
  done <"$work/native.stages"
done
fi

# Real models (REAL_MODELS=0 leaves them out), brought to GLB by the common
# converter as users' files are: for each setting, the native engine, the
# installed tool and gltfpack (at the same keep ratio; its own compression
# left off, so the reader here can measure it) with their time, peak memory,
# size, the worst and mean distance of the output's surface to the input's
# (relative to the input's diagonal), the median angle its facets turn from
# the input's (degrees) and the length of its open edges (by position; the
# input's own is printed first); then the native engine's time, size and
# distances as ratios to the tool's and to gltfpack's, beside both engines'
# normal deviation and open edges.
real_models=(/usr/share/assimp/models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb
  /usr/share/glmark2/models/bunny.obj /usr/share/glmark2/models/horse.3ds /usr/share/glmark2/models/asteroid-high.3ds
  /usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d
  "$work/parts_scene.glb")
distance="$repo/$build/bench/surface_distance_bench"
if [ "${REAL_MODELS:-1}" != 0 ] && command -v assimp >/dev/null && command -v gltfpack >/dev/null && [ -x "$distance" ]; then
  # A scene of 5,000 small parts, each its own node and mesh.
  "$repo/tests/fixtures/make-parts-scene" "$work/parts_scene.glb" 50
  echo
  printf '%-16s %-12s %-14s %9s %9s %9s %10s %8s %9s %8s %10s\n' model setting engine triangles bytes ms "peak KB" worst mean \
    "normal°" "open edges"
  # One line per output; its figures also go to $work/real/figures as
  # "{label} {engine} {ms} {bytes} {worst} {mean}" for the ratios.
  measure() {  # model, setting label, engine label, output file, ms, rss KB
    local tris dist
    tris=$("$bin" inspect "$4" --json 2>/dev/null | sed -n 's/.*"triangles": *\([0-9]*\).*/\1/p' | head -1)
    dist=$("$distance" "$work/real/in.glb" "$4")
    printf '%-16s %-12s %-14s %9s %9s %9s %10s %8s %9s %8s %10s\n' "$1" "$2" "$3" "$tris" "$(stat -c %s "$4")" "$5" "$6" $dist
    echo "${2// /_} $3 $5 $(stat -c %s "$4") $dist" >>"$work/real/figures"
  }
  # native ÷ other for each output label: time, size, mean and worst
  # distance; then both engines' normal deviation and open edges as they are.
  ratios() {  # model, other engine
    awk -v other="$2" -v model="$1" '
      $2 == "native" { ms[$1] = $3; b[$1] = $4; w[$1] = $5; m[$1] = $6; d[$1] = $7; o[$1] = $8 }
      $2 == other { oms[$1] = $3; ob[$1] = $4; ow[$1] = $5; om[$1] = $6; od[$1] = $7; oo[$1] = $8; order[n++] = $1 }
      function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : (a > 0 ? "inf" : "-") }
      END { for (i = 0; i < n; i++) { k = order[i]; if (k in ms)
        printf "%-16s %-12s native/%-14s time %5s size %5s mean %5s worst %5s   normal° %s/%s open %s/%s\n", model, k,
          other, r(ms[k], oms[k]), r(b[k], ob[k]), r(m[k], om[k]), r(w[k], ow[k]), d[k], od[k], o[k], oo[k] } }' \
      "$work/real/figures"
  }
  timed() {  # rss file, command...
    local start rc
    start=$(now_ms)
    HOME="$work/home" PATH="$tool_bin:$node_dir:/usr/bin:/bin" /usr/bin/time -o "$1" -f %M "${@:2}" >/dev/null 2>&1
    echo $(($(now_ms) - start))
  }
  for source in "${real_models[@]}"; do
    [ -f "$source" ] || continue
    name=$(basename "${source%.*}")
    [ -z "${MODELS:-}" ] || [[ " $MODELS " == *" $name "* ]] || continue
    rm -rf "$work/real" && mkdir -p "$work/real"
    case $source in
      "$work"/*) cp "$source" "$work/real/in.glb" ;;  # made here, already a converted GLB
      *) assimp export "$source" "$work/real/in.glb" >/dev/null ;;
    esac
    input_tris=$("$bin" inspect "$work/real/in.glb" --json | sed -n 's/.*"triangles": *\([0-9]*\).*/\1/p' | head -1)
    echo "$name: $input_tris triangles, open edges $("$distance" "$work/real/in.glb" "$work/real/in.glb" | cut -d' ' -f4)"
    : >"$work/real/figures"
    for setting in default "ratio 0.1" "ratio 0.5 no-draco" lods; do
      case $setting in
        default) args=() ratios=("$(awk -v t="$input_tris" 'BEGIN{r=18000/t; print (r>1?1:r)}')") ;;
        "ratio 0.1") args=(--ratio 0.1) ratios=(0.1) ;;
        "ratio 0.5 no-draco") args=(--ratio 0.5 --no-draco) ratios=(0.5) ;;
        lods) args=(--lods) ratios=($(awk -v t="$input_tris" 'BEGIN{for (i=1;i<=3;i++) {f=(i==1?20000:i==2?5000:1500); r=f/t; printf "%s ", (r>1?1:r)}}')) ;;
      esac
      declare -A ms=()
      for engine in native gltf-transform; do
        ms[$engine]=$(timed "$work/rss" "$bin" optimize "$work/real/in.glb" --engine "$engine" -o "$work/real/$engine.glb" "${args[@]}")
        if [ "$setting" = lods ]; then
          # A tier that would repeat the one before is not written.
          for i in 0 1 2; do
            [ -f "$work/real/${engine}_lod$i.glb" ] || continue
            measure "$name" "lod$i" "$engine" "$work/real/${engine}_lod$i.glb" "${ms[$engine]}" "$(tail -1 "$work/rss")"
          done
        else
          measure "$name" "$setting" "$engine" "$work/real/$engine.glb" "${ms[$engine]}" "$(tail -1 "$work/rss")"
        fi
      done
      i=0
      for ratio in "${ratios[@]}"; do
        out="$work/real/gltfpack$i.glb"
        pack_ms=$(timed "$work/rss" gltfpack -i "$work/real/in.glb" -o "$out" -si "$ratio")
        label=$([ "$setting" = lods ] && echo "lod$i" || echo "$setting")
        measure "$name" "$label" gltfpack "$out" "$pack_ms" "$(tail -1 "$work/rss")"
        i=$((i + 1))
      done
      printf '%-16s %-12s %-14s the tool took %.1fx the native time\n' "$name" "$setting" "" \
        "$(awk -v t="${ms[gltf-transform]}" -v n="${ms[native]}" 'BEGIN{print t/(n>0?n:1)}')"
    done
    ratios "$name" gltf-transform
    ratios "$name" gltfpack
  done
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
