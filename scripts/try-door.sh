#!/usr/bin/env bash
# A sync door to try rounds against: the door's chunk API on loopback, served
# by python3's standard library, keeping each chunk as a file named by its
# SHA-256 in DIR/chunks. Not the real door: no TLS, one token, no log uploads.
#
#   scripts/try-door.sh start DIR [TOKEN]   starts it in the background on a free
#                                           port and prints its origin once it
#                                           listens (TOKEN: "try-token")
#   scripts/try-door.sh stop DIR            stops it
#
#   PUT /v1/chunks/<sha256>   stores the body; 200 {"stored":true}
#   GET /v1/chunks/<sha256>   200 with the stored bytes, or 404
# Both need "Authorization: Bearer <TOKEN>" (else 401).
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [TOKEN] | stop DIR" >&2
  exit 2
}
[ $# -ge 2 ] || usage
dir=$2

case $1 in
start)
  mkdir -p "$dir/chunks"
  rm -f "$dir/origin"
  # setsid: the door outlives the shell that started it, whatever that shell's
  # job control does.
  setsid python3 - "$dir" "${3:-try-token}" >"$dir/door.log" 2>&1 </dev/null <<'PY' &
import http.server, json, os, re, sys

root, token = sys.argv[1], sys.argv[2]
chunks = os.path.join(root, "chunks")
name_re = re.compile(r"/v1/chunks/([0-9a-f]{64})")

class Door(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def chunk(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        m = name_re.fullmatch(self.path.split("?")[0])
        if not m:
            return None, body, self.answer(404, b'{"error":"no such path"}')
        if self.headers.get("Authorization") != "Bearer " + token:
            return None, body, self.answer(401, b'{"error":"wrong token"}')
        return os.path.join(chunks, m.group(1)), body, None

    def do_PUT(self):
        path, body, _ = self.chunk()
        if path is None:
            return
        with open(path + ".tmp", "wb") as f:
            f.write(body)
        os.replace(path + ".tmp", path)
        self.answer(200, json.dumps({"stored": True}).encode() + b"\n")

    def do_GET(self):
        path, _, _ = self.chunk()
        if path is None:
            return
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return self.answer(404, b'{"error":"no such chunk"}')
        self.answer(200, data, "application/octet-stream")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Door)
with open(os.path.join(root, "pid"), "w") as f:
    f.write(str(os.getpid()))
with open(os.path.join(root, "origin.tmp"), "w") as f:
    f.write("http://127.0.0.1:%d\n" % server.server_address[1])
os.replace(os.path.join(root, "origin.tmp"), os.path.join(root, "origin"))
server.serve_forever()
PY
  for _ in $(seq 100); do
    if [ -s "$dir/origin" ]; then
      cat "$dir/origin"
      exit 0
    fi
    sleep 0.1
  done
  echo "the door did not start; see $dir/door.log" >&2
  exit 1
  ;;
stop)
  if [ -s "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid" "$dir/origin"
  fi
  ;;
*) usage ;;
esac
