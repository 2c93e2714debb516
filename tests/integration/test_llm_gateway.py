"""The LLM gateway route against the local stack's OpenRouter fake: the token guard,
the refusals, the JSON and SSE relays, cancellation and the request log."""
import http.client
import json
import os
import re
import socket
import time

import pytest

from conftest import SANITIZER_VARS, control, request_log, server_env, user_token, wait_for

USER = "7a1c0000-0000-4000-8000-00000000a003"
OTHER = "7a1c0000-0000-4000-8000-00000000a001"
ROUTE = "/v1/ai/openrouter"
LOG_RE = re.compile(
    r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d event=openrouter_proxy user_id="(?P<user>[^"]*)" path="(?P<path>[^"]*)" '
    r'method="(?P<method>[A-Z]+)" status=(?P<status>\d+) upstream_status=(?P<upstream>\d+) '
    r'latency_ms=(?P<latency>\d+) request_bytes=(?P<req>-?\d+) response_bytes=(?P<resp>-?\d+) '
    r'stream=(?P<stream>true|false) reason="(?P<reason>[^"]*)"$')


def openrouter_log(stack):
    return request_log(stack, "openrouter")


def gateway_lines(srv):
    return [m.groupdict() for m in map(LOG_RE.match, srv.stderr().splitlines()) if m]


def wait_gateway_lines(srv, n):
    return wait_for(lambda: (lambda ls: ls if len(ls) >= n else None)(gateway_lines(srv))) or gateway_lines(srv)


@pytest.fixture
def gw(stack, start_server):
    """gw(**env) -> a server with the gateway on (key of the fake), the fake's log and knobs cleared."""
    control(stack, "reset", {"service": "openrouter"})

    def start(**env):
        env.setdefault("OPENROUTER_API_KEY", stack["DEVSTACK_OPENROUTER_API_KEY"])
        return start_server(server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1", **env), vpic=False)

    yield start
    control(stack, "reset", {"service": "openrouter"})


def knob(stack, **k):
    control(stack, "knobs", dict(service="openrouter", **k))


def token(stack, sub=USER, **kw):
    kw.setdefault("aud", "authenticated")
    kw.setdefault("role", "authenticated")
    return user_token(stack, sub=sub, **kw)


def auth(stack, **kw):
    return {"Authorization": "Bearer " + token(stack, **kw)}


def chat(text="hello there", stream=False, **extra):
    doc = {"model": "openai/gpt-4o-mini", "messages": [{"role": "user", "content": text}]}
    if stream:
        doc["stream"] = True
    doc.update(extra)
    return doc


def raw_request(srv, method, path, headers, body=b""):
    """Opens a connection and sends one request; the caller reads the raw answer."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{srv.port}", f"Content-Length: {len(body)}"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    return s


def read_until(s, needle, buf=b""):
    while needle not in buf:
        data = s.recv(65536)
        if not data:
            break
        buf += data
    return buf


def test_json_relay(stack, gw):
    srv = gw()
    tok = token(stack, email="member@demo.tarnwick.test")
    knob(stack, headers={"Set-Cookie": "upstream=1", "X-Ratelimit-Remaining-Requests": "41"}, times=1)
    body = json.dumps(chat("what is a VIN?")).encode()
    st, hdr, out = srv.request("POST", ROUTE + "/chat/completions?trace=1&x=%2F", {
        "Authorization": "Bearer " + tok, "Content-Type": "application/json", "Cookie": "sid=caller",
        "OpenAI-Project": "proj-1", "openai-organization": "org-1", "X-Title": "caller title",
        "Accept-Encoding": "gzip"}, body)
    assert st == 200, out
    doc = json.loads(out)
    assert doc["choices"][0]["message"]["content"] == "Devstack reply to: what is a VIN?"
    assert hdr["Content-Type"] == "application/json; charset=utf-8"
    assert hdr["X-Accel-Buffering"] == "no"
    assert hdr["X-Request-Id"] == doc["id"]
    assert hdr["X-Ratelimit-Remaining-Requests"] == "41"
    assert "Set-Cookie" not in hdr and "Content-Encoding" not in hdr

    [seen] = openrouter_log(stack)
    assert (seen["method"], seen["path"]) == ("POST", "/openrouter/api/v1/chat/completions")
    assert seen["args"] == {"trace": ["1"], "x": ["/"]}
    assert seen["body"] == body.decode()
    h = {k.lower(): v for k, v in seen["headers"].items()}
    assert h["authorization"] == "Bearer " + stack["DEVSTACK_OPENROUTER_API_KEY"]
    assert h["x-title"] == "Tarnwick AI"
    assert h["openai-project"] == "proj-1" and h["openai-organization"] == "org-1"
    assert h["content-type"] == "application/json"
    for gone in ("cookie", "accept-encoding"):
        assert gone not in h, gone

    [line] = wait_gateway_lines(srv, 1)
    assert line["user"] == USER and line["path"] == "chat/completions" and line["method"] == "POST"
    assert (line["status"], line["upstream"], line["stream"], line["reason"]) == ("200", "200", "false", "")
    assert (int(line["req"]), int(line["resp"])) == (len(body), len(out))
    # no secret reaches either log
    logs = srv.stderr() + srv.stdout()
    assert tok not in logs and stack["DEVSTACK_OPENROUTER_API_KEY"] not in logs


def test_models_and_upstream_answers_relayed(stack, gw):
    srv = gw()
    st, hdr, out = srv.request("GET", ROUTE + "/models/", auth(stack))
    assert st == 200 and len(json.loads(out)["data"]) == 3
    [seen] = openrouter_log(stack)
    assert (seen["method"], seen["body_size"]) == ("GET", 0)
    # The upstream's own refusals come back as they are, with their allowed headers.
    knob(stack, status=429, body={"error": {"message": "Rate limit exceeded", "code": 429}},
         headers={"Retry-After": "17"}, times=1)
    st, hdr, out = srv.request("POST", ROUTE + "/completions", auth(stack), {"prompt": "x"})
    assert st == 429 and hdr["Retry-After"] == "17"
    assert json.loads(out)["error"]["message"] == "Rate limit exceeded"
    lines = wait_gateway_lines(srv, 2)
    # (a line is written as its handler ends, so lines of quick requests may swap)
    assert sorted((l["method"], l["path"], l["status"], l["upstream"]) for l in lines) == [
        ("GET", "models", "200", "200"), ("POST", "completions", "429", "429")]


def test_sse_relay_streams_as_the_upstream_produces(stack, gw):
    srv = gw()
    knob(stack, event_delay_ms=300, events=6, times=1)
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    conn.request("POST", ROUTE + "/chat/completions", json.dumps(chat(stream=True)),
                 dict(auth(stack), **{"Content-Type": "application/json"}))
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.getheader("Content-Type") == "text/event-stream"
    assert resp.getheader("X-Accel-Buffering") == "no"
    assert resp.getheader("Cache-Control") == "no-cache"
    got = b""
    while b"data: {" not in got:
        chunk = resp.read1(65536)
        assert chunk, "the stream ended before its first event"
        got += chunk
    # The first event is here while the upstream has not sent its last one yet.
    [entry] = openrouter_log(stack)
    assert not entry["completed"] and entry["events_sent"] < 9, entry
    rest = resp.read()  # to the final chunk; raises IncompleteRead if cut
    conn.close()
    got += rest
    events = [e for e in got.decode().split("\n\n") if e]
    assert events[0] == ": OPENROUTER PROCESSING"
    assert events[-1] == "data: [DONE]"
    words = [json.loads(e[6:])["choices"][0]["delta"].get("content", "") for e in events[1:-1]]
    assert "".join(words) == "chunk-1 chunk-2 chunk-3 chunk-4 chunk-5 chunk-6"
    assert wait_for(lambda: openrouter_log(stack)[0]["completed"])
    [line] = wait_gateway_lines(srv, 1)
    assert (line["status"], line["upstream"], line["stream"], line["resp"]) == ("200", "200", "true", "-1")


def test_refusals(stack, gw):
    srv = gw(OPENROUTER_PROXY_USER_DAILY_LIMIT="3", OPENROUTER_PROXY_MAX_BODY_BYTES="100")
    a = auth(stack)
    cases = [
        # (method, path, headers, body, status, error)
        ("POST", "/embeddings", a, b"{}", 404, "path not allowed"),
        ("POST", "/v1/chat/completions", a, b"{}", 404, "path not allowed"),
        ("GET", "/chat/../models", a, b"", 404, "path traversal"),
        ("GET", "/", a, b"", 404, "path empty"),
        ("POST", "/chat/completions", a, b"x" * 101, 413, "request_too_large"),
        ("POST", "/chat/completions", {}, b"{}", 401, "missing bearer token"),
        ("POST", "/chat/completions", auth(stack, exp_in=-1), b"{}", 401, "token has invalid claims: token is expired"),
        ("POST", "/chat/completions", auth(stack, aud=["authenticated"]), b"{}", 401, "wrong audience"),
        ("POST", "/chat/completions", auth(stack, alg="HS512"), b"{}", 401, None),
    ]
    for method, path, headers, body, status, error in cases:
        st, hdr, out = srv.request(method, ROUTE + path, headers, body)
        assert st == status, (path, out)
        doc = json.loads(out)
        assert list(doc) == ["error"], out
        if error:
            assert doc["error"] == error, (path, out)
        else:
            assert doc["error"].startswith("token signature is invalid: "), out
    assert openrouter_log(stack) == []  # nothing refused went upstream

    # The quota: the 413 above was admitted and stays counted; two more requests for
    # the user (one with a body of exactly the limit), then 429 with Retry-After;
    # another user is still let in.
    body = json.dumps(chat("x")).encode()
    padded = body[:-1] + b" " * (100 - len(body)) + b"}"
    assert len(padded) == 100
    assert srv.request("POST", ROUTE + "/chat/completions", a, padded)[0] == 200
    assert srv.request("GET", ROUTE + "/models", a)[0] == 200
    st, hdr, out = srv.request("GET", ROUTE + "/models", a)
    assert (st, json.loads(out)) == (429, {"error": "user_daily_limit"})
    assert 1 <= int(hdr["Retry-After"]) <= 86400
    assert srv.request("GET", ROUTE + "/models", auth(stack, sub=OTHER))[0] == 200
    assert len(openrouter_log(stack)) == 3

    lines = wait_gateway_lines(srv, 9)
    got = sorted((l["path"], l["status"], l["reason"], l["user"]) for l in lines)
    assert got == sorted([
        ("embeddings", "404", "path_not_allowed", USER),
        ("v1/chat/completions", "404", "path_not_allowed", USER),
        ("chat/../models", "404", "path_not_allowed", USER),
        ("", "404", "path_not_allowed", USER),
        ("chat/completions", "413", "body_too_large", USER),
        ("chat/completions", "200", "", USER),
        ("models", "200", "", USER),
        ("models", "429", "user_daily_limit", USER),
        ("models", "200", "", OTHER),
    ])


def test_global_limit_and_kill_switch(stack, gw, start_server):
    srv = gw(OPENROUTER_PROXY_DAILY_REQUEST_LIMIT="1")
    assert srv.request("GET", ROUTE + "/models", auth(stack))[0] == 200
    st, hdr, out = srv.request("GET", ROUTE + "/models", auth(stack, sub=OTHER))
    assert (st, json.loads(out)) == (429, {"error": "global_daily_limit"})
    assert int(hdr["Retry-After"]) >= 1

    off = gw(OPENROUTER_PROXY_DISABLED=" TRUE ")
    for path in ("/chat/completions", "/embeddings"):
        st, _, out = off.request("POST", ROUTE + path, auth(stack), {"a": 1})
        assert (st, json.loads(out)) == (503, {"error": "openrouter_proxy_disabled"})
    lines = wait_gateway_lines(off, 2)
    assert [(l["reason"], l["status"], l["path"]) for l in lines] == [("kill_switch", "503", "")] * 2


@pytest.mark.parametrize("env,why", [
    ({"OPENROUTER_API_KEY": ""}, "openrouter api key required"),
    ({"OPENROUTER_API_KEY": "  "}, "openrouter api key required"),
    ({"OPENROUTER_BASE_URL": "openrouter.ai/api/v1"}, "invalid upstream url: missing scheme or host"),
])
def test_route_absent_without_a_client(stack, gw, env, why):
    srv = gw(**env)
    assert "openrouter proxy not constructed: " + why in srv.stderr()
    st, _, out = srv.request("POST", ROUTE + "/chat/completions", auth(stack), {"a": 1})
    assert (st, out) == (404, b"404 page not found")


def test_upstream_unreachable(stack, gw):
    srv = gw()
    knob(stack, fail="close", times=1)
    st, _, out = srv.request("POST", ROUTE + "/chat/completions", auth(stack), chat())
    assert (st, json.loads(out)) == (502, {"error": "upstream_unavailable"})
    [line] = wait_gateway_lines(srv, 1)
    assert (line["status"], line["upstream"], line["reason"]) == ("502", "0", "upstream_error")


def test_client_disconnect_ends_the_upstream_exchange(stack, gw):
    srv = gw()
    # The fake notices a closed connection when it next writes: one second later.
    # Had the gateway kept the upstream exchange open until its own write to the
    # gone client failed, that next event would have gone out.
    knob(stack, event_delay_ms=1000, events=5, times=1)
    body = json.dumps(chat(stream=True)).encode()
    s = raw_request(srv, "POST", ROUTE + "/chat/completions",
                    dict(auth(stack), **{"Content-Type": "application/json"}), body)
    got = read_until(s, b": OPENROUTER PROCESSING")
    assert b"text/event-stream" in got and b": OPENROUTER PROCESSING" in got
    s.close()
    entry = wait_for(lambda: (lambda e: e if e and e[0]["client_disconnected"] else None)(openrouter_log(stack)))
    assert entry, openrouter_log(stack)
    assert not entry[0]["completed"] and entry[0]["events_sent"] == 1
    [line] = wait_gateway_lines(srv, 1)
    assert (line["status"], line["upstream"], line["stream"], line["reason"]) == ("200", "200", "true", "")
    # the server carries on
    assert srv.request("GET", ROUTE + "/models", auth(stack))[0] == 200


def test_upstream_failure_mid_stream_cuts_the_answer_off(stack, gw):
    srv = gw()
    knob(stack, close_after_events=3, events=10, times=1)
    body = json.dumps(chat(stream=True)).encode()
    s = raw_request(srv, "POST", ROUTE + "/chat/completions",
                    dict(auth(stack), **{"Content-Type": "application/json"}), body)
    got = read_until(s, b"\r\n0\r\n\r\n")  # reads to the end when the server closes
    s.close()
    head, _, chunked = got.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head
    assert b"data: {" in chunked
    # Closed without the final chunk: the client can tell the answer was cut.
    assert not chunked.endswith(b"0\r\n\r\n")
    assert openrouter_log(stack)[0]["closed_mid_stream"]
    [line] = wait_gateway_lines(srv, 1)
    assert (line["status"], line["upstream"], line["stream"]) == ("200", "200", "true")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_large_relay_to_a_slow_reader_holds_memory_flat(stack, gw):
    """1 GiB streamed through the gateway to a client that reads slower than the
    upstream writes: the server holds it back instead of buffering the body."""
    srv = gw()
    total = 1 << 30
    knob(stack, bulk_bytes=total, times=1)
    body = json.dumps(chat(stream=True)).encode()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    s.settimeout(60)
    s.connect(("127.0.0.1", srv.port))
    head = (f"POST {ROUTE}/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
            f"Content-Type: application/json\r\nAuthorization: Bearer {token(stack)}\r\n\r\n").encode()
    s.sendall(head + body)
    got = read_until(s, b"\r\n\r\n")
    assert b"200 OK" in got.split(b"\r\n", 1)[0], got[:300]
    # Not reading at all for a while: the upstream must be held back, not drained into memory.
    time.sleep(2)
    base = rss_kib(srv.proc.pid)
    samples, received, tail, step = [], len(got), got[-64:], 64 << 20
    next_sample = step
    while True:
        data = s.recv(1 << 16)
        if not data:
            break
        received += len(data)
        tail = (tail + data)[-64:]
        if received >= next_sample:
            samples.append(rss_kib(srv.proc.pid))
            next_sample += step
            time.sleep(0.2)  # and slow again, every 64 MiB
        if tail.endswith(b"\r\n0\r\n\r\n"):
            break
    s.close()
    assert received > total, received
    assert b"data: [DONE]" in tail
    # Flat: a few MiB of allocator noise at most, never a share of the body. The
    # sanitizer build holds freed memory in quarantine for a while, so there the
    # bound is only that the body was not kept.
    sanitized = any(os.environ.get(v) for v in SANITIZER_VARS)
    limit_kib = (512 if sanitized else 48) * 1024
    assert max(samples) - base < limit_kib, (base, samples)
    assert openrouter_log(stack)[0]["completed"]


def test_silent_upstream_stream_is_cut_after_the_idle_limit(stack, gw):
    """OPENROUTER_STREAM_IDLE_SECONDS: an upstream that keeps its connection but sends
    nothing for that long ends the relay like a provider that closed: the client's
    stream is cut without its final chunk and the upstream exchange is let go."""
    srv = gw(OPENROUTER_STREAM_IDLE_SECONDS="1")
    knob(stack, event_delay_ms=8000, events=3, times=1)
    body = json.dumps(chat(stream=True)).encode()
    s = raw_request(srv, "POST", ROUTE + "/chat/completions",
                    dict(auth(stack), **{"Content-Type": "application/json"}), body)
    got = read_until(s, b": OPENROUTER PROCESSING")
    t0 = time.monotonic()
    got = read_until(s, b"\r\n0\r\n\r\n", got)  # to the server's close
    took = time.monotonic() - t0
    s.close()
    head, _, chunked = got.partition(b"\r\n\r\n")
    assert b"Transfer-Encoding: chunked" in head and b": OPENROUTER PROCESSING" in chunked
    assert not chunked.endswith(b"0\r\n\r\n")
    assert 0.9 <= took < 6, took  # cut by the limit, long before the next event
    entry = wait_for(lambda: (lambda e: e if e and e[0]["client_disconnected"] else None)(openrouter_log(stack)), timeout=12)
    assert entry and not entry[0]["completed"] and entry[0]["events_sent"] == 1, openrouter_log(stack)
    # The same stream without the setting waits for the slow upstream and ends whole.
    srv2 = gw()
    knob(stack, event_delay_ms=1500, events=2, times=1)
    s = raw_request(srv2, "POST", ROUTE + "/chat/completions",
                    dict(auth(stack), **{"Content-Type": "application/json"}), body)
    got = read_until(s, b"\r\n0\r\n\r\n")
    s.close()
    assert got.endswith(b"\r\n0\r\n\r\n")
