"""Stopping and running out of descriptors, against the real binary: the drain on
SIGTERM (requests in flight, imports, streams, a second signal) and accept failures
under a lowered descriptor limit."""
import http.client
import json
import os
import re
import signal
import socket
import threading
import time
import uuid
from pathlib import Path

import psycopg2
import pytest

from conftest import control, server_env, user_token, wait_for

DESKTOP = {"TARNWICK_DESKTOP_LOCAL_API": "1"}
GATEWAY = "/v1/ai/openrouter"
USER = "7a1c0000-0000-4000-8000-00000000a003"
OWNER = "7a1c0000-0000-4000-8000-00000000a001"
DRAIN_START = re.compile(r"shutdown: SIG(TERM|INT) received: draining; connections: \d+ open, (\d+) with a request "
                         r"in flight; grace (\d+)s$", re.M)
DRAIN_END = re.compile(r"shutdown: drained in [\d.]+s: (\d+) requests finished, (\d+) cut off at the deadline, "
                       r"(\d+) idle connections closed$", re.M)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def health_on(sock):
    sock.sendall(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while b'{"status":"ok"}' not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def gateway(stack, start_server):
    """gateway(**env) -> a server with the LLM gateway on; the fake's knobs and log cleared."""
    control(stack, "reset", {"service": "openrouter"})

    def start(**env):
        env.setdefault("OPENROUTER_API_KEY", stack["DEVSTACK_OPENROUTER_API_KEY"])
        return start_server(server_env(stack, **DESKTOP, **env), vpic=False)

    yield start
    control(stack, "reset", {"service": "openrouter"})


def gateway_headers(stack):
    tok = user_token(stack, sub=USER, aud="authenticated", role="authenticated")
    return {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}


def chat(stream=False):
    doc = {"model": "openai/gpt-4o-mini", "messages": [{"role": "user", "content": "hi"}]}
    if stream:
        doc["stream"] = True
    return json.dumps(doc).encode()


def in_background(fn):
    out = {}

    def run():
        try:
            out["result"] = fn()
        except Exception as e:  # noqa: BLE001 - the test looks at what happened
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def test_sigterm_lets_the_request_in_flight_finish(stack, fake_log, gateway):
    srv = gateway()
    # An idle keep-alive connection, closed by the drain.
    idle = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    assert b"200 OK" in health_on(idle)
    control(stack, "knobs", {"service": "openrouter", "delay_ms": 1500, "times": 1})
    t, out = in_background(lambda: srv.request("POST", GATEWAY + "/chat/completions", gateway_headers(stack), chat()))
    assert wait_for(lambda: fake_log("openrouter")), "the request did not reach the upstream"

    srv.proc.send_signal(signal.SIGTERM)
    assert idle.recv(100) == b""  # closed, nothing sent
    assert wait_for(lambda: refused(srv.port), 5), "new connections are still accepted"
    t.join(20)
    status, headers, body = out["result"]
    assert status == 200 and json.loads(body)["object"] == "chat.completion"
    assert headers["Connection"] == "close"
    assert srv.wait_exit(10) == 0
    err = srv.stderr()
    assert DRAIN_START.search(err).group(2, 3) == ("1", "30")
    assert DRAIN_END.search(err).group(1, 2, 3) == ("1", "0", "1")


def test_stream_cut_at_the_deadline_ends_without_its_last_chunk(stack, fake_log, gateway):
    srv = gateway(TW_SHUTDOWN_GRACE_SECONDS="1")
    control(stack, "knobs", {"service": "openrouter", "event_delay_ms": 400, "events": 30, "times": 1})
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    body = chat(stream=True)
    head = [f"POST {GATEWAY}/chat/completions HTTP/1.1", "Host: x", f"Content-Length: {len(body)}"]
    head += [f"{k}: {v}" for k, v in gateway_headers(stack).items()]
    s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    got = b""
    while b"data: {" not in got:
        chunk = s.recv(65536)
        assert chunk, got
        got += chunk
    srv.proc.send_signal(signal.SIGTERM)
    t0 = time.monotonic()
    while True:  # to the end: the server closes the connection at the deadline
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    head, _, chunked = got.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head
    # Events went on during the grace period, then the answer was cut, never ended
    # as if complete.
    assert chunked.count(b"data: {") >= 2
    assert not chunked.endswith(b"0\r\n\r\n") and b"[DONE]" not in chunked
    assert time.monotonic() - t0 < 8
    assert srv.wait_exit(10) == 0
    assert DRAIN_END.search(srv.stderr()).group(2) == "1"
    entry = wait_for(lambda: (lambda e: e if e and e[0]["client_disconnected"] else None)(fake_log("openrouter")))
    assert entry and not entry[0]["completed"], fake_log("openrouter")


def test_second_sigterm_exits_at_once(stack, fake_log, gateway):
    srv = gateway()
    control(stack, "knobs", {"service": "openrouter", "delay_ms": 20000, "times": 1})
    t, out = in_background(lambda: srv.request("POST", GATEWAY + "/chat/completions", gateway_headers(stack), chat()))
    assert wait_for(lambda: fake_log("openrouter"))
    srv.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: DRAIN_START.search(srv.stderr()), 5)
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.wait_exit(3) == -signal.SIGTERM
    assert "shutdown: second SIGTERM, exiting at once" in srv.stderr()
    t.join(10)
    assert "error" in out  # the request in flight was dropped with the process


# ---- a run-list import signalled mid-way ----------------------------------------------------

FLOW_BY_HEADER = "7a1c0000-0000-4000-8000-00000000f001"
HEADER = "VIN,Make,Model,Year,Trim,Color,Odometer,Transmission,Engine,Announcements,Body,Doors"
BOUNDARY = "----twopsBOUNDARY"


def run_list(n, prefix):
    rows = [f"{prefix}{i:010d},Ford,F-150,2015,XL,Blue,{1000 + i},Automatic,3.5L V6,lane {i % 12},Pickup,4"
            for i in range(n)]
    return ("\r\n".join([HEADER] + rows) + "\r\n").encode()


def upload(port, token, csv_bytes):
    parts = [("import_flow_id", FLOW_BY_HEADER), ("auction_id", "AUC-" + uuid.uuid4().hex[:8]), ("date", "2024-05-01")]
    body = b""
    for name, value in parts:
        body += f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    body += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="big.csv"\r\n'
             "Content-Type: text/csv\r\n\r\n").encode() + csv_bytes + f"\r\n--{BOUNDARY}--\r\n".encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("POST", "/v1/runlists/upload", body=body, headers={
            "Authorization": "Bearer " + token, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def test_import_signalled_mid_way_stops_between_batches(stack, fake_log, start_server):
    token = user_token(stack, sub=OWNER, email="owner@demo.tarnwick.test",
                 role="authenticated", aud="authenticated")
    prefix = "DRN" + uuid.uuid4().hex[:4].upper()
    srv = start_server(server_env(stack, **DESKTOP, TW_SHUTDOWN_GRACE_SECONDS="1"), vpic=False)
    control(stack, "reset", {"service": "rest"})
    # Slow link inserts: the import spans many seconds, and the signal is likely to
    # come while a batch's cars are in and its links are not yet.
    control(stack, "knobs", {"service": "rest", "path": "/rest/v1/runlist_cars", "delay_ms": 250})
    try:
        t, out = in_background(lambda: upload(srv.port, token, run_list(20000, prefix)))

        def link_posts():
            return [e for e in fake_log("rest") if e["path"] == "/rest/v1/runlist_cars" and e["method"] == "POST"]
        assert wait_for(lambda: len(link_posts()) >= 3, 60), "the import did not get going"
        srv.proc.send_signal(signal.SIGTERM)
        assert srv.wait_exit(60) == 0
        t.join(10)
    finally:
        control(stack, "reset", {"service": "rest"})

    blocks = re.findall(r"=== Import Summary ===\n(.*?)======================\n", srv.stdout(), re.S)
    assert len(blocks) == 1, srv.stdout()
    counts = dict(re.findall(r"^([A-Za-z/ ]+): ([\d.]+)%?$", blocks[0], re.M))
    read, inserted = int(counts["Total CSV Rows Read"]), int(counts["Successfully Inserted"])
    assert 1500 <= inserted < 20000 and inserted % 500 == 0 and inserted <= read
    assert counts["Omitted/Deleted"] == "0"

    conn = psycopg2.connect(stack["DEVSTACK_PG_DSN"])
    try:
        with conn.cursor() as cur:
            cur.execute("""SELECT count(*), count(l.car_id) FROM cars c LEFT JOIN runlist_cars l USING (car_id)
                           WHERE c.vin LIKE %s""", (prefix + "%",))
            cars, linked = cur.fetchone()
    finally:
        conn.close()
    assert (cars, linked) == (inserted, inserted)  # no car without its run-list link
    assert DRAIN_END.search(srv.stderr())


# ---- descriptors ------------------------------------------------------------------------------

def soft_nofile(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return int(line.split()[3])
    return None


def test_soft_descriptor_limit_raised_to_the_hard_one(start_server):
    srv = start_server(DESKTOP, vpic=False, prefix=("prlimit", "--nofile=256:4096", "--"))
    assert soft_nofile(srv.proc.pid) == 4096
    # nothing logged for it: the start-up lines stay as they are
    known = ("No .env file found", "Supabase service configuration missing", "Supabase public configuration missing",
             "VIN decoder route disabled", "openrouter proxy not constructed", "Starting server on port")
    assert [l for l in srv.stderr().splitlines() if not l[20:].startswith(known)] == []


def test_descriptor_exhaustion_is_logged_once_and_recovers(start_server):
    env = dict(DESKTOP)
    if "UBSAN_OPTIONS" in os.environ:  # sanitizer build: see the suppression file
        supp = Path(__file__).with_name("no-descriptors.ubsan.supp")
        env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"] + f":suppressions={supp}"
    srv = start_server(env, vpic=False, prefix=("prlimit", "--nofile=64:64", "--"))
    first = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
    assert b"200 OK" in health_on(first)
    # More connections than descriptors: the kernel queues them, accept fails.
    held = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(90)]
    assert wait_for(lambda: "http: accept failed: " in srv.stderr(), 10), srv.stderr()
    time.sleep(1.5)  # many more failed attempts by now
    lines = [l for l in srv.stderr().splitlines() if "http: accept failed: " in l]
    assert len(lines) == 1 and lines[0].endswith("; new connections wait until descriptors are freed"), lines
    # Connections already open are still served.
    assert b"200 OK" in health_on(first)
    for s in held:
        s.close()
    first.close()
    # Descriptors freed: new clients get in again.
    st, _, body = srv.request("GET", "/v1/health", timeout=10)
    assert (st, body) == (200, b'{"status":"ok"}')
    assert srv.proc.poll() is None
