"""Black-box fixtures: the real binary, started in a scratch working directory, and
the local stack (devstack/) it talks to."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

# Sanitizer settings of the environment reach the servers the tests start (the
# sanitizer build in CI), and a report in a server's log fails its test.
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_REPORT = re.compile(rb"ERROR: (?:Address|Leak)Sanitizer|runtime error: |SUMMARY: UndefinedBehaviorSanitizer")

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("TW_BINARY", ROOT / "build" / "tarnwick-api"))
VPIC = ROOT / "data.sqlite"

sys.path.insert(0, str(ROOT / "devstack"))


def wait_for(cond, timeout=15):
    """Polls cond until it holds; a bound against hangs, not a timing check."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    return cond()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process; stdout (access log) and stderr (process log) go to files."""

    def __init__(self, env, workdir, with_vpic, prefix=()):
        self.port = free_port()
        self.workdir = Path(workdir)
        if with_vpic:
            (self.workdir / "data.sqlite").symlink_to(VPIC)
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(self.port)}
        full_env.update({k: os.environ[k] for k in SANITIZER_VARS if k in os.environ})
        full_env.update(env)
        self.out_path = self.workdir / "stdout.log"
        self.err_path = self.workdir / "stderr.log"
        self.proc = subprocess.Popen(
            [*prefix, str(BINARY)], cwd=self.workdir, env=full_env,
            stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        self.base = f"http://127.0.0.1:{self.port}"

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited {self.proc.returncode}: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start: " + self.stderr())

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def sanitizer_report(self):
        """The sanitizer report in the process log, if any."""
        data = self.err_path.read_bytes() if self.err_path.exists() else b""
        m = SANITIZER_REPORT.search(data)
        return data[max(0, m.start() - 200):m.start() + 3000].decode(errors="replace") if m else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def request(self, method, path, headers=None, body=None, timeout=30):
        """Returns (status, headers, body bytes) without following redirects."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()


@pytest.fixture
def start_server(tmp_path):
    """start_server(env, vpic=True, wait=True, prefix=()) -> Server; prefix runs the binary
    under another command (for example prlimit)."""
    servers = []

    def start(env, vpic=True, wait=True, prefix=()):
        d = tmp_path / f"srv{len(servers)}"
        d.mkdir()
        s = Server(env, d, vpic and VPIC.exists(), prefix)
        servers.append(s)
        return s.wait_ready() if wait else s

    yield start
    for s in servers:
        s.stop()
    reports = [r for r in (s.sanitizer_report() for s in servers) if r]
    if reports:
        pytest.fail("sanitizer report in the server log:\n" + reports[0], pytrace=False)


def _stack(*flags):
    state = Path(tempfile.mkdtemp(prefix="tw-stack-"))
    up = subprocess.run(["bash", str(ROOT / "devstack" / "stack"), "up", "--seed", *flags, str(state)],
                        capture_output=True, text=True, timeout=300)
    if up.returncode != 0:
        raise RuntimeError(f"devstack up failed:\n{up.stdout}\n{up.stderr}")
    env = {}
    for line in (state / "env").read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            env[k.strip()] = v.strip().strip('"').strip("'")
    try:
        yield env
    finally:
        subprocess.run(["bash", str(ROOT / "devstack" / "stack"), "down", str(state)],
                       capture_output=True, timeout=120)
        shutil.rmtree(state, ignore_errors=True)


@pytest.fixture(scope="session")
def stack():
    """The local stack with the new kind of keys (publishable/secret API keys, ES256
    user tokens), up for the whole session; yields its settings as a dict."""
    yield from _stack()


@pytest.fixture(scope="session")
def legacy_stack():
    """A second stack with JWT API keys and HS256 user tokens, for tests that ask for it."""
    yield from _stack("--legacy-keys")


def user_token(stack_env, **claims):
    """A user token of the kind the stack issues; an explicit HS alg signs with the
    legacy secret, which every stack keeps."""
    from mint_token import legacy_secret, mint, mint_for_env
    if str(claims.get("alg", "")).startswith("HS"):
        return mint(legacy_secret(stack_env), **claims)
    return mint_for_env(stack_env, **claims)


# Password of every seeded demo user (devstack/README.md lists them).
DEMO_PASSWORD = os.environ.get("DEVSTACK_DEMO_PASSWORD", "tarnwick-demo")
DEMO_OWNER_EMAIL = "owner@demo.tarnwick.test"


def sign_in(stack_env, email=DEMO_OWNER_EMAIL, password=DEMO_PASSWORD):
    """A session token of a seeded demo user, from the stack's authentication service."""
    req = urllib.request.Request(
        stack_env["SUPABASE_URL"] + "/auth/v1/token?grant_type=password", method="POST",
        data=json.dumps({"email": email, "password": password}).encode(),
        headers={"apikey": anon_key(stack_env), "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())["access_token"]


@pytest.fixture
def demo_token(stack):
    """A fresh session token of the demo owner."""
    return sign_in(stack)


def request_log(stack_env, service):
    """The requests a stand-in received (the control API's log), oldest first."""
    url = stack_env["DEVSTACK_CONTROL_URL"].rstrip("/") + "/log?service=" + service
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())["requests"]


@pytest.fixture
def fake_log(stack):
    """fake_log(service) -> the requests that stand-in of the session's stack received."""
    return lambda service: request_log(stack, service)


def anon_key(stack_env):
    """The project's public key of either kind, for calls straight to the stack."""
    return stack_env.get("SUPABASE_ANON_KEY") or stack_env["SUPABASE_PUBLISHABLE_KEY"]


def service_headers(stack_env):
    """Service-role headers for calls straight to the stack: a secret key goes only
    as apikey, a JWT key also as bearer."""
    key = stack_env.get("SUPABASE_SERVICE_ROLE_KEY") or stack_env["SUPABASE_SECRET_KEY"]
    h = {"apikey": key}
    if not key.startswith("sb_"):
        h["Authorization"] = "Bearer " + key
    return h


def control(stack_env, what, payload=None):
    url = stack_env["DEVSTACK_CONTROL_URL"].rstrip("/") + "/" + what
    data = json.dumps(payload or {}).encode()
    req = urllib.request.Request(url, data=data, method="POST", headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


@pytest.fixture
def knobs(stack):
    """Sets fakes' knobs for one test and resets them afterwards."""
    def set_knob(**payload):
        control(stack, "knobs", payload)
    yield set_knob
    control(stack, "reset")


def server_env(stack_env, **extra):
    """Settings that point the server at the local stack."""
    keys = ["SUPABASE_URL", "SUPABASE_ANON_KEY", "SUPABASE_SERVICE_ROLE_KEY", "SUPABASE_JWT_SECRET",
            "SUPABASE_PUBLISHABLE_KEY", "SUPABASE_SECRET_KEY",
            "NHTSA_BASE_URL", "GEMINI_BASE_URL", "OPENAI_BASE_URL", "OPENROUTER_BASE_URL"]
    env = {k: stack_env[k] for k in keys if k in stack_env}
    env.update({k: str(v) for k, v in extra.items()})
    return env
