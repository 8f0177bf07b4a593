#!/usr/bin/env bash
# What the lock around every store write costs, against the same program
# built without it (zivodozu_unlocked, bench/unlocked_store.cpp), measured
# in the same run, the two builds taking turns:
#   - `account use` in one loop, and in four loops at once on one file;
#   - the start-up of `config show`, a read-only command that takes no lock
#     (and, given a third program, for instance the previous commit's
#     build, against that one too).
#
#   bench/store_lock.sh [build-dir] [runs] [other-program]   (defaults: build, 200)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-200}
other=${3:-}
locked="$build/zivodozu"
unlocked="$build/bench/zivodozu_unlocked"
for bin in "$locked" "$unlocked" ${other:+"$other"}; do
  [ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 1; }
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/.kavro"
seed() {
  printf '{"active": "a", "accounts": {"a": {"cookie": "ory_kratos_session=a", "token": null}, "b": {"cookie": "ory_kratos_session=b", "token": null}}}' \
    >"$home/.kavro/accounts.json"
  rm -f "$home/.kavro/.accounts.json.lock"
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# $runs runs of `account use`, alternating between the two accounts.
use_loop() {
  local bin=$1 count=$2
  for ((i = 0; i < count; i++)); do
    HOME=$home "$bin" account use $([ $((i % 2)) = 0 ] && echo a || echo b) >/dev/null
  done
}

# Wall microseconds per `account use` of one loop.
sequential() {
  seed
  local start end
  start=$(now_us)
  use_loop "$1" "$runs"
  end=$(now_us)
  echo $(((end - start) / runs))
}

# Wall microseconds per `account use` with four loops sharing the runs.
parallel() {
  seed
  local start end pids=()
  start=$(now_us)
  for _ in 1 2 3 4; do
    use_loop "$1" $((runs / 4)) &
    pids+=($!)
  done
  wait "${pids[@]}"
  end=$(now_us)
  echo $(((end - start) / (runs / 4 * 4)))
}

startup() {
  seed
  local start end
  start=$(now_us)
  for ((i = 0; i < runs; i++)); do HOME=$home "$1" config show >/dev/null; done
  end=$(now_us)
  echo $(((end - start) / runs))
}

# The unlocked build must really leave the lock out, or the figures say nothing.
seed
HOME=$home "$unlocked" account use b >/dev/null
[ ! -e "$home/.kavro/.accounts.json.lock" ] || { echo "$unlocked takes the lock" >&2; exit 1; }
HOME=$home "$locked" account use a >/dev/null
[ -e "$home/.kavro/.accounts.json.lock" ] || { echo "$locked takes no lock" >&2; exit 1; }

rounds=3
declare -A total
for name in seq_locked seq_unlocked par_locked par_unlocked show_locked show_unlocked show_other; do total[$name]=0; done
for ((r = 0; r < rounds; r++)); do
  total[seq_locked]=$((total[seq_locked] + $(sequential "$locked")))
  total[seq_unlocked]=$((total[seq_unlocked] + $(sequential "$unlocked")))
  total[par_locked]=$((total[par_locked] + $(parallel "$locked")))
  total[par_unlocked]=$((total[par_unlocked] + $(parallel "$unlocked")))
  total[show_locked]=$((total[show_locked] + $(startup "$locked")))
  total[show_unlocked]=$((total[show_unlocked] + $(startup "$unlocked")))
  [ -z "$other" ] || total[show_other]=$((total[show_other] + $(startup "$other")))
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
row() {
  local label=$1 a=$((total[$2] / rounds)) b=$((total[$3] / rounds))
  printf '%-32s %6s us/run with the lock, %6s us/run without: %sx\n' "$label" "$a" "$b" "$(ratio "$a" "$b")"
}
echo "runs per figure: $runs, rounds: $rounds (means of the rounds)"
row "account use, one loop:" seq_locked seq_unlocked
row "account use, four loops at once:" par_locked par_unlocked
row "config show (takes no lock):" show_locked show_unlocked
if [ -n "$other" ]; then
  a=$((total[show_locked] / rounds)) b=$((total[show_other] / rounds))
  printf '%-32s %6s us/run, %s: %6s us/run: %sx\n' "config show vs other build:" "$a" "$other" "$b" "$(ratio "$a" "$b")"
fi
echo "goal: ratios close to 1.0 (the lock is held only around one small file's replacement)"
