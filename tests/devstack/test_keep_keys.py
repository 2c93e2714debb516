"""up --keep-keys: a fresh database at every start, the same signing keys, so tokens minted
before a restart still verify; a plain up makes new keys."""
import json
import os
import shutil
import subprocess
import tempfile
import uuid

import pytest
import requests

from .conftest import DEVSTACK
from mint_token import mint, mint_es256, read_env


def up(state, *flags):
    r = subprocess.run([os.path.join(DEVSTACK, "stack"), "up", *flags, state],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return read_env(os.path.join(state, "env"))


def user_check(env, token):
    """(status, error_code) of the auth service's answer for token."""
    apikey = env.get("SUPABASE_PUBLISHABLE_KEY") or env["SUPABASE_ANON_KEY"]
    r = requests.get(env["SUPABASE_URL"] + "/auth/v1/user", timeout=10,
                     headers={"apikey": apikey, "Authorization": "Bearer " + token})
    return r.status_code, r.json().get("error_code")


@pytest.fixture
def state():
    d = tempfile.mkdtemp(prefix="devstack-keep-keys-")
    yield d
    subprocess.run([os.path.join(DEVSTACK, "stack"), "down", "--purge", d], capture_output=True, timeout=120)
    shutil.rmtree(d, ignore_errors=True)


def test_keys_survive_restarts_and_a_mode_switch(state):
    legacy = up(state, "--keep-keys", "--legacy-keys")
    kid = json.load(open(os.path.join(state, "new-keys.json")))["signing_kid"]
    claims = {"sub": str(uuid.uuid4()), "role": "authenticated", "aud": "authenticated"}
    hs = mint(legacy["SUPABASE_JWT_SECRET"], **claims)
    es = mint_es256(os.path.join(state, "signing-key.pem"), kid, **claims)
    # verified, then looked up in the new (empty) database
    verified = (403, "user_not_found")
    assert user_check(legacy, hs) == verified

    new = up(state, "--keep-keys")
    assert new["DEVSTACK_SIGNING_KID"] == kid
    assert new["DEVSTACK_LEGACY_JWT_SECRET"] == legacy["SUPABASE_JWT_SECRET"]
    assert user_check(new, es) == verified
    assert user_check(new, hs) == verified

    fresh = up(state)
    assert fresh["DEVSTACK_SIGNING_KID"] != kid
    assert fresh["DEVSTACK_LEGACY_JWT_SECRET"] != legacy["SUPABASE_JWT_SECRET"]
    assert user_check(fresh, es) == (403, "bad_jwt")
    assert user_check(fresh, hs) == (403, "bad_jwt")
