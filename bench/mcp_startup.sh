#!/usr/bin/env bash
# Start-up of `zivodozu mcp` until an agent host has its tool list: the
# program started, `initialize` and `tools/list` answered (the tools built
# from the whole command tree), against the program's own `--version`
# start-up measured in the same run.
#
#   bench/mcp_startup.sh [build-dir] [runs]     (defaults: build, 200)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-200}
bin="$build/zivodozu"
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
requests=$home/requests
printf '%s\n' \
  '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' >"$requests"

# The server ends when its input does, once every request is answered, so
# one run is: start, hand-shake, list, exit.
listed() { "$bin" mcp <"$requests"; }

answer=$(HOME=$home listed)
tools=$(printf '%s\n' "$answer" | python3 -c 'import json, sys; print(len([json.loads(l) for l in sys.stdin][1]["result"]["tools"]))')
[ "$tools" -gt 0 ] || { echo "tools/list answered no tools" >&2; exit 1; }

# Paired: each round starts both, one after the other, so whatever else the
# host does slows both alike; medians, which a stray slow run does not move.
paired() {
  local t0 t1 t2 i
  local -a anchor=() mcp=()
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/./}
    "$bin" --version >/dev/null
    t1=${EPOCHREALTIME/./}
    listed >/dev/null
    t2=${EPOCHREALTIME/./}
    anchor+=($((t1 - t0)))
    mcp+=($((t2 - t1)))
  done
  median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  echo "$(median "${anchor[@]}") $(median "${mcp[@]}")"
}
read -r version_us mcp_us < <(HOME=$home paired)
echo "tools listed:                 $tools (answer $(printf '%s\n' "$answer" | tail -n 1 | wc -c) bytes)"
echo "zivodozu --version:           ${version_us} us (anchor, median of $runs)"
echo "zivodozu mcp until tools/list: ${mcp_us} us = $(awk -v a="$mcp_us" -v b="$version_us" 'BEGIN { printf "%.2f", a / b }')x --version"
