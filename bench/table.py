#!/usr/bin/python3
"""Reads the whole output of bench/run and prints its headline figures in one table,
each beside its anchor (the yardstick measured in the same run) and its goal.

    bench/table.py BENCH_LOG --load-start "0.52 0.40 0.31" --load-end "1.90 1.10 0.60"

A figure whose section did not run (a tool missing, a benchmark switched off) is
shown as "-". Ratios are the mean of the rounds' pairwise ratios, as each section
prints them; one run on a shared machine moves them by a few per cent.
"""
import argparse
import os
import re
import statistics


def sections(text):
    """{header line: [body lines]} for every "== " header."""
    out, current = {}, None
    for line in text.splitlines():
        if line.startswith("== "):
            current = line[3:]
            out[current] = []
        elif current is not None:
            out[current].append(line.strip())
    return out


def find_section(secs, prefix):
    for head, body in secs.items():
        if head.startswith(prefix):
            return head, body
    return None, []


def numbers(line):
    return [float(x.replace(",", "")) for x in re.findall(r"\d[\d,]*(?:\.\d+)?", line)]


def line_with(body, prefix):
    for line in body:
        if line.startswith(prefix):
            return line
    return None


def paired_ratio(ours, theirs):
    """Mean of the pairwise ratios of two equally long lists of rates."""
    if not ours or len(ours) != len(theirs) or 0 in theirs:
        return None
    return statistics.mean(a / b for a, b in zip(ours, theirs))


def rates(body, prefix):
    line = line_with(body, prefix)
    if line is None:
        return []
    return numbers(line[len(prefix):])


def si(value):
    """Google Benchmark's "17.37k/s" style rates."""
    m = re.match(r"([\d.]+)([kMG]?)/s", value)
    if not m:
        return None
    return float(m.group(1)) * {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}[m.group(2)]


def gbench_rate(body, name):
    for line in body:
        if line.startswith(name):
            m = re.search(r"items_per_second=(\S+)", line)
            if m:
                return si(m.group(1))
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--load-start", default="")
    ap.add_argument("--load-end", default="")
    args = ap.parse_args()
    with open(args.log, encoding="utf-8", errors="replace") as f:
        secs = sections(f.read())

    rows = []  # figure, ours, anchor, ratio, goal

    def fmt(v, unit=""):
        return "-" if v is None else f"{v:,.0f}{unit}"

    def ratio(v):
        return "-" if v is None else f"{v:.2f}x"

    _, body = find_section(secs, "HTTP core")
    ours, theirs = rates(body, "tarnwick-api:"), rates(body, "nginx:")
    rows.append(("GET /v1/health, req/s", fmt(statistics.mean(ours)) if ours else "-",
                 "nginx " + (fmt(statistics.mean(theirs)) if theirs else "-"), ratio(paired_ratio(ours, theirs)),
                 ">= 0.95x"))

    _, body = find_section(secs, "LLM gateway: non-streamed")
    ours, theirs = rates(body, "tarnwick-api:"), rates(body, "nginx proxy:")
    rows.append(("gateway non-streamed POST, req/s", fmt(statistics.mean(ours)) if ours else "-",
                 "nginx proxy " + (fmt(statistics.mean(theirs)) if theirs else "-"),
                 ratio(paired_ratio(ours, theirs)), ">= 0.70x"))
    _, body = find_section(secs, "LLM gateway: server CPU per proxied")

    def cpu_us(prefix):
        line = line_with(body, prefix)
        m = re.search(r"CPU/request median\s+([\d.]+)", line or "")
        return float(m.group(1)) if m else None

    ours_us, nginx_us = cpu_us("tarnwick-api"), cpu_us("nginx")
    rows.append(("gateway CPU per proxied request", "-" if ours_us is None else f"{ours_us:.1f} us",
                 "nginx proxy " + ("-" if nginx_us is None else f"{nginx_us:.1f} us"), "-", "<= 40 us"))

    _, body = find_section(secs, "VIN decoding over HTTP")
    plain = rates(body, "over HTTP: Requests/sec:")
    shared = rates(body, "over HTTP, shared user checks: Requests/sec:")
    decoder = None
    for lines in secs.values():  # printed after the batch figures
        for line in lines:
            if line.startswith("BM_VinDecodeWarm"):
                decoder = si(line.split("items_per_second=")[-1])
    anchor = "decoder in-process " + fmt(decoder) if decoder else "-"
    rows.append(("guarded VIN decode over HTTP, req/s", fmt(plain[0]) if plain else "-", anchor, "-",
                 ">= 15,000"))
    rows.append(("  the same, TW_USER_CHECK_SHARE=1", fmt(shared[0]) if shared else "-", anchor, "-",
                 ">= 30,000"))

    _, body = find_section(secs, "Token checks")
    guard = gbench_rate(body, "BM_GuardRepeatedToken")
    es = gbench_rate(body, "BM_TokenCheck_ES256")
    ossl = rates(body, "openssl speed ecdsap256 verify/s:")
    rows.append(("repeated-token gateway guard, checks/s (1 core)", fmt(guard), "-", "-", ">= 200,000"))
    rows.append(("first ES256 verification, /s (1 core)", fmt(es), "openssl " + (fmt(ossl[0]) if ossl else "-"),
                 ratio(es / ossl[0]) if es and ossl else "-", ">= 0.95x"))

    _, body = find_section(secs, "LLM gateway with the daily quotas in Redis")
    local, shared = rates(body, "in process:"), rates(body, "Redis:")
    rows.append(("gateway quotas in Redis, req/s", fmt(statistics.mean(shared)) if shared else "-",
                 "in process " + (fmt(statistics.mean(local)) if local else "-"),
                 ratio(paired_ratio(shared, local)), ">= 0.90x"))

    print(f"== Summary ({os.cpu_count()} cores; load average 1/5/15 min: {args.load_start or '?'} at the start, "
          f"{args.load_end or '?'} at the end)")
    head = ("figure", "tarnwick-api", "anchor (same run)", "ratio", "goal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head, tuple("-" * w for w in widths)] + rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
