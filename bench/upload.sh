#!/usr/bin/env bash
# Uploads a 200 MiB model with `zivodozu import` and with `curl --upload-file`
# to the same local TLS object store in the same run, and prints the
# throughput ratio and both peak resident set sizes.
#   bench/upload.sh [build-dir]     (default: build; needs the test support)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
size_mib="${BENCH_SIZE_MIB:-200}"
rounds="${BENCH_ROUNDS:-3}"

need=()
[ -x /usr/bin/time ] || need+=(time)
command -v curl >/dev/null 2>&1 || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -x "$build/bench/upload_bench" ] || [ ! -x "$build/zivodozu" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DZIVODOZU_TESTS=ON >/dev/null
  ninja -C "$build" zivodozu upload_bench >/dev/null
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/model.glb"
bytes="$(stat -c %s "$work/model.glb")"

mkfifo "$work/in"
"$build/bench/upload_bench" "$rounds" < "$work/in" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
exec 3> "$work/in"
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
read -r api_base ca store_host < "$work/server.out"
port="${store_host##*:}"

export no_proxy="127.0.0.1,localhost,.localhost" NO_PROXY="127.0.0.1,localhost,.localhost"

# One timed run: prints "seconds peak_kib".
measure() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') $(cat "$work/rss")"
}

best_curl=""; best_ours=""; rss_curl=0; rss_ours=0
for _ in $(seq "$rounds"); do
  read -r t m < <(measure curl -sS --fail --cacert "$ca" --upload-file "$work/model.glb" \
    "https://bench.localhost:$port/models/curl.bin")
  best_curl=$(awk -v t="$t" -v b="$best_curl" 'BEGIN { print (b == "" || t < b) ? t : b }')
  (( m > rss_curl )) && rss_curl=$m
  read -r t m < <(measure env HOME="$work" KAVRO_API_BASE="$api_base" KAVRO_TOKEN=bench-token SSL_CERT_FILE="$ca" CURL_CA_BUNDLE="$ca" \
    "$build/zivodozu" import -i "$work/model.glb" --json)
  best_ours=$(awk -v t="$t" -v b="$best_ours" 'BEGIN { print (b == "" || t < b) ? t : b }')
  (( m > rss_ours )) && rss_ours=$m
done

exec 3>&-
wait "$server_pid"; server_pid=""
signed=$(grep -c ", signed" "$work/server.err" || true)
[ "$signed" = "$rounds" ] || { echo "the store did not accept every signed upload:" >&2; cat "$work/server.err" >&2; exit 1; }
expected_sha=$(sha256sum "$work/model.glb" | cut -d' ' -f1)
[ "$(grep -c "$bytes bytes, sha256 $expected_sha" "$work/server.err")" = "$((2 * rounds))" ] ||
  { echo "the store received other bytes:" >&2; cat "$work/server.err" >&2; exit 1; }

mib_s() { awk -v n="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }
echo "file: ${size_mib} MiB, best of $rounds rounds, local TLS object store"
echo "curl --upload-file: $(printf '%.3f' "$best_curl") s  $(mib_s "$best_curl") MiB/s  peak RSS $((rss_curl / 1024)) MiB"
echo "zivodozu import   : $(printf '%.3f' "$best_ours") s  $(mib_s "$best_ours") MiB/s  peak RSS $((rss_ours / 1024)) MiB"
echo "throughput ratio (import / curl): $(awk -v c="$best_curl" -v o="$best_ours" 'BEGIN { printf "%.3f", c / o }')  (goal >= 0.9)"
echo "peak RSS of import over the file size: $(( (rss_ours - bytes / 1024) / 1024 )) MiB  (goal <= 30 MB)"
