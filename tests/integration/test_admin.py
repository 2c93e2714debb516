"""The admin listener: metrics in the Prometheus text format, liveness, readiness, and
what it leaves alone (off by default, loopback only, the public answers unchanged)."""
import os
import signal
import socket
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import ROOT, control, free_port, server_env, sign_in, user_token

DESKTOP = {"TARNWICK_DESKTOP_LOCAL_API": "1"}


def admin_get(port, path, timeout=5):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def scrape(port):
    """{(sample name, frozenset(labels)): value}, parsed by the reference parser."""
    st, hdr, text = admin_get(port, "/metrics")
    assert st == 200
    assert hdr["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    out = {}
    families = list(text_string_to_metric_families(text))
    names = [fam.name for fam in families]
    assert len(names) == len(set(names)), "a family split in two"
    assert all(fam.documentation and fam.type != "unknown" for fam in families)
    for fam in families:
        for s in fam.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def val(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def listening_ports(pid):
    """TCP ports the process listens on, from its socket descriptors and /proc/net."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:  # LISTEN
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def raw_health(port):
    """The whole answer to GET /v1/health, with the Date header blanked."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return b"\r\n".join(b"Date: -" if l.startswith(b"Date: ") else l for l in data.split(b"\r\n"))


def test_off_by_default_and_public_answers_unchanged(start_server):
    plain = start_server(DESKTOP, vpic=False)
    assert listening_ports(plain.proc.pid) == {plain.port}
    admin_port = free_port()
    with_admin = start_server(dict(DESKTOP, TW_ADMIN_ADDR=f"127.0.0.1:{admin_port}"), vpic=False)
    assert listening_ports(with_admin.proc.pid) == {with_admin.port, admin_port}
    assert raw_health(with_admin.port) == raw_health(plain.port)
    # the same process-log lines, apart from the port
    lines = lambda srv: [l[20:].replace(str(srv.port), "P").replace(str(srv.workdir), "W")
                         for l in srv.stderr().strip().splitlines()]
    assert lines(with_admin) == lines(plain)
    # the admin routes are not on the public listener, and nothing else is on the admin one
    assert with_admin.request("GET", "/metrics")[0] == 404
    assert with_admin.request("GET", "/readyz")[0] == 404
    assert admin_get(admin_port, "/v1/health")[0] == 404
    assert admin_get(admin_port, "/livez")[:3:2] == (200, "ok\n")
    assert admin_get(admin_port, "/readyz")[:3:2] == (200, "ready\n")


@pytest.mark.parametrize("addr,allow,fatal", [
    ("0.0.0.0:{p}", None, "admin listener: TW_ADMIN_ADDR 0.0.0.0:{p} is not a loopback address; "
                          "set TW_ADMIN_ALLOW_REMOTE=1 to serve it"),
    ("0.0.0.0:{p}", "true", "is not a loopback address"),  # only exactly 1 allows it
    (":{p}", None, "is not a loopback address"),
    ("127.0.0.1", None, "is not host:port"),
    ("example.com:{p}", "1", "is not host:port"),
])
def test_refused_admin_address_stops_the_process(start_server, addr, allow, fatal):
    p = free_port()
    env = dict(DESKTOP, TW_ADMIN_ADDR=addr.format(p=p))
    if allow is not None:
        env["TW_ADMIN_ALLOW_REMOTE"] = allow
    srv = start_server(env, vpic=False, wait=False)
    assert srv.wait_exit() == 1
    assert fatal.format(p=p) in srv.stderr().strip().splitlines()[-1]


def test_remote_admin_address_when_allowed(start_server):
    p = free_port()
    srv = start_server(dict(DESKTOP, TW_ADMIN_ADDR=f"0.0.0.0:{p}", TW_ADMIN_ALLOW_REMOTE="1"), vpic=False)
    assert admin_get(p, "/livez")[0] == 200


def test_admin_port_taken_stops_the_process(start_server):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        p = taken.getsockname()[1]
        srv = start_server(dict(DESKTOP, TW_ADMIN_ADDR=f"127.0.0.1:{p}"), vpic=False, wait=False)
        assert srv.wait_exit() == 1
        assert "admin listener: listen tcp 127.0.0.1:" in srv.stderr().strip().splitlines()[-1]


def test_metrics_move_with_requests(start_server, stack, knobs):
    admin = free_port()
    srv = start_server(server_env(stack, TW_ADMIN_ADDR=f"127.0.0.1:{admin}", VIN_NHTSA_FALLBACK_ENABLED="false"))
    token = sign_in(stack)
    auth = {"Authorization": "Bearer " + token}
    before = scrape(admin)
    assert val(before, "tw_ready") == 1
    assert val(before, "process_max_fds") >= 1024
    assert val(before, "process_open_fds") > 0

    for _ in range(3):
        assert srv.request("GET", "/v1/health")[0] == 200
    assert srv.request("GET", "/v1/vin/decode/1HGCM82633A004352", auth)[0] == 200
    assert srv.request("GET", "/v1/vin/decode/1HGCM82633A004352", auth)[0] == 200
    assert srv.request("GET", "/v1/vin/decode/1HGCM82633A004352", {"Authorization": "Bearer not-a-token"})[0] == 401
    assert srv.request("GET", "/v1/nowhere")[0] == 404
    # closed without an answer (twice: the client retries once on a reused connection)
    knobs(service="auth", fail="close", times=2)
    assert srv.request("POST", "/v1/admin/wipe-tenant", auth)[0] == 401
    control(stack, "reset")
    knobs(service="auth", status=500, times=1)
    assert srv.request("POST", "/v1/admin/wipe-tenant", auth)[0] == 401
    assert srv.request("POST", "/v1/admin/wipe-tenant", auth)[0] == 503

    after = scrape(admin)
    d = lambda name, **l: val(after, name, **l) - val(before, name, **l)
    assert d("tw_http_requests_total", route="/v1/health", method="GET", status="2xx") == 3
    assert d("tw_http_requests_total", route="/v1/vin/decode/:vin", method="GET", status="2xx") == 2
    assert d("tw_http_requests_total", route="/v1/vin/decode/:vin", method="GET", status="4xx") == 1
    assert d("tw_http_requests_total", route="unmatched", method="GET", status="4xx") == 1
    assert d("tw_http_requests_total", route="/v1/admin/wipe-tenant", method="POST", status="4xx") == 2
    assert d("tw_http_requests_total", route="/v1/admin/wipe-tenant", method="POST", status="5xx") == 1
    assert d("tw_http_request_duration_seconds_count", route="/v1/vin/decode/:vin", method="GET") == 3
    assert d("tw_http_request_duration_seconds_bucket", route="/v1/health", method="GET", le="+Inf") == 3
    assert d("tw_http_connections_accepted_total") >= 9
    # the user checks: four answered by the auth service, one dropped, one failed
    assert d("tw_outbound_requests_total", service="supabase_auth", outcome="2xx") == 3
    assert d("tw_outbound_requests_total", service="supabase_auth", outcome="4xx") == 1
    assert d("tw_outbound_requests_total", service="supabase_auth", outcome="5xx") == 1
    assert d("tw_outbound_requests_total", service="supabase_auth", outcome="error") == 1
    assert d("tw_outbound_request_duration_seconds_count", service="supabase_auth") == 6
    assert d("tw_user_check_failures_total", cause="token_refused") == 1
    assert d("tw_user_check_failures_total", cause="auth_unreachable") == 1
    assert d("tw_user_check_failures_total", cause="auth_error") == 1
    # the first VIN decode ran on the worker pool and filled the memo; the second was
    # answered from the memo alone, without the hop to the pool
    assert d("tw_worker_pool_wait_seconds_count") == 1
    assert val(after, "tw_vin_memo_entries") > 0 and val(after, "tw_vin_memo_bytes") > 0
    assert d("tw_vin_memo_hits_total") > 0
    assert 0 < val(after, "tw_vin_memo_hit_ratio") < 1
    assert val(after, "tw_http_open_connections") >= 0
    # the gateway's quotas (no gateway key here: the gateway is not built)
    assert ("tw_llm_quota_used", frozenset()) not in after


def test_gateway_quota_use_and_refusals(start_server, stack):
    admin = free_port()
    srv = start_server(server_env(stack, TW_ADMIN_ADDR=f"127.0.0.1:{admin}",
                                  OPENROUTER_API_KEY=stack["DEVSTACK_OPENROUTER_API_KEY"],
                                  OPENROUTER_PROXY_USER_DAILY_LIMIT="2"))
    jwt = user_token(stack, sub="00000000-0000-4000-8000-00000000d0a1",
               aud="authenticated", role="authenticated")
    hdr = {"Authorization": "Bearer " + jwt}
    statuses = [srv.request("GET", "/v1/ai/openrouter/models", hdr)[0] for _ in range(3)]
    assert statuses == [200, 200, 429]
    m = scrape(admin)
    assert val(m, "tw_llm_quota_used") == 2
    assert val(m, "tw_llm_quota_users") == 1
    assert val(m, "tw_llm_quota_limit", scope="user") == 2
    assert val(m, "tw_llm_quota_limit", scope="global") == 10000
    assert val(m, "tw_llm_quota_refusals_total", reason="user_daily_limit") == 1
    assert val(m, "tw_llm_quota_refusals_total", reason="global_daily_limit") == 0
    assert val(m, "tw_outbound_requests_total", service="openrouter", outcome="2xx") == 2
    assert val(m, "tw_http_requests_total", route="/v1/ai/openrouter/*proxyPath", method="GET", status="4xx") == 1


DRAIN = "TW_SHUTDOWN_GRACE_SECONDS" in (ROOT / "src" / "core" / "config.cpp").read_text()


@pytest.mark.skipif(not DRAIN, reason="enabled once the server drains on SIGTERM")
def test_readyz_turns_503_while_draining(start_server, stack, knobs):
    admin = free_port()
    srv = start_server(server_env(stack, TW_ADMIN_ADDR=f"127.0.0.1:{admin}"))
    token = sign_in(stack)
    assert admin_get(admin, "/readyz")[0] == 200
    knobs(service="auth", delay_ms=2500, times=1)
    result = {}
    slow = threading.Thread(target=lambda: result.setdefault(
        "r", srv.request("POST", "/v1/admin/wipe-tenant", {"Authorization": "Bearer " + token})))
    slow.start()
    time.sleep(0.5)
    srv.proc.send_signal(signal.SIGTERM)
    deadline = time.time() + 2
    seen = None
    while time.time() < deadline and seen != 503:
        seen, _, body = admin_get(admin, "/readyz")
        time.sleep(0.05)
    assert seen == 503 and body == "not ready: draining\n"
    assert admin_get(admin, "/livez")[0] == 200
    slow.join()
    assert result["r"][0] == 503  # the in-flight request finished normally
    assert srv.wait_exit() == 0
