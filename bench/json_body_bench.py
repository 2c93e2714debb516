#!/usr/bin/env python3
"""/v1/health latency while four clients loop 1 MiB JSON bodies at a guarded JSON route.

The bodies: 524,288 nested arrays ("[[[...]]]", refused for its depth), the same size of
blanks around an empty object, and 10,000 nested arrays padded to the same size with
blanks (the deepest document that is read whole). A stand-in auth service answers the
user check at once, so what is measured is the body's cost to the server's threads.
Prints p50/p90/p99 of sequential health requests on one keep-alive connection, and
the server's peak resident memory (VmHWM)."""
import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER = {"id": "7a1c0000-0000-4000-8000-00000000a001", "aud": "authenticated", "role": "authenticated",
        "email": "owner@demo.tarnwick.test", "app_metadata": {"provider": "email"}, "user_metadata": {}}
ROUTE = "/v1/onboarding/form/save"
SIZE = 1 << 20


class Auth(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = json.dumps(USER).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"port {port} did not open")


def bodies():
    n = SIZE // 2
    deep_ok = "[" * 10000 + "]" * 10000
    return {
        "524,288 nested arrays": b"[" * n + b"]" * n,
        "blanks around {}": b"{}" + b" " * (SIZE - 2),
        "10,000 nested arrays + blanks": (deep_ok + " " * (SIZE - len(deep_ok))).encode(),
    }


def looper(port, body, stop, counts):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": "Bearer bench-token", "Content-Type": "application/json"}
    while not stop.is_set():
        try:
            conn.request("POST", ROUTE, body=body, headers=headers)
            r = conn.getresponse()
            r.read()
            counts[r.status] = counts.get(r.status, 0) + 1
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def health_latencies(port, seconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        conn.request("GET", "/v1/health")
        conn.getresponse().read()
        out.append((time.monotonic() - t) * 1000)
        time.sleep(0.005)
    return sorted(out)


def pct(xs, p):
    return xs[min(len(xs) - 1, int(len(xs) * p / 100))] if xs else float("nan")


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", type=int, default=4)
    args = ap.parse_args()

    auth = ThreadingHTTPServer(("127.0.0.1", 0), Auth)
    threading.Thread(target=auth.serve_forever, daemon=True).start()
    print(f"== /v1/health while {args.clients} clients loop 1 MiB bodies at POST {ROUTE} "
          f"({args.seconds:.0f}s each, {os.cpu_count()} cores shared by clients and server)")
    for name, body in [("idle (no body traffic)", None)] + list(bodies().items()):
        port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(port), "TARNWICK_DESKTOP_LOCAL_API": "1",
               "SUPABASE_URL": f"http://127.0.0.1:{auth.server_address[1]}", "SUPABASE_ANON_KEY": "bench-anon"}
        with tempfile.TemporaryDirectory() as wd:
            proc = subprocess.Popen([args.binary], cwd=wd, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                wait_port(port)
                stop = threading.Event()
                counts = {}
                loops = [threading.Thread(target=looper, args=(port, body, stop, counts), daemon=True)
                         for _ in range(args.clients if body else 0)]
                for t in loops:
                    t.start()
                time.sleep(0.5)
                lat = health_latencies(port, args.seconds)
                stop.set()
                for t in loops:
                    t.join(timeout=30)
                print(f"   {name:32s} health p50 {pct(lat, 50):7.2f} ms  p90 {pct(lat, 90):7.2f} ms  "
                      f"p99 {pct(lat, 99):7.2f} ms  ({len(lat)} probes; body answers {counts or '-'}; "
                      f"server peak RSS {vm_hwm(proc.pid)} KiB)")
            finally:
                proc.kill()
                proc.wait()
    auth.shutdown()


if __name__ == "__main__":
    sys.exit(main())
