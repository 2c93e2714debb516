"""One local stack for the whole session (devstack/stack up --seed)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest
import requests

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVSTACK = os.path.join(ROOT, "devstack")
sys.path.insert(0, DEVSTACK)

from mint_token import mint, read_env  # noqa: E402

PASSWORD = os.environ.get("DEVSTACK_DEMO_PASSWORD", "tarnwick-demo")
DEMO_TENANT = "7a1c0000-0000-4000-8000-000000000001"
RIVAL_TENANT = "7a1c0000-0000-4000-8000-000000000002"
DOWNTOWN = "7a1c0000-0000-4000-8000-0000000000d1"
NORTHSIDE = "7a1c0000-0000-4000-8000-0000000000d2"
RIVAL_LOT = "7a1c0000-0000-4000-8000-0000000000d3"
OWNER = "7a1c0000-0000-4000-8000-00000000a001"
MEMBER = "7a1c0000-0000-4000-8000-00000000a003"
NEWCOMER = "7a1c0000-0000-4000-8000-00000000a004"
RIVAL_OWNER = "7a1c0000-0000-4000-8000-00000000a005"


def _stack(*flags):
    state = tempfile.mkdtemp(prefix="devstack-test-")
    stack = os.path.join(DEVSTACK, "stack")
    try:
        subprocess.run([stack, "up", "--seed", *flags, state], check=True, timeout=180)
        yield read_env(os.path.join(state, "env"))
    finally:
        if os.environ.get("DEVSTACK_TEST_KEEP"):
            # leave the stopped stack's folder and logs for a look
            subprocess.run([stack, "down", state], timeout=120)
            print(f"\ndevstack state kept in {state}", file=sys.stderr)
        else:
            subprocess.run([stack, "down", "--purge", state], timeout=120)
            shutil.rmtree(state, ignore_errors=True)


@pytest.fixture(scope="session")
def env():
    """The PostgREST and auth forms are checked on a stack with legacy (JWT) keys."""
    yield from _stack("--legacy-keys")


@pytest.fixture(scope="session")
def new_env():
    """A stack with publishable/secret keys and ES256 tokens (the default)."""
    yield from _stack()


class Client:
    """Requests against one stack, with the project's keys filled in."""

    def __init__(self, env):
        self.env = env
        self.url = env["SUPABASE_URL"]
        self.anon = env["SUPABASE_ANON_KEY"]
        self.service = env["SUPABASE_SERVICE_ROLE_KEY"]
        self.secret = env["SUPABASE_JWT_SECRET"]
        self.http = requests.Session()

    def token(self, sub, **claims):
        claims.setdefault("role", "authenticated")
        claims.setdefault("aud", "authenticated")
        return mint(self.secret, sub=sub, **claims)

    def rest(self, method, path, token=None, apikey=None, headers=None, **kw):
        h = {"apikey": apikey if apikey is not None else self.anon}
        if token is not None:
            h["Authorization"] = f"Bearer {token}"
        h.update(headers or {})
        if apikey is False:
            del h["apikey"]
        return self.http.request(method, f"{self.url}/rest/v1/{path}", headers=h, timeout=30, **kw)

    def auth(self, method, path, token=None, apikey=None, **kw):
        h = {"apikey": apikey if apikey is not None else self.anon}
        if token is not None:
            h["Authorization"] = f"Bearer {token}"
        h.update(kw.pop("headers", {}))
        if apikey is False:
            del h["apikey"]
        return self.http.request(method, f"{self.url}/auth/v1/{path}", headers=h, timeout=30, **kw)

    def control(self, method, path, **kw):
        return self.http.request(method, self.env["DEVSTACK_CONTROL_URL"] + path, timeout=10, **kw)

    def knob(self, **knob):
        r = self.control("POST", "/knobs", json=knob)
        assert r.status_code == 200, r.text
        return r

    def log(self, service):
        return self.control("GET", f"/log?service={service}").json()["requests"]

    def sign_in(self, email, password=PASSWORD):
        r = self.auth("POST", "token?grant_type=password", json={"email": email, "password": password})
        assert r.status_code == 200, r.text
        return r.json()


@pytest.fixture(scope="session")
def client(env):
    return Client(env)


@pytest.fixture(autouse=True)
def _clean_knobs(request):
    yield
    if "client" in request.fixturenames:
        request.getfixturevalue("client").control("POST", "/reset")


@pytest.fixture
def db(env):
    import psycopg2
    conn = psycopg2.connect(env["DEVSTACK_PG_DSN"])
    conn.autocommit = True
    yield conn
    conn.close()


def rows(resp):
    assert resp.headers.get("Content-Type", "").startswith("application/json"), resp.headers
    return json.loads(resp.text)
