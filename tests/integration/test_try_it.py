"""The demo a newcomer meets: scripts/run (what `make run` runs after building) with its
stack in a scratch state folder, its banner, every curl line of README.md's "Try it"
section run as written, `make token`, and a printed token that outlives a restart."""
import base64
import csv
import json
import os
import re
import signal
import subprocess
import time
import urllib.request

import psycopg2
import pytest

from conftest import BINARY, ROOT, SANITIZER_REPORT, SANITIZER_VARS, anon_key, free_port

import demo  # devstack/demo.py (conftest puts devstack/ on the path)
from mint_token import read_env

BANNER_END = "Ctrl-C stops the server and the stack."
# curl as the README writes it, with the status appended on a line of its own
CURL_WITH_STATUS = "curl() { command curl -w '\\n%{http_code}' \"$@\"; }\n"


def readme_block():
    """The lines of the first sh block of the "Try it" section."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Try it\n", 1)[1].split("\n## ", 1)[0]
    return section.split("```sh\n", 1)[1].split("```", 1)[0].splitlines()


class DemoRun:
    """scripts/run in its own process group, its output in a file."""

    def __init__(self, state, port, log):
        self.state, self.port, self.log = state, port, log
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/root"),
               "PORT": str(port), "DEVSTACK_STATE": str(state), "TW_BINARY": str(BINARY)}
        # DEVSTACK_KEYS=legacy runs the demo on JWT keys and HS256 tokens, as it does make run
        env.update({k: os.environ[k] for k in (*SANITIZER_VARS, "DEVSTACK_KEYS") if k in os.environ})
        self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "run")], cwd=ROOT, env=env,
                                     stdout=open(log, "wb"), stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_banner(self, timeout=300):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = self.output()
            if BANNER_END in out:
                return out
            if self.proc.poll() is not None:
                raise RuntimeError(f"scripts/run exited {self.proc.returncode}:\n{out}")
            time.sleep(0.2)
        raise RuntimeError("no banner from scripts/run:\n" + self.output())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=90)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


@pytest.fixture(scope="module")
def demo_run(tmp_path_factory):
    base = tmp_path_factory.mktemp("demo")
    state = base / "state"
    runs = []

    def start():
        r = DemoRun(state, free_port(), base / f"run{len(runs)}.log")
        runs.append(r)
        r.banner = r.wait_banner()
        r.token = re.search(r"^  export TOKEN=(\S+)$", r.banner, re.M).group(1)
        r.env = read_env(state / "env")
        return r

    start.runs = runs
    yield start
    for r in runs:
        r.stop()
    subprocess.run(["bash", str(ROOT / "devstack" / "stack"), "down", "--purge", str(state)],
                   capture_output=True, timeout=120)
    for r in runs:
        data = r.log.read_bytes()
        m = SANITIZER_REPORT.search(data)
        if m:
            report = data[max(0, m.start() - 200):m.start() + 3000].decode(errors="replace")
            pytest.fail("sanitizer report in the server log:\n" + report, pytrace=False)


@pytest.fixture(scope="module")
def running(demo_run):
    return demo_run()


def run_line(line, api, token):
    """Runs one README line as written; returns (status, parsed JSON body)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "API": api, "TOKEN": token}
    r = subprocess.run(["bash", "-c", CURL_WITH_STATUS + line], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (line, r.stderr)
    body, _, status = r.stdout.rpartition("\n")
    return int(status), json.loads(body)


def rows(stack_env, query, args):
    conn = psycopg2.connect(stack_env["DEVSTACK_PG_DSN"])
    try:
        with conn.cursor() as cur:
            cur.execute(query, args)
            return cur.fetchall()
    finally:
        conn.close()


def check_runlist(body, stack_env):
    assert (body["auction_id"], body["name"], body["auction_date"], body["status"]) == \
        ("DEMO-AUCTION-1", "Demo run list", "2026-12-20", "pending")
    with open(ROOT / "docs" / "demo-runlist.csv", newline="") as f:
        want = sorted((r["VIN"], r["Make"], r["Model"], int(r["Year"]), r["Body"]) for r in csv.DictReader(f))
    got = rows(stack_env, """select c.vin, c.make, c.model, c.year, c.body_style from public.cars c
                             join public.runlist_cars l on l.car_id = c.car_id where l.runlist_id = %s""",
               (body["runlist_id"],))
    assert sorted(got) == want


def check_presign(body, stack_env):
    assert "/inventory/cars/c0000000-0000-4000-8000-000000000001/" in body["object_key"]
    # the slot is real: the object store takes the upload and serves it back
    put = urllib.request.Request(body["upload_url"], data=b"demo photo", method="PUT",
                                 headers={"Content-Type": "image/jpeg"})
    with urllib.request.urlopen(put, timeout=10) as r:
        assert r.status == 200
    with urllib.request.urlopen(body["get_url"], timeout=10) as r:
        assert r.read() == b"demo photo"


# What each README line must answer, by the path it calls; a line no entry matches fails.
EXPECTED = [
    ("/v1/health", lambda b, e: b == {"status": "ok"}),
    ("/v1/vin/decode/1HGCM82633A004352",
     lambda b, e: (b["make"], b["model"], b["year"], b["errorCode"]) == ("Honda", "Accord", 2003, "0")),
    ("/v1/vin/decode",
     lambda b, e: [(r.get("make"), r.get("year"), r.get("error")) for r in b["results"]] == [
         ("Honda", 2003, None), ("Toyota", 2021, None), (None, None, "VIN must be 17 characters")]),
    ("/v1/runlists/upload", check_runlist),
    ("/v1/runlists/check",
     lambda b, e: (b["rows"], b["rows_with_findings"], b["truncated"]) == (9, 8, False)
     and all(n == 1 for n in b["findings_by_code"].values())),
    ("/photos/presign", check_presign),
    ("/v1/onboarding/signup/intent",
     lambda b, e: b == {"inviteCode": "DEMXKWPR23", "mode": "join", "role": "member",
                        "tenantId": "7a1c0000-0000-4000-8000-000000000001",
                        "tenantName": "Tarnwick Demo Motors", "via": "invite"}),
    ("/v1/ai/rank/intent",
     lambda b, e: b["count"] == 3 and len(b["results"]) == 3 and b["query"] == "family minivan"),
    ("/v1/ai/embeddings/status",
     lambda b, e: b == {"coverage": 100, "embeddedCars": 180, "providerAvailable": True, "totalCars": 180}),
    ("/v1/ai/openrouter/chat/completions",
     lambda b, e: b["choices"][0]["message"]["content"] == "Devstack reply to: hi"),
]


def test_readme_shows_the_lines_the_banner_prints():
    block = readme_block()
    assert block[0] == "export API=http://127.0.0.1:8000 TOKEN=$(make -s token)"
    assert block[1:] == demo.try_lines()
    curls = [line for line in block if line.startswith("curl ")]
    assert len(curls) == len(EXPECTED)
    # one line each: no continuation a banner could fold into one
    assert all(not line.endswith("\\") for line in block)


def test_banner(running):
    banner = running.banner
    api = f"http://127.0.0.1:{running.port}"
    assert f"API browser: {api}/swagger/index.html" in banner
    assert f"  export API={api}\n" in banner
    assert "Demo users (password tarnwick-demo):" in banner
    for _, email, *_ in demo.seed.USERS:
        assert re.search(rf"^  {re.escape(email)} ", banner, re.M), email
    # the README's lines, each on a line of its own, in order
    printed = [line[2:] for line in banner.splitlines() if line.startswith("  curl ") or line.startswith("  # ")]
    assert printed == demo.try_lines()
    assert not re.search(r"^\s*(open|xdg-open) ", banner, re.M)


def test_every_readme_line_answers(running):
    api = f"http://127.0.0.1:{running.port}"
    for line in (l for l in readme_block() if l.startswith("curl ")):
        path = re.search(r'"\$API(/[^"?]*)', line).group(1)
        checks = [check for key, check in EXPECTED if key == path] or \
            [check for key, check in EXPECTED if key in path]
        assert len(checks) == 1, f"no single expectation for {path}"
        status, body = run_line(line, api, running.token)
        assert status == 200, (line, body)
        assert checks[0](body, running.env) in (True, None), (line, body)


def make_env(running):
    """The caller's environment without an outer make's settings, pointed at the demo's state."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    return dict(env, DEVSTACK_STATE=str(running.state))


@pytest.mark.parametrize("args, email, total_cars", [
    ([], "owner@demo.tarnwick.test", 180),
    (["member@demo.tarnwick.test"], "member@demo.tarnwick.test", 120),
    (["EMAIL=Admin@Demo.Tarnwick.test"], "admin@demo.tarnwick.test", 180),
])
def test_make_token(running, args, email, total_cars):
    env = make_env(running)
    r = subprocess.run(["make", "-s", "token", *args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    token = r.stdout.strip()
    assert re.fullmatch(r"[\w-]+\.[\w-]+\.[\w-]+", token)
    claims = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
    assert claims["email"] == email and claims["exp"] - claims["iat"] == 86400
    # the token is the user's: the status counts the cars of their own lot
    req = urllib.request.Request(f"http://127.0.0.1:{running.port}/v1/ai/embeddings/status",
                                 headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=30) as resp:
        assert json.load(resp)["totalCars"] == total_cars


def post_json(url, body, headers):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", **headers})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def test_make_token_for_a_user_who_signed_up(running):
    signed_up = post_json(running.env["SUPABASE_URL"] + "/auth/v1/signup",
                          {"email": "walk-in@demo.tarnwick.test", "password": "walk-in-demo"},
                          {"apikey": anon_key(running.env)})
    r = subprocess.run(["make", "-s", "token", "walk-in@demo.tarnwick.test"], cwd=ROOT, env=make_env(running),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    claims = json.loads(base64.urlsafe_b64decode(r.stdout.strip().split(".")[1] + "=="))
    assert claims["sub"] == signed_up["user"]["id"]
    # the new user starts onboarding with it
    got = post_json(f"http://127.0.0.1:{running.port}/v1/onboarding/profile/bootstrap", {},
                    {"Authorization": "Bearer " + r.stdout.strip()})
    assert got == {"created": True}


def test_make_token_for_an_unknown_user(running):
    env = make_env(running)
    r = subprocess.run(["make", "-s", "token", "nobody@demo.tarnwick.test"], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "eyJ" not in r.stdout
    assert "no user 'nobody@demo.tarnwick.test'" in r.stderr and "owner@demo.tarnwick.test" in r.stderr


def test_printed_token_outlives_a_restart(demo_run, running):
    old = running.token
    running.stop()
    again = demo_run()
    api = f"http://127.0.0.1:{again.port}"
    # both guards: the auth service's check (VIN) and the local signature check (LLM gateway)
    for line in (l for l in readme_block() if "/vin/decode/" in l or "/ai/openrouter/" in l):
        status, body = run_line(line, api, old)
        assert status == 200, (line, body)
