#!/usr/bin/env bash
# Start-up cost of local commands against an interpreter floor measured in
# the same run: the time a script client would need just to start and
# import what such a tool imports, before doing any work.
#
#   bench/startup.sh [build-dir] [runs]     (defaults: build, 200)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-200}
bin="$build/zivodozu"
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 1; }
# The real interpreter, not a version-manager shim in front of it.
python=$(python3 -c 'import sys; print(sys.executable)')

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# Runs a command $runs times and prints the mean wall time in microseconds.
mean_us() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    "$@" >/dev/null 2>&1 || true
  done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

# One untimed round of each, so every run finds the files in the page cache.
HOME=$home "$bin" --version >/dev/null
HOME=$home "$bin" config show >/dev/null
"$python" -c "import argparse, json, urllib.request, ssl, http.server, hashlib, hmac"

spawn=$(mean_us /bin/true)
floor=$(mean_us "$python" -c "import argparse, json, urllib.request, ssl, http.server, hashlib, hmac")
version=$(HOME=$home mean_us "$bin" --version)
config=$(HOME=$home mean_us "$bin" config show)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

# Paired against /bin/true: each round starts both, one after the other, so
# that whatever else the host is doing slows both alike. Timed with bash's
# own clock (no process per reading); medians, which a stray slow run does
# not move.
paired_true() {
  local t0 t1 t2 i
  local -a floor=() program=()
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/./}
    /bin/true
    t1=${EPOCHREALTIME/./}
    "$@" >/dev/null 2>&1 || true
    t2=${EPOCHREALTIME/./}
    floor+=($((t1 - t0)))
    program+=($((t2 - t1)))
  done
  local f p
  f=$(printf '%s\n' "${floor[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  p=$(printf '%s\n' "${program[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$f $p"
}
paired_line() {
  local label=$1 true_us program_us
  shift
  read -r true_us program_us < <(HOME=$home paired_true "$@")
  echo "paired with /bin/true: /bin/true ${true_us} us, $label ${program_us} us (medians of $runs):" \
    "$(awk -v a="$program_us" -v b="$true_us" 'BEGIN { printf "%.2f", a / b }')x /bin/true (goal: at most 1.5x)"
}
paired_line "zivodozu --version" "$bin" --version
# What an install puts on the PATH is the same program without its
# debugging information (cmake --install --strip).
installed="$home/zivodozu-installed"
if strip -o "$installed" "$bin" 2>/dev/null; then
  paired_line "installed zivodozu --version" "$installed" --version
fi
# Net figures take away what starting any process costs on this machine
# (fork, exec, the loop), which on a busy host can dwarf a small program.
net() { echo $(($1 > $2 ? $1 - $2 : 1)); }
echo "runs per command:      $runs"
echo "spawn floor (/bin/true): ${spawn} us/run"
echo "python import floor:   ${floor} us/run (anchor)"
for name in version config; do
  value=${!name}
  label=$([ $name = version ] && echo "zivodozu --version" || echo "zivodozu config show")
  printf '%-22s %s us/run   %sx faster (net of spawn: %sx)\n' "$label:" "$value" "$(ratio "$floor" "$value")" \
    "$(ratio "$(net "$floor" "$spawn")" "$(net "$value" "$spawn")")"
done
echo "goal: at least 30x"

# The entry script ./zivodozu runs build/zivodozu of this checkout; what it
# adds on top of that program's own start-up is what `./zivodozu <command>`
# costs callers that use it in loops.
entry_bin=build/zivodozu
entry_ok=0
if [ -x "$entry_bin" ]; then
  entry_ok=1
  HOME=$home ./zivodozu --version >/dev/null
  direct=$(HOME=$home mean_us "$entry_bin" --version)
  via=$(HOME=$home mean_us ./zivodozu --version)
  added=$((via > direct ? via - direct : 0))
  echo "entry script:          build/zivodozu --version ${direct} us/run, ./zivodozu --version ${via} us/run"
  echo "entry script adds:     ${added} us/run = $(awk -v a="$added" -v b="$direct" 'BEGIN { printf "%.0f", 100 * a / b }')% of the program's own start-up (goal: at most 50%)"
else
  echo "entry script: skipped ($entry_bin not built)"
fi

# The shell loop above pays for bash's own fork on every run. hyperfine
# starts each command directly, which is closer to how callers start it.
if ! command -v hyperfine >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null 2>&1 || true
fi
if command -v hyperfine >/dev/null 2>&1; then
  json=$(mktemp)
  entry_commands=()
  [ "$entry_ok" = 1 ] && entry_commands=("$entry_bin --version" "./zivodozu --version")
  HOME=$home hyperfine -N --warmup 10 --runs "$runs" --export-json "$json" \
    "$python -c 'import argparse, json, urllib.request, ssl, http.server, hashlib, hmac'" \
    "$bin --version" "$bin config show" "${entry_commands[@]}" >/dev/null 2>&1
  "$python" - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
floor = results[0]["mean"]
print(f"hyperfine: python import floor {floor * 1000:.1f} ms (anchor)")
for r in results[1:3]:
    print(f"hyperfine: {r['command'].split('/')[-1]:<22} {r['mean'] * 1000:.2f} ms   {floor / r['mean']:.1f}x faster")
if len(results) == 5:
    for stat in ("mean", "median"):
        direct, via = results[3][stat], results[4][stat]
        print(f"hyperfine ({stat}): entry script: build/zivodozu --version {direct * 1000:.2f} ms, ./zivodozu --version {via * 1000:.2f} ms, "
              f"adds {(via - direct) * 1000:.2f} ms = {100 * (via - direct) / direct:.0f}% of the program's own start-up (goal: at most 50%)")
    # CPU time is what a busy machine's scheduler does not blur.
    cpu = [r["user"] + r["system"] for r in results[3:5]]
    print(f"hyperfine: entry script CPU (user+sys): {cpu[0] * 1000:.2f} ms direct, {cpu[1] * 1000:.2f} ms through the script, adds {100 * (cpu[1] - cpu[0]) / cpu[0]:.0f}%")
PY
  rm -f "$json"
fi
