"""The stack's own contract: the env file, token minting, stopping."""
import json
import os
import socket
import subprocess
import tempfile

import jwt
import psycopg2
import pytest

from .conftest import DEVSTACK, MEMBER, mint

MINT = [os.path.join(DEVSTACK, "mint_token.py")]


def test_env_file(env):
    for key in ("SUPABASE_URL", "SUPABASE_ANON_KEY", "SUPABASE_SERVICE_ROLE_KEY", "SUPABASE_JWT_SECRET",
                "DEVSTACK_PG_DSN", "DEVSTACK_CONTROL_URL", "NHTSA_BASE_URL", "GEMINI_BASE_URL",
                "OPENAI_BASE_URL", "OPENROUTER_BASE_URL"):
        assert env.get(key), key
    assert env["SUPABASE_URL"].startswith("http://127.0.0.1:") and not env["SUPABASE_URL"].endswith("/")
    for key, role in (("SUPABASE_ANON_KEY", "anon"), ("SUPABASE_SERVICE_ROLE_KEY", "service_role")):
        claims = jwt.decode(env[key], env["SUPABASE_JWT_SECRET"], algorithms=["HS256"])
        assert claims["role"] == role and "sub" not in claims
    assert all(" " not in v for v in env.values())


def test_superuser_dsn(env):
    with psycopg2.connect(env["DEVSTACK_PG_DSN"]) as conn, conn.cursor() as cur:
        cur.execute("SELECT rolsuper FROM pg_roles WHERE rolname = current_user")
        assert cur.fetchone()[0] is True
        cur.execute("SHOW listen_addresses")
        assert cur.fetchone()[0] == "127.0.0.1"


def run_mint(*args):
    out = subprocess.run(["/usr/bin/python3", *MINT, *args], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def test_mint_token_cli(env, client):
    envfile = os.path.join(env["DEVSTACK_STATE_DIR"], "env")
    token = run_mint("--env", envfile, "--sub", MEMBER, "--email", "m@x.test")
    claims = jwt.decode(token, env["SUPABASE_JWT_SECRET"], algorithms=["HS256"], audience="authenticated")
    assert claims["sub"] == MEMBER and claims["role"] == "authenticated" and claims["email"] == "m@x.test"
    assert claims["exp"] - claims["iat"] == 3600
    assert client.auth("GET", "user", token=token).status_code == 200

    expired = run_mint("--secret", "s", "--exp-in", "-60")
    with pytest.raises(jwt.ExpiredSignatureError):
        jwt.decode(expired, "s", algorithms=["HS256"], audience="authenticated")
    assert "exp" not in jwt.decode(run_mint("--secret", "s", "--no-exp"), "s", algorithms=["HS256"],
                                   audience="authenticated")
    listed = run_mint("--secret", "s", "--aud-json", '["authenticated", "other"]', "--role", "anon")
    assert jwt.decode(listed, "s", algorithms=["HS256"], audience="other")["role"] == "anon"
    assert jwt.get_unverified_header(run_mint("--secret", "s", "--alg", "HS512"))["alg"] == "HS512"


def test_mint_as_module():
    token = mint("s", sub="u", role="authenticated", email=None)
    claims = jwt.decode(token, "s", algorithms=["HS256"])
    assert claims["sub"] == "u" and "email" not in claims


def test_down_is_idempotent():
    with tempfile.TemporaryDirectory() as d:
        for _ in range(2):
            subprocess.run([os.path.join(DEVSTACK, "stack"), "down", d], check=True, timeout=60)
        subprocess.run([os.path.join(DEVSTACK, "stack"), "down", os.path.join(d, "missing")], check=True, timeout=60)


def test_status(env):
    out = subprocess.run([os.path.join(DEVSTACK, "stack"), "status", env["DEVSTACK_STATE_DIR"]],
                         check=True, capture_output=True, text=True, timeout=30)
    assert json.loads(out.stdout)["ok"] is True


@pytest.mark.parametrize("run", [[os.path.join(DEVSTACK, "stack")], ["bash", os.path.join(DEVSTACK, "stack")]],
                         ids=["exec", "bash"])
@pytest.mark.parametrize("args, rc, last_line", [
    ([], 2, ""),
    (["up"], 2, ""),
    (["up", "a", "b"], 2, ""),
    (["down"], 2, ""),
    (["redis", "restart", "x"], 2, ""),
    (["instance", "stop", "x"], 2, ""),
    (["up", "--bogus", "x"], 1, "devstack: unknown option --bogus"),
    (["up", "--instances", "two", "x"], 1, "devstack: --instances needs a number"),
    (["status", "/nonexistent-devstack"], 1, "devstack: no env in /nonexistent-devstack"),
    (["redis", "start", "/nonexistent-devstack"], 1, "devstack: no folder /nonexistent-devstack"),
])
def test_command_line_refusals(run, args, rc, last_line):
    """Refused before anything starts, the same whether run directly or through bash."""
    r = subprocess.run([*run, *args], capture_output=True, text=True, timeout=30)
    assert r.returncode == rc, r.stderr
    if rc == 2:
        assert r.stderr.startswith("Local stand-in for the hosted Supabase project")
        assert "devstack/stack instance stop|start I STATE_DIR" in r.stderr
    else:
        assert r.stderr.splitlines()[-1] == last_line


def test_a_failed_start_leaves_nothing_running():
    """The last step fails (a server that exits at once): up says so, and stops the
    database, the gateway, the object store and Redis it had started."""
    with tempfile.TemporaryDirectory() as d:
        state = os.path.join(d, "s")
        try:
            r = subprocess.run([os.path.join(DEVSTACK, "stack"), "up", "--instances", "1", state],
                               capture_output=True, text=True, timeout=180,
                               env=dict(os.environ, TW_BINARY="/bin/false"))
            assert r.returncode == 1
            assert r.stderr.splitlines()[-1] == "devstack: instance 1 exited during start-up"
            for pid_file in ("gateway.pid", "s3.pid", "redis.pid", "instance-1/pid", "pg/data/postmaster.pid"):
                assert not os.path.exists(os.path.join(state, pid_file)), pid_file
            with open(os.path.join(state, "gateway.json")) as f:
                cfg = json.load(f)
            for port in (cfg["db"]["port"], cfg["gateway_port"], cfg["control_port"]):
                with pytest.raises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
        finally:
            subprocess.run([os.path.join(DEVSTACK, "stack"), "down", "--purge", state], timeout=120)
