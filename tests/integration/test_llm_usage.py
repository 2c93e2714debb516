"""What the LLM gateway counts of the provider's bill, against the local stack's
OpenRouter fake: usage read from JSON and streamed answers, the token and spend
limits, the model allowlist, the usage route, and the counters shared through Redis."""
import http.client
import json
import urllib.request
import re
import shutil
import subprocess
import time

import pytest

from conftest import free_port, wait_for
from test_llm_gateway import ROUTE, USER, OTHER, auth, chat, openrouter_log, gw, wait_gateway_lines  # noqa: F401

USAGE_FALLBACK = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d redis: (quota|usage) counters unavailable", re.M)


def post(srv, stack, doc, path="/chat/completions", **kw):
    body = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
    return srv.request("POST", ROUTE + path, dict(auth(stack, **kw), **{"Content-Type": "application/json"}), body)


def streamed(srv, stack, doc, path="/chat/completions"):
    """POSTs a streaming request: (status, the events relayed)."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    try:
        conn.request("POST", ROUTE + path, json.dumps(doc), dict(auth(stack), **{"Content-Type": "application/json"}))
        r = conn.getresponse()
        raw = r.read()
        return r.status, [e for e in raw.decode().split("\n\n") if e]
    finally:
        conn.close()


def usage_of(srv, stack, sub=USER):
    st, _, out = srv.request("GET", "/v1/ai/usage", auth(stack, sub=sub))
    assert st == 200, out
    return json.loads(out)


def test_no_limit_forwards_the_exact_body(stack, gw):
    srv = gw()
    body = b'{"model":"openai/gpt-4o-mini",  "stream" : true,"messages":[{"role":"user","content":"hi"}]}'
    st, _, out = post(srv, stack, body)
    assert st == 200
    [seen] = openrouter_log(stack)
    assert seen["body"] == body.decode()
    events = out.decode().split("\n\n")
    assert not any('"usage"' in e for e in events)  # nothing asked, nothing added
    # A JSON answer's usage is counted all the same.
    st, _, out = post(srv, stack, chat("count me"))
    answer = json.loads(out)["usage"]
    day = usage_of(srv, stack)
    assert day["requests"] == 2
    assert (day["promptTokens"], day["completionTokens"]) == (answer["prompt_tokens"], answer["completion_tokens"])
    assert day["cost"] == pytest.approx(answer["cost"])
    assert day["limits"] == {"requests": 500, "tokens": None, "cost": None}


def test_token_limit_crossed_then_refused(stack, gw):
    srv = gw(OPENROUTER_DAILY_USER_TOKENS="60")
    doc = chat("tell me about this car", stream=True)
    st, events = streamed(srv, stack, doc)
    assert st == 200
    # Asked for, and the stream ends with the usage event before [DONE].
    [seen] = openrouter_log(stack)
    sent = json.loads(seen["body"])
    assert sent["usage"] == {"include": True} and sent["stream_options"] == {"include_usage": True}
    assert seen["body"].endswith(json.dumps(doc)[1:])
    last = json.loads(events[-2][6:])
    assert events[-1] == "data: [DONE]" and last["choices"] == []
    first = last["usage"]["total_tokens"]
    assert first < 60
    used = first
    while used < 60:
        st, _, out = post(srv, stack, chat("tell me about this car"))
        assert st == 200, out
        used += json.loads(out)["usage"]["total_tokens"]
    st, hdr, out = post(srv, stack, chat("one more"))
    assert (st, json.loads(out)) == (429, {"error": "user_daily_token_limit"})
    assert 1 <= int(hdr["Retry-After"]) <= 86400
    # Another user still passes; the caller's day shows the crossing.
    assert post(srv, stack, chat("hi"), sub=OTHER)[0] == 200
    day = usage_of(srv, stack)
    assert day["totalTokens"] == used and day["limits"]["tokens"] == 60
    assert day["requests"] == len(openrouter_log(stack)) - 1 + 1  # the refused one used its unit
    lines = wait_gateway_lines(srv, len(openrouter_log(stack)) + 1)
    assert [l["reason"] for l in lines if l["status"] == "429"] == ["user_daily_token_limit"]


@pytest.mark.parametrize("setting,reason", [
    ("OPENROUTER_DAILY_USER_COST", "user_daily_cost_limit"),
    ("OPENROUTER_DAILY_GLOBAL_COST", "global_daily_cost_limit"),
])
def test_cost_limits(stack, gw, setting, reason):
    srv = gw(**{setting: "0.00001"})
    st, _, out = post(srv, stack, chat("a long question " * 20))
    assert st == 200 and json.loads(out)["usage"]["cost"] >= 0.00001
    st, hdr, out = post(srv, stack, chat("again"))
    assert (st, json.loads(out)) == (429, {"error": reason})
    assert int(hdr["Retry-After"]) >= 1
    other = post(srv, stack, chat("again"), sub=OTHER)[0]
    assert other == (429 if reason.startswith("global") else 200)
    assert reason in [l["reason"] for l in wait_gateway_lines(srv, 3)]


def test_model_allowlist(stack, gw):
    srv = gw(OPENROUTER_ALLOWED_MODELS="openai/gpt-4o-mini, anthropic/*", OPENROUTER_PROXY_USER_DAILY_LIMIT="4")
    cases = [
        ("exact", json.dumps(chat("a")).encode(), 200),
        ("prefix", json.dumps(chat("b", model="anthropic/claude-3.5-haiku")).encode(), 200),
        ("another model", json.dumps(chat("c", model="google/gemini-2.0-flash-001")).encode(), 400),
        ("absent model", b'{"messages":[{"role":"user","content":"d"}]}', 200),
        ("not JSON", b"model=google/gemini", 400),  # forwarded: the fake refuses it
    ]
    for name, body, status in cases:
        st, _, out = post(srv, stack, body)
        assert st == status, (name, out)
        if name == "another model":
            assert json.loads(out) == {"error": "model_not_allowed"}
    assert len(openrouter_log(stack)) == 4  # the refused one never went upstream
    # Four forwarded, one refused before the quota: the fifth request is still the user's.
    assert usage_of(srv, stack)["requests"] == 4
    lines = wait_gateway_lines(srv, 5)
    assert [l["reason"] for l in lines].count("model_not_allowed") == 1


@pytest.fixture
def redis_server(tmp_path):
    """A Redis of the test's own, so that it can be stopped: (url, stop)."""
    if not shutil.which("redis-server"):
        pytest.skip("redis-server not installed")
    port = free_port()
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ping():
        return subprocess.run(["redis-cli", "-p", str(port), "ping"], capture_output=True, text=True).stdout.strip()

    assert wait_for(lambda: ping() == "PONG")
    yield f"redis://127.0.0.1:{port}/0", proc
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def test_two_instances_share_the_token_limit(stack, gw, redis_server):
    url, _ = redis_server
    a = gw(REDIS_URL=url, OPENROUTER_DAILY_USER_TOKENS="40")
    b = gw(REDIS_URL=url, OPENROUTER_DAILY_USER_TOKENS="40")
    used = 0
    srv = a
    while used < 40:
        st, _, out = post(srv, stack, chat("spend some tokens"))
        assert st == 200, out
        used += json.loads(out)["usage"]["total_tokens"]
        srv = b if srv is a else a
    # Once reached through either instance, neither admits the user.
    for srv in (a, b):
        st = wait_for(lambda: (lambda s: s if s == 429 else None)(post(srv, stack, chat("more"))[0]), timeout=5)
        assert st == 429
    day = usage_of(b, stack)
    assert day["totalTokens"] == used


def test_redis_stopped_answers_continue(stack, gw, redis_server):
    url, proc = redis_server
    srv = gw(REDIS_URL=url, OPENROUTER_DAILY_USER_TOKENS="100000")
    assert post(srv, stack, chat("before"))[0] == 200
    proc.kill()
    proc.wait()
    for i in range(5):
        st, _, out = post(srv, stack, chat(f"while away {i}"))
        assert st == 200, out
    assert usage_of(srv, stack)["requests"] >= 6  # this instance's own counts
    lines = USAGE_FALLBACK.findall(srv.stderr())
    assert len(lines) == 1, srv.stderr()


def metric(text, name, **labels):
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    line = f"{name}{{{want}}} " if labels else f"{name} "
    return float(next((l[len(line):] for l in text.splitlines() if l.startswith(line)), "0"))


def test_admin_metrics(stack, gw):
    admin = free_port()
    srv = gw(TW_ADMIN_ADDR=f"127.0.0.1:{admin}", OPENROUTER_DAILY_USER_COST="0.000001",
             OPENROUTER_ALLOWED_MODELS="openai/*,anthropic/*")
    st, _, out = post(srv, stack, chat("how much?"))
    u = json.loads(out)["usage"]
    assert post(srv, stack, chat("x", model="google/gemini-2.0-flash-001"))[0] == 400
    assert post(srv, stack, chat("again"))[0] == 429

    def scrape(port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            return r.read().decode()

    text = scrape(admin)
    model = "openai/gpt-4o-mini"
    assert metric(text, "tw_llm_tokens_total", model=model, kind="prompt") == u["prompt_tokens"]
    assert metric(text, "tw_llm_tokens_total", model=model, kind="completion") == u["completion_tokens"]
    assert metric(text, "tw_llm_cost_total", model=model) == pytest.approx(u["cost"])
    assert metric(text, "tw_llm_refusals_total", reason="model_not_allowed") == 1
    assert metric(text, "tw_llm_refusals_total", reason="user_daily_cost_limit") == 1
    assert metric(text, "tw_llm_unaccounted_answers_total") == 0

    # Without a limit nothing asks a stream for its usage: it reports none.
    admin2 = free_port()
    plain = gw(TW_ADMIN_ADDR=f"127.0.0.1:{admin2}")
    assert streamed(plain, stack, chat("no usage", stream=True))[0] == 200
    assert wait_for(lambda: metric(scrape(admin2), "tw_llm_unaccounted_answers_total") == 1)
