"""The gateway's daily quotas shared through Redis: two servers behind the local
stack's nginx balancer (devstack/stack up --instances 2), a global limit of 50 and
a user limit of 20."""
import concurrent.futures
import http.client
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import BINARY, ROOT, user_token

GLOBAL_LIMIT = 50
USER_LIMIT = 20
USERS = [f"7a1c0000-0000-4000-8000-0000000b{i:04d}" for i in range(1, 6)]
FALLBACK_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d redis: quota counters unavailable \(.*\); requests are "
                           r"counted in this process, limits per instance, until Redis answers again$", re.M)
STACK = ["bash", str(ROOT / "devstack" / "stack")]


@pytest.fixture(scope="module")
def cluster():
    state = Path(tempfile.mkdtemp(prefix="tw-cluster-"))
    env = dict(os.environ, TW_BINARY=str(BINARY),
               OPENROUTER_PROXY_DAILY_REQUEST_LIMIT=str(GLOBAL_LIMIT),
               OPENROUTER_PROXY_USER_DAILY_LIMIT=str(USER_LIMIT))
    up = subprocess.run(STACK + ["up", "--instances", "2", str(state)], env=env,
                        capture_output=True, text=True, timeout=300)
    if up.returncode != 0:
        raise RuntimeError(f"devstack up failed:\n{up.stdout}\n{up.stderr}")
    settings = dict(line.split("=", 1) for line in (state / "env").read_text().splitlines() if "=" in line)
    settings["state"] = state
    try:
        yield settings
    finally:
        subprocess.run(STACK + ["down", str(state)], capture_output=True, timeout=120)
        shutil.rmtree(state, ignore_errors=True)


def redis(cluster, *args):
    u = urlsplit(cluster["REDIS_URL"])
    out = subprocess.run(["redis-cli", "-h", u.hostname, "-p", str(u.port), "--no-raw", *args],
                         env=dict(os.environ, REDISCLI_AUTH=u.password), capture_output=True, text=True, timeout=10)
    return out.stdout.strip()


def shared_count(cluster, pattern):
    keys = redis(cluster, "--raw", "KEYS", pattern).split()
    return sum(int(redis(cluster, "--raw", "GET", k) or 0) for k in keys)


@pytest.fixture
def fresh(cluster):
    """Empty counters, and both servers' logs read from here on."""
    assert redis(cluster, "FLUSHALL") == "OK"
    yield cluster


def call(cluster, user, port=None):
    """GET models through the balancer (or one server): (status, Retry-After, body)."""
    if port is None:
        port = urlsplit(cluster["DEVSTACK_BALANCER_URL"]).port
    tok = user_token(cluster, sub=user, aud="authenticated", role="authenticated")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/v1/ai/openrouter/models", headers={"Authorization": "Bearer " + tok})
        r = conn.getresponse()
        return r.status, r.getheader("Retry-After"), r.read()
    finally:
        conn.close()


def burst(cluster, users, n, workers=200):
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda i: (users[i % len(users)], *call(cluster, users[i % len(users)])), range(n)))


def instance_logs(cluster):
    return [(cluster["state"] / f"instance-{i}" / "stderr.log").read_text(errors="replace") for i in (1, 2)]


def test_two_instances_share_both_limits(fresh):
    before = [log.count("event=openrouter_proxy") for log in instance_logs(fresh)]
    results = burst(fresh, USERS, 200)
    ok = [r for r in results if r[1] == 200]
    refused = [r for r in results if r[1] != 200]
    assert len(ok) == GLOBAL_LIMIT
    per_user = {u: sum(1 for r in ok if r[0] == u) for u in USERS}
    assert max(per_user.values()) <= USER_LIMIT
    for _, status, retry, body in refused:
        assert status == 429
        assert retry.isdigit() and 1 <= int(retry) <= 86400
        assert body in (b'{"error":"global_daily_limit"}', b'{"error":"user_daily_limit"}')
    # Both servers took part, and Redis holds exactly what was admitted.
    after = [log.count("event=openrouter_proxy") for log in instance_logs(fresh)]
    assert all(a > b for a, b in zip(after, before))
    assert shared_count(fresh, "tarnwick:quota:*:global") == GLOBAL_LIMIT
    assert shared_count(fresh, "tarnwick:quota:*:user:*") == GLOBAL_LIMIT


def test_a_restarted_instance_keeps_the_counts(fresh):
    user = USERS[0]
    statuses = [s for _, s, _, _ in burst(fresh, [user], USER_LIMIT, workers=4)]
    assert statuses == [200] * USER_LIMIT
    state = str(fresh["state"])
    subprocess.run(STACK + ["instance", "stop", "1", state], check=True, timeout=60)
    subprocess.run(STACK + ["instance", "start", "1", state], check=True, timeout=60, capture_output=True)
    port = int(fresh["DEVSTACK_INSTANCE_PORTS"].split(",")[0])
    status, retry, body = call(fresh, user, port=port)
    assert (status, body) == (429, b'{"error":"user_daily_limit"}')
    assert retry.isdigit()
    assert call(fresh, USERS[1], port=port)[0] == 200


def test_redis_stopped_mid_run(fresh):
    state = str(fresh["state"])
    user, late = USERS[2], USERS[3]
    assert [s for _, s, _, _ in burst(fresh, [user], 5, workers=2)] == [200] * 5
    lines_before = [len(FALLBACK_LINE.findall(log)) for log in instance_logs(fresh)]
    subprocess.run(STACK + ["redis", "stop", state], check=True, timeout=60)
    try:
        # Every request is still answered, by the in-process counters.
        results = burst(fresh, [user], 20, workers=4)
        assert all(s in (200, 429) for _, s, _, _ in results), results
        assert any(s == 200 for _, s, _, _ in results)
        new_lines = [len(FALLBACK_LINE.findall(log)) - b for log, b in zip(instance_logs(fresh), lines_before)]
        assert sum(new_lines) >= 1 and max(new_lines) == 1, new_lines
    finally:
        subprocess.run(STACK + ["redis", "start", state], check=True, timeout=60, capture_output=True)
    # The counts survived Redis's restart, and counting goes on in Redis.
    assert shared_count(fresh, f"tarnwick:quota:*:user:{user}") == 5
    time.sleep(0.5)  # past the pause between connection attempts
    for sent in range(1, 21):
        assert call(fresh, late)[0] == 200
        if shared_count(fresh, f"tarnwick:quota:*:user:{late}") >= 1:
            break
    counted = shared_count(fresh, f"tarnwick:quota:*:user:{late}")
    assert 1 <= counted <= sent
    assert [s for _, s, _, _ in burst(fresh, [late], 3, workers=1)] == [200] * 3
    assert shared_count(fresh, f"tarnwick:quota:*:user:{late}") == counted + 3
    # No second line: Redis answered again within the minute.
    assert [len(FALLBACK_LINE.findall(log)) for log in instance_logs(fresh)] == \
        [b + n for b, n in zip(lines_before, new_lines)]
