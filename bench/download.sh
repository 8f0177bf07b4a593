#!/usr/bin/env bash
# Streams a 1 GiB file from a local static server through curl, through the
# program's download path, and through the whole `download` command (a fake
# studio on the same nginx hands out a signed link to the file), in the same
# run, and prints the throughput ratios and the peak resident set sizes.
#   bench/download.sh [build-dir]     (default: build)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
driver="$build/bench/download_bench"
program="$build/zivodozu"
size_mib="${BENCH_SIZE_MIB:-1024}"
rounds="${BENCH_ROUNDS:-3}"

need=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
[ -x /usr/bin/time ] || need+=(time)
command -v curl >/dev/null 2>&1 || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -x "$driver" ] || [ ! -x "$program" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" download_bench zivodozu >/dev/null
fi

work="$(mktemp -d)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/home"
# nginx workers drop root rights and must be able to read the file.
chmod 755 "$work" "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"

start_nginx() {
  local port="$1"
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    # The fake studio: its signed link points at the file on this server.
    location = /v2/studio/operation/download_with_name {
      default_type application/json;
      return 200 '{"code": 0, "message": "ok", "data": {"model_url": "http://127.0.0.1:$port/big.bin?X-Amz-Expires=3600&X-Amz-Signature=bench"}}';
    }
  }
}
CONF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" 2>/dev/null &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  return 1
}

port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 30000))
  if start_nginx "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "could not start nginx" >&2; exit 1; }
url="http://127.0.0.1:$port/big.bin?X-Amz-Expires=3600&X-Amz-Signature=bench"
studio_env=(env HOME="$work/home" KAVRO_API_BASE="http://127.0.0.1:$port" KAVRO_TOKEN=bench
            no_proxy=127.0.0.1 NO_PROXY=127.0.0.1)
expected="$(stat -c %s "$work/www/big.bin")"

# One timed run: prints "seconds peak_kib cpu_seconds".
measure() {
  local out="$1"; shift
  rm -f "$out"
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M %U %S" -o "$work/rss" "$@" >/dev/null
  end=$(date +%s.%N)
  [ "$(stat -c %s "$out")" = "$expected" ] || { echo "wrong size: $out" >&2; exit 1; }
  read -r rss user sys < "$work/rss"
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') $rss $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}

best_curl=""; best_ours=""; rss_curl=0; rss_ours=0; cpu_curl=""; cpu_ours=""
best_cmd=""; rss_cmd=0; cpu_cmd=""
for _ in $(seq "$rounds"); do
  read -r t m c < <(measure "$work/curl.bin" curl -s -o "$work/curl.bin" "$url")
  cpu_curl=$(awk -v t="$c" -v b="$cpu_curl" 'BEGIN { print (b == "" || t < b) ? t : b }')
  best_curl=$(awk -v t="$t" -v b="$best_curl" 'BEGIN { print (b == "" || t < b) ? t : b }')
  (( m > rss_curl )) && rss_curl=$m
  rm -f "$work/curl.bin"
  read -r t m c < <(measure "$work/ours.bin" "$driver" "$url" "$work/ours.bin")
  cpu_ours=$(awk -v t="$c" -v b="$cpu_ours" 'BEGIN { print (b == "" || t < b) ? t : b }')
  best_ours=$(awk -v t="$t" -v b="$best_ours" 'BEGIN { print (b == "" || t < b) ? t : b }')
  (( m > rss_ours )) && rss_ours=$m
  cmp -s "$work/ours.bin" "$work/www/big.bin" || { echo "downloaded bytes differ" >&2; exit 1; }
  rm -f "$work/ours.bin"
  read -r t m c < <(measure "$work/cmd.bin" "${studio_env[@]}" "$program" download --operator bench -o "$work/cmd.bin")
  cpu_cmd=$(awk -v t="$c" -v b="$cpu_cmd" 'BEGIN { print (b == "" || t < b) ? t : b }')
  best_cmd=$(awk -v t="$t" -v b="$best_cmd" 'BEGIN { print (b == "" || t < b) ? t : b }')
  (( m > rss_cmd )) && rss_cmd=$m
  cmp -s "$work/cmd.bin" "$work/www/big.bin" || { echo "downloaded bytes differ (command)" >&2; exit 1; }
  rm -f "$work/cmd.bin"
done

mib_s() { awk -v n="$size_mib" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }
echo "file: ${size_mib} MiB, best of $rounds rounds"
echo "curl -o      : $(printf '%.3f' "$best_curl") s  $(mib_s "$best_curl") MiB/s  peak RSS $((rss_curl / 1024)) MiB"
echo "download path: $(printf '%.3f' "$best_ours") s  $(mib_s "$best_ours") MiB/s  peak RSS $((rss_ours / 1024)) MiB"
echo "download cmd : $(printf '%.3f' "$best_cmd") s  $(mib_s "$best_cmd") MiB/s  peak RSS $((rss_cmd / 1024)) MiB"
echo "throughput ratio (download path / curl): $(awk -v c="$best_curl" -v o="$best_ours" 'BEGIN { printf "%.3f", c / o }')  (goal >= 0.9)"
echo "throughput ratio (download command / curl): $(awk -v c="$best_curl" -v o="$best_cmd" 'BEGIN { printf "%.3f", c / o }')  (goal >= 0.95)"
echo "CPU seconds (user+sys, best): curl $cpu_curl, download path $cpu_ours, download command $cpu_cmd  (wall time is noisy on a loaded machine)"
echo "peak RSS: download path $((rss_ours / 1024)) MiB ($rss_ours KiB), download command $((rss_cmd / 1024)) MiB ($rss_cmd KiB)  (goal < 20 MB)"
