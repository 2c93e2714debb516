"""The project's two kinds of keys, end to end: one journey per client kind (service
role, user-scoped, user verification, the LLM gateway's local token check), on a
stack with publishable/secret keys and ES256 tokens and on one with legacy JWT keys
and HS256 tokens."""
import http.client
import json
import urllib.request
import uuid

import psycopg2
import pytest

from conftest import control, request_log, server_env, service_headers, sign_in, user_token

OWNER = "7a1c0000-0000-4000-8000-00000000a001"
DEMO_TENANT = "7a1c0000-0000-4000-8000-000000000001"
FLOW_BY_HEADER = "7a1c0000-0000-4000-8000-00000000f001"
BOUNDARY = "----twkeysBOUNDARY"
MINIO_KEYS = ("MINIO_ENDPOINT", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY", "MINIO_BUCKET", "MINIO_REGION",
              "MINIO_USE_SSL")
ES256_REFUSED = {"error": "token signature is invalid: signing method ES256 is invalid"}


@pytest.fixture(params=["new", "legacy"])
def mode(request):
    env = request.getfixturevalue("stack" if request.param == "new" else "legacy_stack")
    return request.param, env


def full_env(env, **extra):
    settings = {k: env[k] for k in MINIO_KEYS}
    settings.update(GEMINI_API_KEY=env["DEVSTACK_GEMINI_API_KEY"], OPENROUTER_API_KEY=env["DEVSTACK_OPENROUTER_API_KEY"],
                    TARNWICK_DESKTOP_LOCAL_API="1")
    settings.update(extra)
    return server_env(env, **settings)


def header(entry, name):
    return next((v for k, v in entry["headers"].items() if k.lower() == name.lower()), None)


def check_service_role(kind, env, entries):
    assert entries
    for e in entries:
        if kind == "new":
            assert header(e, "apikey") == env["SUPABASE_SECRET_KEY"], e["path"]
            assert header(e, "Authorization") is None, e["path"]
        else:
            assert header(e, "apikey") == env["SUPABASE_SERVICE_ROLE_KEY"], e["path"]
            assert header(e, "Authorization") == "Bearer " + env["SUPABASE_SERVICE_ROLE_KEY"], e["path"]


def check_as_user(kind, env, entries, token):
    assert entries
    public = env["SUPABASE_PUBLISHABLE_KEY"] if kind == "new" else env["SUPABASE_ANON_KEY"]
    for e in entries:
        assert (header(e, "apikey"), header(e, "Authorization")) == (public, "Bearer " + token), e["path"]


def test_server_settings_of_each_mode(mode):
    kind, env = mode
    s = server_env(env)
    if kind == "new":
        assert s["SUPABASE_PUBLISHABLE_KEY"].startswith("sb_publishable_")
        assert s["SUPABASE_SECRET_KEY"].startswith("sb_secret_")
        # no legacy key or secret: the server works with the new kind alone
        assert not {"SUPABASE_ANON_KEY", "SUPABASE_SERVICE_ROLE_KEY", "SUPABASE_JWT_SECRET"} & set(s)
    else:
        assert {"SUPABASE_ANON_KEY", "SUPABASE_SERVICE_ROLE_KEY", "SUPABASE_JWT_SECRET"} <= set(s)
        assert not {"SUPABASE_PUBLISHABLE_KEY", "SUPABASE_SECRET_KEY"} & set(s)


def test_runlist_import_as_service_role(mode, start_server):
    kind, env = mode
    srv = start_server(full_env(env), vpic=False)
    token = sign_in(env)
    control(env, "reset", {"service": "rest"})
    control(env, "reset", {"service": "auth"})
    csv = "VIN,Make,Model,Year\r\n1FTFW1E0000000001,Ford,F-150,2019\r\n1FTFW1E0000000002,Ford,F-150,2020\r\n"
    parts = [("import_flow_id", FLOW_BY_HEADER), ("auction_id", "AUC-" + uuid.uuid4().hex[:8]), ("name", "Keys"),
             ("date", "2024-05-01")]
    body = b""
    for name, value in parts:
        body += f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    body += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="r.csv"\r\n'
             f'Content-Type: text/csv\r\n\r\n{csv}\r\n--{BOUNDARY}--\r\n').encode()
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    conn.request("POST", "/v1/runlists/upload", body=body, headers={
        "Authorization": "Bearer " + token, "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
    r = conn.getresponse()
    got = json.loads(r.read())
    conn.close()
    assert r.status == 200, got
    assert got["status"] == "pending" and got["name"] == "Keys"
    writes = [e for e in request_log(env, "rest") if e["path"].split("/")[-1] in ("import_flows", "runlists", "cars", "runlist_cars")]
    assert {e["path"].split("/")[-1] for e in writes} == {"import_flows", "runlists", "cars", "runlist_cars"}
    check_service_role(kind, env, writes)
    # the user guard asked the auth service with the public key and the user's token
    check_as_user(kind, env, [e for e in request_log(env, "auth") if e["path"] == "/auth/v1/user"], token)


def test_onboarding_tenant_creation(mode, start_server):
    kind, env = mode
    srv = start_server(full_env(env), vpic=False)
    email = f"keys-{uuid.uuid4().hex[:8]}@example.test"
    req = urllib.request.Request(
        env["SUPABASE_URL"] + "/auth/v1/admin/users", method="POST",
        data=json.dumps({"email": email, "password": "tarnwick-demo", "email_confirm": True}).encode(),
        headers=dict(service_headers(env), **{"Content-Type": "application/json"}))
    with urllib.request.urlopen(req, timeout=10) as r:
        uid = json.loads(r.read())["id"]
    token = user_token(env, sub=uid, email=email, aud="authenticated", role="authenticated")
    auth = {"Authorization": "Bearer " + token}
    control(env, "reset", {"service": "rest"})
    st, _, out = srv.request("POST", "/v1/onboarding/profile/bootstrap", auth)
    assert st == 200, out
    team = "Keys Group " + uuid.uuid4().hex[:8]
    st, _, out = srv.request("POST", "/v1/onboarding/tenants/create-with-dealership", auth,
                             {"teamName": team, "dealershipName": "Keys Motors", "email": email})
    assert st == 200, out
    created = json.loads(out)
    with psycopg2.connect(env["DEVSTACK_PG_DSN"]) as conn, conn.cursor() as cur:
        cur.execute("select tenant_id::text from public.user_profile where id = %s", (uid,))
        assert cur.fetchone()[0] == created["tenantId"]
    check_service_role(kind, env, [e for e in request_log(env, "rest") if e["path"].startswith("/rest/v1/")])


def test_photo_presign_and_ranking_as_a_user(mode, start_server):
    kind, env = mode
    srv = start_server(full_env(env), vpic=False)
    token = sign_in(env)
    with psycopg2.connect(env["DEVSTACK_PG_DSN"]) as conn, conn.cursor() as cur:
        cur.execute("select id::text from public.inventory_car where tenant_id = %s order by id desc offset 3 limit 1",
                    (DEMO_TENANT,))
        car = cur.fetchone()[0]
        cur.execute("delete from public.inventory_photo where inventory_car_id = %s", (car,))
    control(env, "reset", {"service": "rest"})
    auth = {"Authorization": "Bearer " + token}
    st, _, out = srv.request("POST", f"/v1/inventory/cars/{car}/photos/presign", auth,
                             {"filename": "a.jpg", "content_type": "image/jpeg"})
    assert st == 200, out
    st, _, out = srv.request("POST", "/v1/ai/rank/intent", auth, {"query": "family minivan", "topK": 3})
    assert st == 200, out
    assert 0 < json.loads(out)["count"] <= 3
    check_as_user(kind, env, [e for e in request_log(env, "rest") if e["path"].startswith("/rest/v1/")], token)


def test_llm_gateway_with_the_projects_tokens(mode, start_server):
    kind, env = mode
    srv = start_server(full_env(env), vpic=False)
    control(env, "reset", {"service": "auth"})
    token = sign_in(env)
    alg = json.loads(__import__("base64").urlsafe_b64decode(token.split(".")[0] + "==")).get("alg")
    assert alg == ("ES256" if kind == "new" else "HS256")
    auth = {"Authorization": "Bearer " + token}
    for _ in range(3):
        st, _, out = srv.request("POST", "/v1/ai/openrouter/chat/completions", auth,
                                 {"model": "m", "messages": [{"role": "user", "content": "hi"}]})
        assert st == 200, out
    fetches = [e for e in request_log(env, "auth") if e["path"] == "/auth/v1/.well-known/jwks.json"]
    assert len(fetches) == (1 if kind == "new" else 0)  # cached after the first
    if kind == "new":
        # the legacy secret still verifies HS256 tokens when the server has it
        hs = user_token(env, sub=OWNER, aud="authenticated", role="authenticated", alg="HS256")
        st, _, out = srv.request("GET", "/v1/ai/openrouter/models", {"Authorization": "Bearer " + hs})
        assert (st, json.loads(out)) == (401, {"error": "token signature is invalid: signature is invalid"})
        with_secret = start_server(full_env(env, SUPABASE_JWT_SECRET=env["DEVSTACK_LEGACY_JWT_SECRET"]), vpic=False)
        assert with_secret.request("GET", "/v1/ai/openrouter/models", {"Authorization": "Bearer " + hs})[0] == 200


@pytest.mark.parametrize("setting,knob", [
    ({}, {"service": "auth", "path": "jwks", "fail": "close"}),      # key set down
    ({}, {"service": "auth", "path": "jwks", "status": 200, "body": "not json"}),
    ({"SUPABASE_JWKS_URL": "off"}, None),                              # switched off: never asked
    ({"SUPABASE_JWKS_URL": ""}, None),
])
def test_es256_refused_as_before_without_a_key_set(stack, start_server, setting, knob):
    control(stack, "reset", {"service": "auth"})
    if knob:
        control(stack, "knobs", knob)
    try:
        srv = start_server(full_env(stack, **setting), vpic=False)
        token = user_token(stack, sub=OWNER, aud="authenticated", role="authenticated")
        for _ in range(5):
            st, _, out = srv.request("GET", "/v1/ai/openrouter/models", {"Authorization": "Bearer " + token})
            assert (st, json.loads(out)) == (401, ES256_REFUSED)
        fetches = [e for e in request_log(stack, "auth") if "jwks" in e["path"]]
        assert len(fetches) == (1 if knob else 0)  # at most one fetch per 30 s
        assert token not in srv.stderr() + srv.stdout()
    finally:
        control(stack, "reset", {"service": "auth"})


def test_no_key_in_logs_or_answers(stack, start_server):
    srv = start_server(full_env(stack), vpic=False)
    token = sign_in(stack)
    st, _, out = srv.request("GET", "/v1/vin/decode/1HGCM82633A004352", {"Authorization": "Bearer " + token})
    for key in (stack["SUPABASE_PUBLISHABLE_KEY"], stack["SUPABASE_SECRET_KEY"]):
        assert key.encode() not in out
        assert key not in srv.stderr() + srv.stdout()
