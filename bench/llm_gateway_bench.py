#!/usr/bin/python3
"""LLM gateway benchmarks (part of make bench).

1. Added latency per streamed event: an SSE upstream stamps every event with the
   machine's monotonic clock when it writes it; clients measure the delay at arrival,
   once directly from the upstream and once through the gateway. The figure is the
   difference of the two distributions at p50 and p99.
2. Resident memory per open stream: the server's VmRSS with N streams held open
   through it (events every few seconds) minus its VmRSS before, divided by N.
3. Non-streamed requests per second: wrk POSTing a chat completion through the
   gateway and through nginx configured as a reverse proxy, both in front of the
   same upstream (nginx answering a fixed completion).

    bench/llm_gateway_bench.py --binary build-bench/tarnwick-api [--streams 2000]
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "bench-openrouter-key"
SECRET = "bench-jwt-secret-with-at-least-32-characters"
COMPLETION = ('{"id":"gen-bench","object":"chat.completion","model":"m","choices":[{"index":0,'
              '"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],'
              '"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}}')
REQUEST = '{"model":"m","messages":[{"role":"user","content":"hello"}]}'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def token(sub="bench-user"):
    def b64(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = b64(json.dumps({"sub": sub, "aud": "authenticated", "exp": int(time.time()) + 86400}).encode())
    sig = hmac.new(SECRET.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64(sig)}"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


# --------------------------------------------------------------------------
# The SSE upstream (its own process, so its clock stamps are not delayed by the
# measuring client)
# --------------------------------------------------------------------------

def run_upstream(port):
    from aiohttp import web

    async def chat(request):
        body = await request.read()
        try:
            doc = json.loads(body)
        except ValueError:
            doc = {}
        if doc.get("stream") is not True:
            return web.Response(body=COMPLETION.encode(), content_type="application/json")
        events = int(doc.get("bench_events", 50))
        gap = float(doc.get("bench_gap_ms", 20)) / 1000
        pad = b',"p":"' + b"x" * int(doc.get("bench_pad", 0)) + b'"' if doc.get("bench_pad") else b""
        resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)
        try:
            for i in range(events):
                await asyncio.sleep(gap)
                await resp.write(b'data: {"i":%d,"t":%d%s}\n\n' % (i, time.monotonic_ns(), pad))
            if isinstance(doc.get("usage"), dict):  # asked for usage: one more event, as OpenRouter sends it
                await resp.write(b'data: {"model":"m","choices":[],"usage":{"prompt_tokens":5,'
                                 b'"completion_tokens":%d,"total_tokens":%d,"cost":0.0001}}\n\n' % (events, events + 5))
            await resp.write(b"data: [DONE]\n\n")
            await resp.write_eof()
        except (ConnectionResetError, asyncio.CancelledError):
            pass
        return resp

    app = web.Application(client_max_size=1 << 20)
    app.router.add_post("/api/v1/chat/completions", chat)
    web.run_app(app, host="127.0.0.1", port=port, print=None, access_log=None, backlog=4096)


# --------------------------------------------------------------------------
# Clients
# --------------------------------------------------------------------------

EVENT_RE = re.compile(rb'data: \{"i":(\d+),"t":(\d+)(?:,"p":"x*")?\}\n\n')


async def one_stream(session, url, headers, events, gap_ms, delays, opened=None, hold=None):
    body = json.dumps({"model": "m", "stream": True, "bench_events": events, "bench_gap_ms": gap_ms})
    async with session.post(url, data=body, headers=headers) as resp:
        if resp.status != 200:
            raise RuntimeError(f"stream answered {resp.status}: {await resp.text()}")
        buf = b""
        first = True
        async for data in resp.content.iter_any():
            now = time.monotonic_ns()
            buf += data
            while True:
                m = EVENT_RE.search(buf)
                if not m:
                    break
                if delays is not None:
                    delays.append((now - int(m.group(2))) / 1e6)
                buf = buf[m.end():]
                if first and opened is not None:
                    first = False
                    opened.release()
                    if hold is not None:
                        await hold.wait()
                        return


async def latency(urls, headers, streams, events, gap_ms):
    """Streams to every url at once, so that all paths see the same machine load."""
    import aiohttp
    delays = {u: [] for u in urls}
    conn = aiohttp.TCPConnector(limit=0)
    async with aiohttp.ClientSession(connector=conn, auto_decompress=False) as session:
        await asyncio.gather(*(one_stream(session, u, headers, events, gap_ms, delays[u])
                               for _ in range(streams) for u in urls))
    return [delays[u] for u in urls]


async def hold_open(url, headers, n, server_pid):
    import aiohttp
    opened = asyncio.Semaphore(0)
    hold = asyncio.Event()
    conn = aiohttp.TCPConnector(limit=0)
    timeout = aiohttp.ClientTimeout(total=None, sock_connect=30)
    async with aiohttp.ClientSession(connector=conn, timeout=timeout, auto_decompress=False) as session:
        tasks = [asyncio.create_task(one_stream(session, url, headers, 1000, 3000, None, opened, hold))
                 for _ in range(n)]
        for _ in range(n):
            await asyncio.wait_for(opened.acquire(), timeout=120)
        await asyncio.sleep(1)
        rss = rss_kib(server_pid)
        hold.set()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    return rss


# --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--streams", type=int, default=2000)
    ap.add_argument("--duration", default="10s")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--upstream", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.upstream:
        run_upstream(args.upstream)
        return

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * args.streams + 1024))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    work = tempfile.mkdtemp(prefix="llm-bench-")
    procs = []
    nginx_pid = None
    try:
        up_port = free_port()
        procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), "--binary", "-",
                                       "--upstream", str(up_port)]))
        wait_port(up_port)

        srv_port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(srv_port),
               "TARNWICK_DESKTOP_LOCAL_API": "1", "SUPABASE_JWT_SECRET": SECRET, "OPENROUTER_API_KEY": KEY,
               "OPENROUTER_BASE_URL": f"http://127.0.0.1:{up_port}/api/v1",
               "OPENROUTER_PROXY_DAILY_REQUEST_LIMIT": "2000000000",
               "OPENROUTER_PROXY_USER_DAILY_LIMIT": "2000000000"}
        srv = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.err"), "wb"))
        procs.append(srv)
        wait_port(srv_port)
        time.sleep(0.3)
        auth = {"Authorization": "Bearer " + token(), "Content-Type": "application/json"}
        direct = f"http://127.0.0.1:{up_port}/api/v1/chat/completions"
        via = f"http://127.0.0.1:{srv_port}/v1/ai/openrouter/chat/completions"

        # 1. added latency per event
        streams, events, gap = 10, 200, 20
        asyncio.run(latency([via], auth, 2, 5, 5))  # warm-up: connections, caches
        d, g = asyncio.run(latency([direct, via], auth, streams, events, gap))
        print(f"== LLM gateway: delay per SSE event, upstream write to client arrival "
              f"({streams} streams per path, both paths at once, {events} events {gap} ms apart each, "
              f"{len(d)} events per path, {os.cpu_count()} cores shared by upstream, server and client)")
        for name, v in (("direct", d), ("via gateway", g)):
            print(f"  {name:12s} p50 {statistics.median(v):.3f} ms  p99 {pct(v, 99):.3f} ms")
        print(f"  added        p50 {statistics.median(g) - statistics.median(d):.3f} ms  "
              f"p99 {pct(g, 99) - pct(d, 99):.3f} ms   (goal: p50 <= 0.3 ms)")

        # 2. memory per open stream
        before = rss_kib(srv.pid)
        held = asyncio.run(hold_open(via, auth, args.streams, srv.pid))
        per = (held - before) / args.streams
        print(f"== LLM gateway: resident memory with {args.streams} open streams: {before} KiB before, "
              f"{held} KiB open -> {per:.1f} KiB per stream (goal: <= 32 KB)")

        # 3. non-streamed requests per second against nginx as a reverse proxy
        if not shutil.which("wrk") or not shutil.which("nginx"):
            print("== LLM gateway: wrk or nginx missing, requests per second skipped")
            return
        static_port, proxy_port = free_port(), free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes {os.cpu_count()};
pid {work}/nginx.pid;
error_log {work}/nginx.err;
daemon on;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {work}/ngx_body;
  proxy_temp_path {work}/ngx_proxy;
  fastcgi_temp_path {work}/ngx_fcgi;
  uwsgi_temp_path {work}/ngx_uwsgi;
  scgi_temp_path {work}/ngx_scgi;
  upstream fake {{ server 127.0.0.1:{static_port}; keepalive 64; }}
  server {{
    listen 127.0.0.1:{static_port};
    location = /api/v1/chat/completions {{
      default_type application/json;
      return 200 '{COMPLETION}';
    }}
  }}
  server {{
    listen 127.0.0.1:{proxy_port};
    location /v1/ai/openrouter/ {{
      proxy_pass http://fake/api/v1/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "Bearer {KEY}";
      proxy_buffering off;
    }}
  }}
}}
""")
        subprocess.run(["nginx", "-c", conf], check=True)
        nginx_pid = os.path.join(work, "nginx.pid")
        wait_port(static_port)
        wait_port(proxy_port)
        # The gateway in front of the same nginx upstream.
        srv.send_signal(signal.SIGKILL)
        srv.wait()
        env["OPENROUTER_BASE_URL"] = f"http://127.0.0.1:{static_port}/api/v1"
        srv = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(srv)
        wait_port(srv_port)
        script = os.path.join(work, "post.lua")
        with open(script, "w") as f:
            f.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(REQUEST)}\n'
                    f'wrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.headers["Authorization"] = "Bearer {token()}"\n')

        def rps(port):
            out = subprocess.run(["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}",
                                  "-s", script, f"http://127.0.0.1:{port}/v1/ai/openrouter/chat/completions"],
                                 capture_output=True, text=True, check=True).stdout
            non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            if non2xx:
                raise RuntimeError(f"port {port}: {non2xx.group(1)} failed requests\n{out}")
            return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

        subprocess.run(["wrk", "-t1", "-c8", "-d2s", "-s", script,
                        f"http://127.0.0.1:{srv_port}/v1/ai/openrouter/chat/completions"], capture_output=True)
        ours, theirs, ours2, theirs2 = rps(srv_port), rps(proxy_port), rps(srv_port), rps(proxy_port)
        print(f"== LLM gateway: non-streamed POST chat/completions, wrk -t{args.threads} -c{args.connections} "
              f"-d{args.duration}, upstream nginx answering a fixed completion, {os.cpu_count()} cores shared")
        print(f"  tarnwick-api: {ours:.0f}, {ours2:.0f} req/s\n  nginx proxy:  {theirs:.0f}, {theirs2:.0f} req/s")
        print(f"  ratio (mean of two rounds): {(ours / theirs + ours2 / theirs2) / 2:.2f}x nginx (goal: >= 1.0x)")
    finally:
        if nginx_pid and os.path.exists(nginx_pid):
            with open(nginx_pid) as f:
                try:
                    os.kill(int(f.read().strip()), signal.SIGTERM)
                except (ValueError, ProcessLookupError):
                    pass
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
