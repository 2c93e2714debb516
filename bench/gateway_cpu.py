#!/usr/bin/python3
"""CPU time per proxied request of the LLM gateway (non-streamed POST), for one or
more server binaries side by side, with nginx as a reverse proxy as the anchor.

Throughput on a shared machine moves with the neighbours' load; the CPU time the
server itself spends per request moves much less. Each round runs wrk against every
binary in turn (and nginx), so that slow drifts hit all of them alike.

    bench/gateway_cpu.py --binary before=/tmp/old-api --binary after=build/tarnwick-api --rounds 4
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llm_gateway_bench import COMPLETION, KEY, REQUEST, SECRET, free_port, token, wait_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / TICK


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    out.append(int(d))
        except OSError:
            pass
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", action="append", required=True, help="name=path")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", default="5s")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--perf", metavar="FILE", help="also record a perf profile of the first binary under load")
    ap.add_argument("--syscalls", action="store_true", help="also count each target's system calls per request")
    args = ap.parse_args()
    binaries = [b.split("=", 1) for b in args.binary]

    work = tempfile.mkdtemp(prefix="gw-cpu-")
    procs, nginx_pid = [], None
    try:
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
}}
""")
        subprocess.run(["nginx", "-c", conf], check=True)
        nginx_pid = os.path.join(work, "nginx.pid")
        wait_port(static_port)
        # The anchor: a second nginx, the reverse proxy alone (its CPU is not mixed
        # with the upstream's).
        pconf = os.path.join(work, "proxy.conf")
        with open(pconf, "w") as f:
            f.write(f"""
worker_processes {os.cpu_count()};
pid {work}/proxy.pid;
error_log {work}/proxy.err;
daemon on;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path {work}/px_body;
  proxy_temp_path {work}/px_proxy;
  fastcgi_temp_path {work}/px_fcgi;
  uwsgi_temp_path {work}/px_uwsgi;
  scgi_temp_path {work}/px_scgi;
  upstream fake {{ server 127.0.0.1:{static_port}; keepalive 64; }}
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
        subprocess.run(["nginx", "-c", pconf], check=True)
        wait_port(proxy_port)
        with open(os.path.join(work, "proxy.pid")) as f:
            proxy_master = int(f.read().strip())

        targets = []  # (name, port, pids)
        for name, path in binaries:
            port = free_port()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(port),
                   "TARNWICK_DESKTOP_LOCAL_API": "1", "SUPABASE_JWT_SECRET": SECRET, "OPENROUTER_API_KEY": KEY,
                   "OPENROUTER_BASE_URL": f"http://127.0.0.1:{static_port}/api/v1",
                   "OPENROUTER_PROXY_DAILY_REQUEST_LIMIT": "2000000000",
                   "OPENROUTER_PROXY_USER_DAILY_LIMIT": "2000000000"}
            p = subprocess.Popen([os.path.abspath(path)], cwd=work, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            wait_port(port)
            targets.append((name, port, [p.pid]))
        targets.append(("nginx proxy", proxy_port, children(proxy_master)))

        script = os.path.join(work, "post.lua")
        with open(script, "w") as f:
            f.write(f'wrk.method = "POST"\nwrk.body = {json.dumps(REQUEST)}\n'
                    f'wrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.headers["Authorization"] = "Bearer {token()}"\n')

        def run(port, duration, conns):
            out = subprocess.run(["wrk", f"-t{args.threads}", f"-c{conns}", f"-d{duration}", "-s", script,
                                  f"http://127.0.0.1:{port}/v1/ai/openrouter/chat/completions"],
                                 capture_output=True, text=True, check=True).stdout
            if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
                raise RuntimeError(f"port {port}: failed requests\n{out}")
            n = int(re.search(r"(\d+) requests in", out).group(1))
            return n, float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

        for _, port, _ in targets:
            run(port, "2s", 8)  # warm-up: connections, caches
        per_req = {name: [] for name, _, _ in targets}
        rates = {name: [] for name, _, _ in targets}
        for r in range(args.rounds):
            order = targets if r % 2 == 0 else list(reversed(targets))
            for name, port, pids in order:
                before = cpu_seconds(pids)
                n, rps = run(port, args.duration, args.connections)
                used = cpu_seconds(pids) - before
                per_req[name].append(used / n * 1e6)
                rates[name].append(rps)
        if args.perf:
            name, port, pids = targets[0]
            rec = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p", str(pids[0])],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            run(port, args.duration, args.connections)
            rec.send_signal(signal.SIGINT)
            rec.wait()
        calls = {}
        if args.syscalls:
            for name, port, pids in targets:
                stat = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p",
                                         ",".join(map(str, pids))], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
                time.sleep(0.5)
                n, _ = run(port, "3s", args.connections)
                stat.send_signal(signal.SIGINT)
                err = stat.communicate()[1]
                counted = re.search(r"^(\d+),", err, re.M)
                if counted:
                    calls[name] = int(counted.group(1)) / n
        load = open("/proc/loadavg").read().split()[:3]
        print(f"== LLM gateway: server CPU per proxied non-streamed POST, wrk -t{args.threads} "
              f"-c{args.connections} -d{args.duration}, {args.rounds} alternating rounds, "
              f"{os.cpu_count()} cores shared, load {' '.join(load)}")
        for name, _, _ in targets:
            v = per_req[name]
            print(f"  {name:14s} CPU/request median {statistics.median(v):6.1f} us  "
                  f"(rounds: {', '.join(f'{x:.1f}' for x in v)})   req/s median {statistics.median(rates[name]):.0f}"
                  + (f"   system calls/request {calls[name]:.1f}" if name in calls else ""))
    finally:
        for pidfile in ("nginx.pid", "proxy.pid"):
            path = os.path.join(work, pidfile)
            if nginx_pid and os.path.exists(path):
                with open(path) as f:
                    try:
                        os.kill(int(f.read().strip()), signal.SIGTERM)
                    except (ValueError, ProcessLookupError):
                        pass
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        time.sleep(0.2)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
