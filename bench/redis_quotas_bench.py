#!/usr/bin/python3
"""The LLM gateway with its daily quotas in Redis (REDIS_URL set) against the same
server counting in process (unset), on one instance (part of make bench).

1. Non-streamed requests per second: wrk POSTing a chat completion through the
   gateway to nginx answering a fixed completion, the two settings alternating over
   two rounds on one redis-server with a password.
   Beside it the CPU time per request of the server and of redis-server (from
   /proc), which a machine shared with other work disturbs less than the rates.
2. The quota check's added latency: wrk with one connection (no queueing), p50 and
   p99 of the request latency with REDIS_URL set minus the same without.

    bench/redis_quotas_bench.py --binary build-bench/tarnwick-api
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llm_gateway_bench import COMPLETION, KEY, REQUEST, SECRET, free_port, token, wait_port  # noqa: E402

PASSWORD = "bench-redis-password"


def latency_ms(text):
    """wrk --latency percentile text ("1.23ms", "456.00us", "1.01s") in ms."""
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--duration", default="10s")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    for tool in ("wrk", "nginx", "redis-server"):
        if not shutil.which(tool):
            print(f"== LLM gateway with Redis: {tool} missing, skipped")
            return

    work = tempfile.mkdtemp(prefix="redis-bench-")
    procs = []
    nginx_pid = os.path.join(work, "nginx.pid")
    try:
        redis_port, static_port, srv_port = free_port(), free_port(), free_port()
        procs.append(subprocess.Popen(
            ["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--requirepass", PASSWORD,
             "--save", "", "--appendonly", "no", "--dir", work], stdout=subprocess.DEVNULL))
        wait_port(redis_port)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
pid {nginx_pid};
error_log {work}/nginx.err;
daemon on;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {work}/ngx_body;
  proxy_temp_path {work}/ngx_proxy;
  fastcgi_temp_path {work}/ngx_fcgi;
  uwsgi_temp_path {work}/ngx_uwsgi;
  scgi_temp_path {work}/ngx_scgi;
  server {{
    listen 127.0.0.1:{static_port};
    location = /api/v1/chat/completions {{
      default_type application/json;
      return 200 '{COMPLETION}';
    }}
  }}
}}
""")
        subprocess.run(["nginx", "-c", conf], check=True)
        wait_port(static_port)
        script = os.path.join(work, "post.lua")
        with open(script, "w") as f:
            f.write(f'wrk.method = "POST"\nwrk.body = "{REQUEST.replace(chr(34), chr(92) + chr(34))}"\n'
                    f'wrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.headers["Authorization"] = "Bearer {token()}"\n')
        url = f"http://127.0.0.1:{srv_port}/v1/ai/openrouter/chat/completions"
        base_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(srv_port),
                    "TARNWICK_DESKTOP_LOCAL_API": "1", "SUPABASE_JWT_SECRET": SECRET, "OPENROUTER_API_KEY": KEY,
                    "OPENROUTER_BASE_URL": f"http://127.0.0.1:{static_port}/api/v1",
                    "OPENROUTER_PROXY_DAILY_REQUEST_LIMIT": "2000000000",
                    "OPENROUTER_PROXY_USER_DAILY_LIMIT": "2000000000"}
        redis_url = f"redis://:{PASSWORD}@127.0.0.1:{redis_port}/0"

        server = {}

        def with_server(shared, fn):
            env = dict(base_env, **({"REDIS_URL": redis_url} if shared else {}))
            err = open(os.path.join(work, "server.err"), "ab")
            srv = subprocess.Popen([os.path.abspath(args.binary)], cwd=work, env=env,
                                   stdout=subprocess.DEVNULL, stderr=err)
            server["pid"] = srv.pid
            try:
                wait_port(srv_port)
                subprocess.run(["wrk", "-t1", "-c4", "-d1s", "-s", script, url], capture_output=True)  # warm-up
                return fn()
            finally:
                srv.send_signal(signal.SIGKILL)
                srv.wait()

        def wrk(threads, conns, duration):
            pids = (server["pid"], procs[0].pid)
            before = [cpu_seconds(p) for p in pids]
            out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}", "--latency", "-s", script,
                                  url], capture_output=True, text=True, check=True).stdout
            spent = [cpu_seconds(p) - b for p, b in zip(pids, before)]
            non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
            if non2xx:
                raise RuntimeError(f"{non2xx.group(1)} failed requests\n{out}")
            lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
            n = int(re.search(r"(\d+) requests in", out).group(1))
            return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
                    latency_ms(lat["50"]), latency_ms(lat["99"]), [1e6 * c / max(n, 1) for c in spent])

        load = lambda: wrk(args.threads, args.connections, args.duration)  # noqa: E731
        local1, shared1 = with_server(False, load), with_server(True, load)
        shared2, local2 = with_server(True, load), with_server(False, load)
        keys = subprocess.run(["redis-cli", "-p", str(redis_port), "--no-auth-warning", "-a", PASSWORD, "--raw",
                               "KEYS", "tarnwick:quota:*:global"], capture_output=True, text=True).stdout.split()
        counted = sum(int(subprocess.run(["redis-cli", "-p", str(redis_port), "--no-auth-warning", "-a", PASSWORD,
                                          "--raw", "GET", k], capture_output=True, text=True).stdout or 0)
                      for k in keys)
        print(f"== LLM gateway with the daily quotas in Redis (REDIS_URL set) vs in process (unset), one instance: "
              f"non-streamed POST chat/completions, wrk -t{args.threads} -c{args.connections} -d{args.duration}, "
              f"upstream nginx answering a fixed completion, redis-server on loopback, "
              f"{os.cpu_count()} cores shared by wrk, nginx, Redis and the server")
        print(f"  in process: {local1[0]:.0f}, {local2[0]:.0f} req/s\n  Redis:      {shared1[0]:.0f}, "
              f"{shared2[0]:.0f} req/s")
        print(f"  ratio (mean of two rounds): {(shared1[0] / local1[0] + shared2[0] / local2[0]) / 2:.2f}x "
              f"(goal: >= 0.9x); {counted} requests counted in Redis")
        us = lambda a, b, i: (a[3][i] + b[3][i]) / 2  # noqa: E731
        print(f"  CPU per request (mean of two rounds): in process {us(local1, local2, 0):.1f} us server; "
              f"Redis {us(shared1, shared2, 0):.1f} us server + {us(shared1, shared2, 1):.1f} us redis-server")
        quiet = lambda: wrk(1, 1, "5s")  # noqa: E731
        l, s = with_server(False, quiet), with_server(True, quiet)
        print(f"== quota check's added latency, wrk -t1 -c1 -d5s (one request at a time): "
              f"in process p50 {l[1]:.3f} ms p99 {l[2]:.3f} ms; Redis p50 {s[1]:.3f} ms p99 {s[2]:.3f} ms; "
              f"added p50 {s[1] - l[1]:.3f} ms p99 {s[2] - l[2]:.3f} ms")
        if open(os.path.join(work, "server.err")).read().count("redis: quota counters unavailable"):
            print("  (warning: the server fell back to in-process counting during the run)")
    finally:
        if os.path.exists(nginx_pid):
            try:
                with open(nginx_pid) as f:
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
