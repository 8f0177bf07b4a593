#!/usr/bin/env bash
# Requests per second of `zivodozu serve` under wrk, against anchors
# measured in the same run on this machine:
#   - a Python ThreadingHTTPServer answering the same two routes with the
#     same bodies (the goal: at least 10 times its rate, no errors);
#   - nginx serving a small static file with one request per connection,
#     the practical limit for a server that closes after every answer.
# Everything listens on 127.0.0.1 and stops by itself.
#
#   bench/serve.sh [build-dir] [seconds] [connections]   (defaults: build, 5, 32)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
seconds=${2:-5}
connections=${3:-32}
bin="$build/zivodozu"
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v $tool >/dev/null 2>&1 || { echo "needs $tool (apt-get install $tool)" >&2; exit 1; }
done
python=$(python3 -c 'import sys; print(sys.executable)')

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server whose first output line holds its port; prints the port.
port_from() {
  local file=$1
  for _ in $(seq 100); do
    if [ -s "$file" ]; then
      grep -o -m1 '127.0.0.1:[0-9]*' "$file" | cut -d: -f2 && return 0
    fi
    sleep 0.1
  done
  echo "server did not start: $(cat "$file")" >&2
  return 1
}

# A studio stand-in for the credit lookups behind GET /api/accounts.
cat >"$work/studio.py" <<'PY'
import json, sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
class H(BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"code": 0, "data": {"wallet": {"total_credit": 12345, "expiring_credit": 5,
                           "expiring_date": "2030-01-01"}, "member": {"type": "pro", "valid_until": "2030-02-01"}}}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(f"studio 127.0.0.1:{s.server_address[1]}", flush=True)
s.serve_forever()
PY
"$python" "$work/studio.py" >"$work/studio.out" 2>&1 &
pids+=($!)
studio_port=$(port_from "$work/studio.out")

# Three stored accounts whose JWTs stay good for the whole run.
"$python" - "$work/home/.kavro" <<'PY'
import base64, json, os, sys, time
def jwt(sub):
    part = lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
    return part({"alg": "none"}) + "." + part({"sub": sub, "exp": int(time.time()) + 86400}) + ".sig"
os.makedirs(sys.argv[1], exist_ok=True)
accounts = {n: {"cookie": "ory_kratos_session=bench-cookie-" + n, "token": jwt(n), "session_expires_at": None,
                "user_id": n, "email": n + "@bench.example", "added_at": 1, "updated_at": 1} for n in ("a", "b", "c")}
json.dump({"active": "a", "accounts": accounts}, open(os.path.join(sys.argv[1], "accounts.json"), "w"))
PY

HOME="$work/home" KAVRO_API_BASE="http://127.0.0.1:$studio_port" "$bin" serve --port 0 --quiet >"$work/serve.out" 2>&1 &
pids+=($!)
ours=$(port_from "$work/serve.out")
curl -sf "http://127.0.0.1:$ours/api/accounts" >"$work/accounts.json"
curl -sf "http://127.0.0.1:$ours/api/health" >"$work/health.json"

# The same routes and bodies from the interpreter's threaded server.
cat >"$work/standin.py" <<'PY'
import sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
bodies = {"/api/health": open(sys.argv[1], "rb").read(), "/api/accounts": open(sys.argv[2], "rb").read()}
class H(BaseHTTPRequestHandler):
    server_version = "standin"
    def do_GET(self):
        body = bodies.get(self.path.split("?")[0])
        if body is None:
            self.send_error(404); return
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(f"standin 127.0.0.1:{s.server_address[1]}", flush=True)
s.serve_forever()
PY
"$python" "$work/standin.py" "$work/health.json" "$work/accounts.json" >"$work/standin.out" 2>&1 &
pids+=($!)
standin=$(port_from "$work/standin.out")

mkdir -p "$work/nginx/html"
cp "$work/health.json" "$work/nginx/html/health.json"
nginx_port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log stderr error;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/nginx/html; }
}
CONF
chmod -R a+rX "$work/nginx"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e stderr 2>"$work/nginx.err" &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/health.json" >/dev/null && break; sleep 0.1; done

# Runs wrk and prints "requests/s errors".
measure() {
  local out errors
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" "$1" 2>&1)
  errors=$(echo "$out" | awk '/Non-2xx/ { n += $NF } /Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } END { print n + 0 }')
  echo "$(echo "$out" | awk '/Requests\/sec/ { print $2 }') $errors"
}

warm() { curl -sf "http://127.0.0.1:$ours/api/accounts" >/dev/null; }

read -r ours_health ours_health_err < <(measure "http://127.0.0.1:$ours/api/health")
read -r py_health py_health_err < <(measure "http://127.0.0.1:$standin/api/health")
warm
read -r ours_accounts ours_accounts_err < <(measure "http://127.0.0.1:$ours/api/accounts")
read -r py_accounts py_accounts_err < <(measure "http://127.0.0.1:$standin/api/accounts")
read -r nginx_static nginx_err < <(measure "http://127.0.0.1:$nginx_port/health.json")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
echo "wrk: 2 threads, $connections connections, ${seconds}s per target, one request per connection"
printf '%-34s %10s req/s  errors %s\n' "python ThreadingHTTPServer health" "$py_health" "$py_health_err"
printf '%-34s %10s req/s  errors %s   %sx the stand-in\n' "zivodozu serve GET /api/health" "$ours_health" \
  "$ours_health_err" "$(ratio "$ours_health" "$py_health")"
printf '%-34s %10s req/s  errors %s\n' "python ThreadingHTTPServer accounts" "$py_accounts" "$py_accounts_err"
printf '%-34s %10s req/s  errors %s   %sx the stand-in\n' "zivodozu serve GET /api/accounts" "$ours_accounts" \
  "$ours_accounts_err" "$(ratio "$ours_accounts" "$py_accounts")"
printf '%-34s %10s req/s  errors %s   (practical limit; zivodozu health at %s of it)\n' "nginx static, no keep-alive" \
  "$nginx_static" "$nginx_err" "$(ratio "$ours_health" "$nginx_static")"
echo "goal: at least 10x the stand-in, no errors"
