"""Start-up, the global middleware, the router and the fixed answers, against the real binary."""
import json
import socket
import time

import pytest

from conftest import server_env
from conftest import user_token

DESKTOP = {"TARNWICK_DESKTOP_LOCAL_API": "1"}

HANDLER_MSG = "This local API route is registered but its handler was not configured."
PHOTOS_MSG = "Photo upload routes require local MinIO storage configuration."
AI_MSG = "AI ranking and embedding routes require a locally configured Gemini or OpenAI provider key."


def disabled_body(code, message):
    return json.dumps({"code": code, "error": "feature_disabled", "message": message},
                      separators=(",", ":")).encode()


def test_desktop_start_with_nothing_configured(start_server):
    srv = start_server(DESKTOP, vpic=False)
    st, hdr, body = srv.request("GET", "/v1/health")
    assert (st, body) == (200, b'{"status":"ok"}')
    assert hdr["Content-Type"] == "application/json; charset=utf-8"
    err = srv.stderr()
    for line in [
        "No .env file found, relying on environment variables",
        "Supabase service configuration missing; privileged local API routes disabled",
        "Supabase public configuration missing; auth-protected local API routes will reject requests",
        "VIN decoder route disabled: database file does not exist at " + str(srv.workdir / "data.sqlite"),
        "openrouter proxy not constructed: openrouter api key required",
        f"Starting server on port {srv.port}",
    ]:
        assert line in err, line
    # every process-log line carries the date prefix
    for line in err.strip().splitlines():
        assert line[4] == "/" and line[7] == "/" and line[10] == " " and line[13] == ":", line
    # guarded routes refuse without a verifier
    assert srv.request("GET", "/v1/vin/decode/1HGCM82633A004352")[2] == b'{"error":"missing bearer token"}'
    st, _, body = srv.request("GET", "/v1/vin/decode/1HGCM82633A004352", {"Authorization": "Bearer x.y.z"})
    assert (st, body) == (401, b'{"error":"invalid bearer token"}')
    # health is not logged; other requests are, without their query
    srv.request("GET", "/v1/unknown?email=someone@example.com&key=secret")
    time.sleep(0.2)
    out = srv.stdout()
    assert "/v1/health" not in out
    assert '"/v1/unknown"' in out and "someone@example.com" not in out and "secret" not in out
    assert " 404 " in out


@pytest.mark.parametrize("env,fatal", [
    ({}, "SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY must be set"),
    ({"TARNWICK_DESKTOP_LOCAL_API": "true"}, "SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY must be set"),
    ({"TARNWICK_DESKTOP_LOCAL_API": " 1"}, "SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY must be set"),
    ({"SUPABASE_URL": "http://127.0.0.1:9", "SUPABASE_SERVICE_ROLE_KEY": "k"},
     "SUPABASE_URL and SUPABASE_ANON_KEY must be set"),
    ({"SUPABASE_URL": "http://127.0.0.1:9", "SUPABASE_ANON_KEY": "anon"},  # anon key stands in for the service key
     "VIN decoder database initialization failed: "),
    ({"SUPABASE_URL": "http://127.0.0.1:9", "SUPABASE_ANON_KEY": "anon", "TARNWICK_DESKTOP_LOCAL_API": "1",
      "PORT": "notaport"}, "listen tcp"),
])
def test_fatal_start(start_server, env, fatal):
    srv = start_server(env, vpic=False, wait=False)
    assert srv.wait_exit() == 1
    lines = srv.stderr().strip().splitlines()
    assert fatal in lines[-1]


def test_env_file_fills_missing_variables_only(start_server, tmp_path):
    srv = start_server(dict(DESKTOP, SUPABASE_URL=""), vpic=False, wait=False)
    srv.stop()
    # A second server in a directory with a .env: PORT from the environment wins,
    # the empty SUPABASE_URL stays empty, SUPABASE_ANON_KEY comes from the file.
    d = srv.workdir
    (d / ".env").write_text("PORT=1\nSUPABASE_URL=http://127.0.0.1:9\nSUPABASE_ANON_KEY=fromfile\n")
    from conftest import Server
    s2 = Server(dict(DESKTOP, SUPABASE_URL=""), d, False)
    try:
        s2.wait_ready()
        err = s2.stderr()
        assert "No .env file found" not in err
        assert f"Starting server on port {s2.port}" in err
        assert "Supabase public configuration missing" in err
    finally:
        s2.stop()


def test_preflight_and_cors(start_server):
    srv = start_server(DESKTOP, vpic=False)
    for path in ["/v1/vin/decode/X", "/nowhere", "/v1/health"]:
        st, hdr, body = srv.request("OPTIONS", path, {"Origin": "http://app.example"})
        assert st == 204 and body == b""
        assert hdr["Access-Control-Allow-Origin"] == "*"
        assert hdr["Access-Control-Allow-Methods"] == "GET,POST,PUT,PATCH,DELETE,OPTIONS"
        assert hdr["Access-Control-Allow-Headers"] == "Origin,Content-Type,Accept,Authorization"
    st, hdr, _ = srv.request("GET", "/v1/health", {"Origin": "http://app.example"})
    assert st == 200 and hdr["Access-Control-Allow-Origin"] == "*" and "Access-Control-Allow-Methods" not in hdr
    # same host as the request, or no origin: no CORS headers
    st, hdr, _ = srv.request("GET", "/v1/health", {"Origin": f"http://127.0.0.1:{srv.port}"})
    assert "Access-Control-Allow-Origin" not in hdr
    st, hdr, _ = srv.request("OPTIONS", "/v1/health")
    assert st == 404 and "Access-Control-Allow-Origin" not in hdr


def test_not_found_and_redirects(start_server):
    srv = start_server(DESKTOP, vpic=False)
    for method, path in [("GET", "/nope"), ("POST", "/v1/health"), ("DELETE", "/v1/vin/decode/X"),
                         ("GET", "/v1/ai/openrouter/chat/completions"), ("GET", "/v1/vin/decode/")]:
        st, hdr, body = srv.request(method, path)
        assert (st, body) == (404, b"404 page not found"), (method, path)
        assert hdr["Content-Type"].startswith("text/plain")
    st, hdr, _ = srv.request("GET", "/v1/health/")
    assert (st, hdr["Location"]) == (301, "/v1/health")
    st, hdr, _ = srv.request("POST", "/v1/runlists/upload/?x=1")
    assert (st, hdr["Location"]) == (307, "/v1/runlists/upload?x=1")
    st, hdr, _ = srv.request("GET", "/swagger")
    assert (st, hdr["Location"]) == (301, "/swagger/")


def test_api_document(start_server):
    srv = start_server(DESKTOP, vpic=False)
    st, hdr, body = srv.request("GET", "/swagger/doc.json")
    assert st == 200
    doc = json.loads(body)
    assert doc["swagger"] == "2.0"
    assert doc["info"]["title"] == "TW Backend API"
    assert doc["info"]["description"] == "Backend for Tarnwick project with VIN decoding."
    assert (doc["info"]["version"], doc["host"], doc["basePath"], doc["schemes"]) == ("1.0", "localhost:8000", "/v1", ["http"])
    assert sorted(doc["paths"]) == ["/runlists/upload", "/vin/decode/{vin}"]
    assert sorted(doc["definitions"]) == ["models.Runlist", "models.VinDecodeResponse"]
    required = {p["name"] for p in doc["paths"]["/runlists/upload"]["post"]["parameters"] if p.get("required")}
    assert required == {"file", "import_flow_id", "auction_id"}
    st, hdr, body = srv.request("GET", "/swagger/index.html")
    assert st == 200 and b"swagger-ui" in body and hdr["Content-Type"].startswith("text/html")
    st, hdr, body = srv.request("GET", "/swagger/swagger-ui-bundle.js")
    assert st == 200 and len(body) > 100_000
    assert srv.request("GET", "/swagger/")[0] == 301
    assert srv.request("GET", "/swagger/missing.js")[0] == 404


def raw_exchange(port, data, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except socket.timeout:
            chunks.append(b"<timeout>")
        return b"".join(chunks)


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"400"),
    (b"POST /v1/health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", b"400"),
    (b"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", b"400"),
    (b"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", b"400"),
    (b"GARBAGE\r\n\r\n", b"400"),
    (b"GET /v1/%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
    (b"GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 17000 + b"\r\n\r\n", b"431"),
])
def test_malformed_requests_are_refused_and_closed(start_server, request_bytes, status):
    srv = start_server(DESKTOP, vpic=False)
    out = raw_exchange(srv.port, request_bytes)
    assert out.startswith(b"HTTP/1.1 " + status), out[:100]
    assert not out.endswith(b"<timeout>"), "connection left open"
    # the server keeps serving
    assert srv.request("GET", "/v1/health")[0] == 200


def test_keep_alive_serves_several_requests(start_server):
    srv = start_server(DESKTOP, vpic=False)
    req = b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
    with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
        s.sendall(req * 3)  # pipelined
        data = b""
        while data.count(b'{"status":"ok"}') < 3:
            b = s.recv(65536)
            assert b
            data += b
    assert data.count(b"HTTP/1.1 200 OK") == 3


# ---- against the local stack -------------------------------------------------------------

def token(stack, **claims):
    claims.setdefault("sub", "00000000-0000-4000-8000-00000000d001")
    claims.setdefault("aud", "authenticated")
    claims.setdefault("role", "authenticated")
    return user_token(stack, **claims)


@pytest.fixture
def full_server(start_server, stack):
    return start_server(server_env(stack))


def test_fallback_bodies_byte_for_byte(full_server, demo_token):
    auth = {"Authorization": "Bearer " + demo_token}
    cases = [
        ("POST", "/v1/admin/wipe-tenant", disabled_body(
            "admin_wipe_disabled",
            "Tenant wipe is disabled in the local desktop API because it requires privileged service-role access.")),
        ("POST", "/v1/ai/skills/global", disabled_body(
            "ai_global_skills_disabled",
            "Global AI skill writes are disabled in the local desktop API because they require privileged service-role access.")),
        ("POST", "/v1/ai/notifications", disabled_body(
            "ai_notifications_disabled",
            "AI notification writes are disabled in the local desktop API because they require privileged service-role access.")),
        ("POST", "/v1/inventory/cars/abc/photos/presign", disabled_body("photos_storage_not_configured", PHOTOS_MSG)),
        ("POST", "/v1/inspection/abc/photos/finalize", disabled_body("photos_storage_not_configured", PHOTOS_MSG)),
        ("GET", "/v1/ai/embeddings/status", disabled_body("ai_provider_not_configured", AI_MSG)),
        ("POST", "/v1/ai/rank/intent", disabled_body("ai_provider_not_configured", AI_MSG)),
    ]
    for method, path, want in cases:
        st, hdr, body = full_server.request(method, path, auth)
        assert (st, body) == (503, want), path
        assert hdr["Content-Type"] == "application/json; charset=utf-8"


@pytest.mark.parametrize("header,want", [
    (None, "missing bearer token"),
    ("Basic abc", "missing bearer token"),
    ("Bearer", "missing bearer token"),
    ("Bearer    ", "missing bearer token"),
    ("Bearer not-a-token", "invalid bearer token"),
])
def test_user_guard_refusals(full_server, header, want):
    headers = {"Authorization": header} if header is not None else {}
    st, _, body = full_server.request("POST", "/v1/admin/wipe-tenant", headers)
    assert (st, json.loads(body)) == (401, {"error": want})


def test_user_guard_token_cases(full_server, stack, demo_token):
    path = "/v1/admin/wipe-tenant"
    # valid, with the scheme in lower case
    assert full_server.request("POST", path, {"Authorization": "bearer " + demo_token})[0] == 503
    # expired
    expired = token(stack, exp_in=-5)
    assert full_server.request("POST", path, {"Authorization": "Bearer " + expired})[2] == b'{"error":"invalid bearer token"}'


def test_user_guard_wrong_anon_key(start_server, stack, demo_token):
    srv = start_server(server_env(stack, SUPABASE_ANON_KEY="wrong-key"))
    st, _, body = srv.request("POST", "/v1/admin/wipe-tenant", {"Authorization": "Bearer " + demo_token})
    assert (st, body) == (401, b'{"error":"invalid bearer token"}')


def test_user_guard_trailing_slashes_in_project_url(start_server, stack, demo_token):
    srv = start_server(server_env(stack, SUPABASE_URL=stack["SUPABASE_URL"] + "///"))
    assert srv.request("POST", "/v1/admin/wipe-tenant", {"Authorization": "Bearer " + demo_token})[0] == 503


def test_user_guard_auth_down_or_slow(full_server, knobs, demo_token):
    auth = {"Authorization": "Bearer " + demo_token}
    knobs(service="auth", status=500)
    assert full_server.request("POST", "/v1/admin/wipe-tenant", auth)[2] == b'{"error":"invalid bearer token"}'
    knobs(service="auth", status=None, delay_ms=6500)
    t0 = time.monotonic()
    st, _, body = full_server.request("POST", "/v1/admin/wipe-tenant", auth)
    elapsed = time.monotonic() - t0
    assert (st, body) == (401, b'{"error":"invalid bearer token"}')
    assert elapsed < 6.4  # gave up at its own limit, not the fake's


def test_user_guard_unreachable(start_server, demo_token):
    srv = start_server(dict(DESKTOP, SUPABASE_URL="http://127.0.0.1:9", SUPABASE_ANON_KEY="k"), vpic=False)
    st, _, body = srv.request("POST", "/v1/admin/wipe-tenant", {"Authorization": "Bearer " + demo_token})
    assert (st, body) == (401, b'{"error":"invalid bearer token"}')
