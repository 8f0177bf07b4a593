#!/usr/bin/env bash
# What an agent host pays for `zivodozu mcp`: the size of the tool list it
# sends the model every turn (and of the instructions), and
# how fast a local call (`inspect` of the sample model) answers while two
# long studio waits run in the same server, against the same call with
# nothing else running, measured in the same run. The studio is a small
# local stand-in that keeps the tasks running.
#
#   bench/mcp_calls.sh [build-dir] [calls]     (defaults: build, 50)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
calls=${2:-50}
bin="$build/zivodozu"
[ -x "$bin" ] || { echo "no program at $bin (build it first)" >&2; exit 1; }

exec python3 - "$bin" "$calls" "$PWD/samples/barrel.glb" <<'PY'
import base64, json, os, statistics, subprocess, sys, tempfile, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

program, calls, model = sys.argv[1], int(sys.argv[2]), sys.argv[3]

class Studio(BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"code": 0, "data": [{"status": "running", "progress": 10, "left_time": 90}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

studio = ThreadingHTTPServer(("127.0.0.1", 0), Studio)
threading.Thread(target=studio.serve_forever, daemon=True).start()

def b64(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()
token = b64({"alg": "HS256", "typ": "JWT"}) + "." + b64({"sub": "bench", "exp": int(time.time()) + 3600}) + ".sig"

home = tempfile.mkdtemp()
env = dict(os.environ, HOME=home, KAVRO_API_BASE="http://127.0.0.1:%d" % studio.server_port, KAVRO_TOKEN=token)
server = subprocess.Popen([program, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=env, text=True, bufsize=1)
answers, lock, arrived = {}, threading.Lock(), threading.Condition()

def read():
    for line in server.stdout:
        message = json.loads(line)
        if "id" in message:
            with arrived:
                answers[message["id"]] = time.perf_counter()
                arrived.notify_all()
threading.Thread(target=read, daemon=True).start()

def send(message):
    server.stdin.write(json.dumps(message) + "\n")
    server.stdin.flush()

def request(id, method, params):
    send({"jsonrpc": "2.0", "id": id, "method": method, "params": params})

def answered(id):
    with arrived:
        arrived.wait_for(lambda: id in answers, timeout=60)
        return answers[id]

request(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})
answered(1)
hello = subprocess.run([program, "mcp"], env=env, capture_output=True, text=True,
                       input='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n').stdout
instructions_bytes = len(json.loads(hello)["result"]["instructions"].encode())
listing = subprocess.run([program, "mcp"], input='{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n', env=env,
                         capture_output=True, text=True).stdout
tools = json.loads(listing)["result"]["tools"]
list_bytes = len(listing.strip().encode())  # the answer line as the host reads it
largest = sorted(tools, key=lambda t: -len(json.dumps(t, ensure_ascii=False, separators=(",", ":")).encode()))[:3]

def inspect_latencies(first_id):
    out = []
    for i in range(calls):
        id = first_id + i
        start = time.perf_counter()
        request(id, "tools/call", {"name": "inspect", "arguments": {"files": [model]}})
        out.append((answered(id) - start) * 1000)
    return out

alone = inspect_latencies(100)
for id in (2, 3):
    request(id, "tools/call", {"name": "task_wait", "arguments": {"operator_id": "o%d" % id, "timeout": 600},
                               "_meta": {"progressToken": "t%d" % id}})
time.sleep(0.5)
during = inspect_latencies(1000)
for id in (2, 3):
    send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id}})
server.stdin.close()
server.wait(timeout=30)
studio.shutdown()

def p95(values):
    return sorted(values)[max(0, int(len(values) * 0.95) - 1)]

a, d = statistics.median(alone), statistics.median(during)
print("tool list:                         %d tools, %d bytes as sent (%.0f per tool)" %
      (len(tools), list_bytes, list_bytes / len(tools)))
print("largest tools:                     " + ", ".join(
    "%s %d B" % (t["name"], len(json.dumps(t, ensure_ascii=False, separators=(",", ":")).encode())) for t in largest))
print("instructions:                      %d bytes" % instructions_bytes)
print("inspect alone:                     %.2f ms (anchor, median of %d, p95 %.2f ms)" % (a, calls, p95(alone)))
print("inspect during two long waits:     %.2f ms = %.2fx alone (p95 %.2f ms, max %.2f ms)" %
      (d, d / a, p95(during), max(during)))
PY
