"""Fakes of the outside services and the knobs that steer them."""
import json
import math
import time

import pytest
import requests

from gateway.vectors import cosine


@pytest.fixture
def fk(env):
    return env


def test_nhtsa_decodevin(client, fk):
    url = f"{fk['NHTSA_BASE_URL']}/1HGCM82633A004352?format=json"
    r = requests.get(url, timeout=10)
    assert r.status_code == 200
    results = r.json()["Results"]
    values = {v["Variable"]: v["Value"] for v in results}
    assert values["Make"] == "HONDA" and values["Model Year"] == "2003"
    assert set(values) >= {"Model", "Trim", "Series", "Body Class", "Fuel Type - Primary", "Drive Type",
                           "Engine Number of Cylinders", "Transmission Style", "Manufacturer Name"}
    assert values["Series"] in ("Not Applicable",) or values["Series"]
    entry = client.log("nhtsa")[-1]
    assert entry["path"].endswith("/decodevin/1HGCM82633A004352") and entry["query"] == "format=json"
    unknown = {v["Variable"]: v["Value"] for v in requests.get(f"{fk['NHTSA_BASE_URL']}/ZZZ00000000000000?format=json",
                                                                timeout=10).json()["Results"]}
    assert unknown["Make"] is None and unknown["Error Code"] == "7"


def test_nhtsa_decode_batch(client, fk):
    url = fk["NHTSA_BASE_URL"].rsplit("/decodevin", 1)[0] + "/DecodeVINValuesBatch/"
    r = requests.post(url, data={"format": "json", "data": "1HGCM82633A004352,2003;ZZZ00000000000000; ;4T1F43CS9M4091390"},
                      timeout=10)
    assert r.status_code == 200
    results = r.json()["Results"]
    assert [x["VIN"] for x in results] == ["1HGCM82633A004352", "ZZZ00000000000000", "4T1F43CS9M4091390"]
    one = {v["Variable"]: v["Value"] for v in
           requests.get(f"{fk['NHTSA_BASE_URL']}/1HGCM82633A004352?format=json", timeout=10).json()["Results"]}
    assert (results[0]["Make"], results[0]["Model"], results[0]["ModelYear"], results[0]["EngineCylinders"],
            results[0]["Manufacturer"]) == (one["Make"], one["Model"], one["Model Year"],
                                            one["Engine Number of Cylinders"], one["Manufacturer Name"])
    assert results[1]["Make"] == "" and results[1]["ErrorCode"] == "7"
    assert client.log("nhtsa")[-2]["method"] == "POST"
    assert requests.get(url, timeout=10).status_code == 405


def gemini(fk, text, key="devstack-gemini-key", **extra):
    body = {"model": "models/gemini-embedding-001", "content": {"parts": [{"text": text}]}, **extra}
    return requests.post(f"{fk['GEMINI_BASE_URL']}/v1beta/models/gemini-embedding-001:embedContent?key={key}",
                         json=body, timeout=10)


def test_gemini_embed_content(client, fk):
    a = gemini(fk, "2018 Honda Odyssey EX-L Minivan", taskType="RETRIEVAL_DOCUMENT").json()["embedding"]["values"]
    b = gemini(fk, "2019 Honda Odyssey Touring Minivan").json()["embedding"]["values"]
    c = gemini(fk, "2015 Ford F-150 XLT Pickup").json()["embedding"]["values"]
    assert len(a) == 768 and math.isclose(math.sqrt(sum(x * x for x in a)), 1.0, abs_tol=1e-3)
    assert gemini(fk, "2018 Honda Odyssey EX-L Minivan").json()["embedding"]["values"] == a
    assert cosine(a, b) > cosine(a, c)
    assert gemini(fk, "x", outputDimensionality=16).json()["embedding"]["values"].__len__() == 16
    entry = client.log("gemini")[0]
    assert entry["args"]["key"] == ["devstack-gemini-key"] and entry["json"]["taskType"] == "RETRIEVAL_DOCUMENT"


def test_gemini_batch_embed_contents(fk):
    body = {"requests": [{"model": "models/gemini-embedding-001", "content": {"parts": [{"text": t}]}}
                         for t in ("Honda Odyssey", "Ford F-150")]}
    r = requests.post(f"{fk['GEMINI_BASE_URL']}/v1beta/models/gemini-embedding-001:batchEmbedContents"
                      "?key=devstack-gemini-key", json=body, timeout=10)
    assert r.status_code == 200
    single = gemini(fk, "Ford F-150").json()["embedding"]["values"]
    assert [len(e["values"]) for e in r.json()["embeddings"]] == [768, 768]
    assert r.json()["embeddings"][1]["values"] == single


@pytest.mark.parametrize("key,body_extra,status", [
    ("wrong", {}, 400),
    ("", {}, 403),
    ("devstack-gemini-key", {"taskType": "NOT_A_TASK"}, 400),
])
def test_gemini_refusals(fk, key, body_extra, status):
    r = gemini(fk, "text", key=key, **body_extra)
    assert r.status_code == status
    assert r.json()["error"]["code"] == status


def openai(fk, inputs, key="devstack-openai-key", **extra):
    return requests.post(f"{fk['OPENAI_BASE_URL']}/v1/embeddings", timeout=10,
                         headers={"Authorization": f"Bearer {key}"},
                         json={"model": "text-embedding-3-small", "input": inputs, **extra})


def test_openai_embeddings(client, fk):
    r = openai(fk, ["a Honda", "a Toyota"], dimensions=768)
    assert r.status_code == 200
    data = r.json()["data"]
    assert [d["index"] for d in data] == [0, 1] and len(data[0]["embedding"]) == 768
    client.knob(service="openai", reverse=True, times=1)
    assert [d["index"] for d in openai(fk, ["a", "b"], dimensions=8).json()["data"]] == [1, 0]
    assert [d["index"] for d in openai(fk, ["a", "b"], dimensions=8).json()["data"]] == [0, 1]
    assert openai(fk, ["x"], key="bad").status_code == 401
    assert openai(fk, [""]).status_code == 400


def openrouter(fk, path, body=None, key="devstack-openrouter-key", stream=False, timeout=10):
    h = {"Authorization": f"Bearer {key}", "X-Title": "Tarnwick AI"}
    if body is None:
        return requests.get(f"{fk['OPENROUTER_BASE_URL']}/{path}", headers=h, timeout=timeout)
    return requests.post(f"{fk['OPENROUTER_BASE_URL']}/{path}", headers=h, json=body, stream=stream, timeout=timeout)


CHAT = {"model": "openai/gpt-4o-mini", "messages": [{"role": "user", "content": "hello there friend"}]}


def test_openrouter_json_and_models(client, fk):
    r = openrouter(fk, "chat/completions", CHAT)
    assert r.status_code == 200
    msg = r.json()["choices"][0]["message"]
    assert msg["role"] == "assistant" and "hello there friend" in msg["content"]
    assert [m["id"] for m in openrouter(fk, "models").json()["data"]][0] == "openai/gpt-4o-mini"
    assert openrouter(fk, "chat/completions", CHAT, key="nope").status_code == 401
    assert openrouter(fk, "embeddings", CHAT).status_code == 404
    entry = client.log("openrouter")[0]
    assert entry["headers"]["X-Title"] == "Tarnwick AI"
    assert entry["headers"]["Authorization"] == "Bearer devstack-openrouter-key"
    assert entry["json"] == CHAT


def sse_events(resp):
    events = []
    for line in resp.iter_lines():
        if line.startswith(b"data: "):
            events.append(line[6:].decode())
    return events


def test_openrouter_stream(client, fk):
    client.knob(service="openrouter", events=4, event_delay_ms=10, headers={"Set-Cookie": "a=b"})
    r = openrouter(fk, "chat/completions", {**CHAT, "stream": True}, stream=True)
    assert r.headers["Content-Type"] == "text/event-stream"
    assert r.headers["Set-Cookie"] == "a=b"
    events = sse_events(r)
    assert events[-1] == "[DONE]"
    chunks = [json.loads(e) for e in events[:-1]]
    text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks)
    assert text == "chunk-1 chunk-2 chunk-3 chunk-4"
    assert chunks[-1]["choices"][0]["finish_reason"] == "stop"
    entry = client.log("openrouter")[-1]
    assert entry["completed"] and not entry["client_disconnected"]


def test_openrouter_stream_closed_mid_way(client, fk):
    client.knob(service="openrouter", events=10, close_after_events=3)
    r = openrouter(fk, "chat/completions", {**CHAT, "stream": True}, stream=True)
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        sse_events(r)
    assert client.log("openrouter")[-1]["closed_mid_stream"]


def test_client_disconnect_is_recorded(client, fk):
    client.knob(service="openrouter", events=50, event_delay_ms=100)
    r = openrouter(fk, "chat/completions", {**CHAT, "stream": True}, stream=True)
    lines = r.iter_lines()
    next(lines)
    r.close()
    for _ in range(100):
        entry = client.log("openrouter")[-1]
        if entry["client_disconnected"]:
            break
        time.sleep(0.05)
    assert entry["client_disconnected"] and not entry["completed"]


KNOB_CASES = [
    ("nhtsa", lambda fk: requests.get(f"{fk['NHTSA_BASE_URL']}/1HGCM82633A004352?format=json", timeout=10)),
    ("gemini", lambda fk: gemini(fk, "x")),
    ("openai", lambda fk: openai(fk, ["x"])),
    ("openrouter", lambda fk: openrouter(fk, "models")),
    ("auth", lambda fk: requests.get(f"{fk['SUPABASE_URL']}/auth/v1/user", timeout=10)),
    ("rest", lambda fk: requests.get(f"{fk['SUPABASE_URL']}/rest/v1/tenant", timeout=10)),
]


@pytest.mark.parametrize("service,call", KNOB_CASES, ids=[c[0] for c in KNOB_CASES])
def test_status_knob_applies_once(client, fk, service, call):
    client.knob(service=service, status=503, body={"error": "down for the test"}, times=1)
    r = call(fk)
    assert r.status_code == 503 and r.json() == {"error": "down for the test"}
    assert call(fk).status_code != 503
    assert [e["status"] for e in client.log(service)][-2:][0] == 503


@pytest.mark.parametrize("service,call", KNOB_CASES, ids=[c[0] for c in KNOB_CASES])
def test_close_knob_drops_the_connection(client, fk, service, call):
    client.knob(service=service, fail="close", times=1)
    with pytest.raises(requests.exceptions.ConnectionError):
        call(fk)
    assert call(fk).status_code < 600


def test_delay_knob_holds_the_answer(client, fk):
    client.knob(service="auth", delay_ms=3000, times=1)
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.get(f"{fk['SUPABASE_URL']}/auth/v1/user", timeout=0.5)


def test_knob_validation_and_reset(client):
    for bad in ({"service": "s3"}, {"service": "auth", "fail": "explode"}, {"service": "auth", "times": 0},
                {"service": "auth", "status": "500"}, {"service": "auth", "colour": 1}):
        assert client.control("POST", "/knobs", json=bad).status_code == 400
    client.knob(service="gemini", status=500)
    assert client.control("GET", "/knobs").json()["knobs"]["gemini"][0]["status"] == 500
    client.control("POST", "/reset")
    assert client.control("GET", "/knobs").json()["knobs"] == {}
    assert client.log("gemini") == []


def test_method_knob_picks_one_verb(client, fk):
    """A knob with a method leaves the path's other verbs alone (a delete can fail
    while reads and inserts of the same table go through)."""
    client.knob(service="rest", path="/rest/v1/tenant", method="DELETE", status=503, body={"error": "no deletes"}, times=1)
    assert requests.get(f"{fk['SUPABASE_URL']}/rest/v1/tenant", timeout=10).status_code != 503
    r = requests.delete(f"{fk['SUPABASE_URL']}/rest/v1/tenant?id=eq.00000000-0000-4000-8000-000000000000", timeout=10)
    assert r.status_code == 503 and r.json() == {"error": "no deletes"}
    assert client.control("GET", "/knobs").json()["knobs"] == {}
