#!/usr/bin/python3
"""The LLM gateway's usage accounting on against off, in one run (part of make bench).

Two servers in front of the same SSE upstream: one reading usage from every relayed
answer with a daily token limit set (so streamed completions also ask for usage and
end with one more event), one with OPENROUTER_USAGE_ACCOUNTING=off.

1. Throughput: streams of padded events sent back to back, through each server in
   turn (off, on, off, on); MB/s of event bytes at the client, ratio on/off.
2. Added latency per event: streams through both servers at once, the delay from the
   upstream's write to the client's read; p50 and p99 of on minus off.
3. Resident memory per open stream with accounting on (and off).

    bench/llm_usage_bench.py --binary build/tarnwick-api [--streams 500]
"""
import argparse
import asyncio
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from llm_gateway_bench import KEY, SECRET, free_port, hold_open, latency, pct, rss_kib, token, wait_port  # noqa: E402


async def throughput(url, headers, streams, events, pad):
    import aiohttp
    import json
    body = json.dumps({"model": "m", "stream": True, "bench_events": events, "bench_gap_ms": 0, "bench_pad": pad})
    total = 0

    async def one(session):
        nonlocal total
        async with session.post(url, data=body, headers=headers) as resp:
            if resp.status != 200:
                raise RuntimeError(f"stream answered {resp.status}")
            async for data in resp.content.iter_any():
                total += len(data)

    conn = aiohttp.TCPConnector(limit=0)
    async with aiohttp.ClientSession(connector=conn, auto_decompress=False) as session:
        start = time.monotonic()
        await asyncio.gather(*(one(session) for _ in range(streams)))
        return total / (time.monotonic() - start) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--streams", type=int, default=500)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.streams + 1024)), hard))
    work = tempfile.mkdtemp(prefix="llm-usage-bench-")
    procs = []
    try:
        up_port = free_port()
        here = os.path.dirname(os.path.abspath(__file__))
        procs.append(subprocess.Popen([sys.executable, os.path.join(here, "llm_gateway_bench.py"), "--binary", "-",
                                       "--upstream", str(up_port)]))
        wait_port(up_port)
        servers = {}
        for mode, extra in (("off", {"OPENROUTER_USAGE_ACCOUNTING": "off"}),
                            ("on", {"OPENROUTER_DAILY_USER_TOKENS": "2000000000000"})):
            port = free_port()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(port),
                   "TARNWICK_DESKTOP_LOCAL_API": "1", "SUPABASE_JWT_SECRET": SECRET, "OPENROUTER_API_KEY": KEY,
                   "OPENROUTER_BASE_URL": f"http://127.0.0.1:{up_port}/api/v1",
                   "OPENROUTER_PROXY_DAILY_REQUEST_LIMIT": "2000000000",
                   "OPENROUTER_PROXY_USER_DAILY_LIMIT": "2000000000", **extra}
            d = os.path.join(work, mode)
            os.mkdir(d)
            p = subprocess.Popen([os.path.abspath(args.binary)], cwd=d, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            procs.append(p)
            wait_port(port)
            servers[mode] = (p, f"http://127.0.0.1:{port}/v1/ai/openrouter/chat/completions")
        time.sleep(0.3)
        auth = {"Authorization": "Bearer " + token(), "Content-Type": "application/json"}

        # 1. throughput
        streams, events, pad = 8, 2000, 400
        for mode in ("off", "on"):
            asyncio.run(throughput(servers[mode][1], auth, 2, 50, pad))  # warm-up
        rounds = {"off": [], "on": []}
        for _ in range(2):
            for mode in ("off", "on"):
                rounds[mode].append(asyncio.run(throughput(servers[mode][1], auth, streams, events, pad)))
        ratio = statistics.mean(on / off for on, off in zip(rounds["on"], rounds["off"]))
        print(f"== LLM gateway usage accounting: streamed relay throughput ({streams} streams x {events} events of "
              f"~{pad + 40} bytes, back to back; off, on, off, on; {os.cpu_count()} cores shared by upstream, servers "
              f"and client)")
        for mode in ("off", "on"):
            print(f"  accounting {mode:3s}: " + ", ".join(f"{v:.1f}" for v in rounds[mode]) + " MB/s")
        print(f"  ratio on/off (mean of two rounds): {ratio:.3f}x (goal: >= 0.95x)")

        # 2. added latency per event
        n, ev, gap = 10, 200, 20
        asyncio.run(latency([servers["off"][1], servers["on"][1]], auth, 2, 5, 5))
        off, on = asyncio.run(latency([servers["off"][1], servers["on"][1]], auth, n, ev, gap))
        print(f"== LLM gateway usage accounting: delay per SSE event, upstream write to client arrival ({n} streams "
              f"per server, both at once, {ev} events {gap} ms apart)")
        for name, v in (("off", off), ("on", on)):
            print(f"  accounting {name:3s}: p50 {statistics.median(v):.3f} ms  p99 {pct(v, 99):.3f} ms")
        print(f"  added by accounting: p50 {statistics.median(on) - statistics.median(off):+.3f} ms  "
              f"p99 {pct(on, 99) - pct(off, 99):+.3f} ms   (goal: p50 <= +0.05 ms)")

        # 3. memory per open stream
        for mode in ("off", "on"):
            p, url = servers[mode]
            before = rss_kib(p.pid)
            held = asyncio.run(hold_open(url, auth, args.streams, p.pid))
            print(f"== LLM gateway usage accounting {mode}: resident memory with {args.streams} open streams: "
                  f"{before} KiB before, {held} KiB open -> {(held - before) / args.streams:.1f} KiB per stream "
                  f"(goal: <= 32 KB)")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
