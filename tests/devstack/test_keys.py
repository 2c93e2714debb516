"""A stack with the new kind of keys: publishable/secret API keys, ES256 access
tokens and the JWK set that verifies them."""
import json
import os
import subprocess

import jwt
import pytest
import requests
from jwt.algorithms import ECAlgorithm

from .conftest import DEVSTACK, MEMBER, PASSWORD, mint
from mint_token import mint_es256, mint_for_env


def rest(env, path, apikey, token=None, method="GET", **kw):
    h = {"apikey": apikey}
    if token is not None:
        h["Authorization"] = f"Bearer {token}"
    return requests.request(method, f"{env['SUPABASE_URL']}/rest/v1/{path}", headers=h, timeout=30, **kw)


def test_env_file_holds_both_kinds(new_env):
    assert new_env["DEVSTACK_KEY_MODE"] == "new"
    assert new_env["SUPABASE_PUBLISHABLE_KEY"].startswith("sb_publishable_")
    assert new_env["SUPABASE_SECRET_KEY"].startswith("sb_secret_")
    # the server's documented names would win over the new ones: absent
    for key in ("SUPABASE_ANON_KEY", "SUPABASE_SERVICE_ROLE_KEY", "SUPABASE_JWT_SECRET"):
        assert key not in new_env
    claims = jwt.decode(new_env["DEVSTACK_LEGACY_ANON_KEY"], new_env["DEVSTACK_LEGACY_JWT_SECRET"], algorithms=["HS256"])
    assert claims["role"] == "anon"
    assert oct(os.stat(new_env["DEVSTACK_SIGNING_KEY_FILE"]).st_mode & 0o777) == "0o600"


def test_jwks_verifies_issued_tokens(new_env):
    r = requests.get(new_env["SUPABASE_URL"] + "/auth/v1/.well-known/jwks.json", timeout=10)
    assert r.status_code == 200 and "max-age" in r.headers["Cache-Control"]
    (jwk,) = r.json()["keys"]
    assert (jwk["kty"], jwk["crv"], jwk["alg"], jwk["kid"]) == ("EC", "P-256", "ES256", new_env["DEVSTACK_SIGNING_KID"])
    assert "d" not in jwk
    signin = requests.post(new_env["SUPABASE_URL"] + "/auth/v1/token?grant_type=password",
                           headers={"apikey": new_env["SUPABASE_PUBLISHABLE_KEY"]},
                           json={"email": "member@demo.tarnwick.test", "password": PASSWORD}, timeout=30)
    assert signin.status_code == 200, signin.text
    token = signin.json()["access_token"]
    header = jwt.get_unverified_header(token)
    assert (header["alg"], header["kid"]) == ("ES256", jwk["kid"])
    public = ECAlgorithm.from_jwk(json.dumps(jwk))
    assert jwt.decode(token, public, algorithms=["ES256"], audience="authenticated")["sub"] == MEMBER
    user = requests.get(new_env["SUPABASE_URL"] + "/auth/v1/user", timeout=30,
                        headers={"apikey": new_env["SUPABASE_PUBLISHABLE_KEY"], "Authorization": "Bearer " + token})
    assert user.status_code == 200 and user.json()["id"] == MEMBER


@pytest.mark.parametrize("key,rows", [
    # the key alone acts as its role: row-level security hides the service-only
    # table from anon, service_role sees it
    ("SUPABASE_PUBLISHABLE_KEY", 0),
    ("SUPABASE_SECRET_KEY", 1),
])
def test_apikey_alone_acts_as_its_role(new_env, key, rows):
    r = rest(new_env, "import_flows?select=import_flow_id&limit=1", new_env[key])
    assert r.status_code == 200, r.text
    assert len(r.json()) == rows


@pytest.mark.parametrize("key", ["SUPABASE_PUBLISHABLE_KEY", "SUPABASE_SECRET_KEY"])
def test_bearer_api_key_refused(new_env, key):
    r = rest(new_env, "tenant?select=id", new_env[key], token=new_env[key])
    assert r.status_code == 401 and r.json()["code"] == "PGRST301"
    a = requests.get(new_env["SUPABASE_URL"] + "/auth/v1/user", timeout=30,
                     headers={"apikey": new_env[key], "Authorization": "Bearer " + new_env[key]})
    assert a.status_code == 401


def test_user_token_with_publishable_key(new_env):
    token = mint_for_env(new_env, sub=MEMBER, role="authenticated", aud="authenticated")
    assert jwt.get_unverified_header(token)["alg"] == "ES256"
    r = rest(new_env, "user_profile?select=id&id=eq." + MEMBER, new_env["SUPABASE_PUBLISHABLE_KEY"], token=token)
    assert r.status_code == 200 and [row["id"] for row in r.json()] == [MEMBER]


@pytest.mark.parametrize("forge", [
    # another P-256 key under the stack's kid
    lambda env: mint_es256(_other_key(), env["DEVSTACK_SIGNING_KID"], sub=MEMBER, role="authenticated"),
    # the stack's key under another kid
    lambda env: mint_es256(env["DEVSTACK_SIGNING_KEY_FILE"], "other-kid", sub=MEMBER, role="authenticated"),
    # HS256 under a wrong secret
    lambda env: mint("wrong", sub=MEMBER, role="authenticated"),
])
def test_forged_tokens_refused(new_env, forge):
    r = rest(new_env, "user_profile?select=id", new_env["SUPABASE_PUBLISHABLE_KEY"], token=forge(new_env))
    assert r.status_code == 401 and r.json()["code"] == "PGRST301"


def _other_key(path=[]):
    if not path:
        import tempfile
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        fd, name = tempfile.mkstemp(suffix=".pem")
        os.write(fd, ec.generate_private_key(ec.SECP256R1()).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        os.close(fd)
        path.append(name)
    return path[0]


def test_mint_cli_follows_the_stack(new_env, tmp_path):
    envfile = os.path.join(new_env["DEVSTACK_STATE_DIR"], "env")
    run = lambda *a: subprocess.run(["/usr/bin/python3", os.path.join(DEVSTACK, "mint_token.py"), *a],
                                    check=True, capture_output=True, text=True).stdout.strip()
    es = run("--env", envfile, "--sub", MEMBER)
    assert jwt.get_unverified_header(es) == {"alg": "ES256", "kid": new_env["DEVSTACK_SIGNING_KID"], "typ": "JWT"}
    hs = run("--env", envfile, "--alg", "HS256", "--sub", MEMBER)
    assert jwt.decode(hs, new_env["DEVSTACK_LEGACY_JWT_SECRET"], algorithms=["HS256"], audience="authenticated")["sub"] == MEMBER


def test_legacy_stack_has_an_empty_key_set(env):
    r = requests.get(env["SUPABASE_URL"] + "/auth/v1/.well-known/jwks.json", timeout=10)
    assert r.status_code == 200 and r.json() == {"keys": []}
    assert env["DEVSTACK_KEY_MODE"] == "legacy"
    assert jwt.get_unverified_header(mint_for_env(env, sub=MEMBER))["alg"] == "HS256"


def test_jwk_coordinates_keep_their_leading_zero_bytes(tmp_path):
    import base64
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from gateway.keys import ProjectKeys
    # About one key in 128 has a coordinate below 2^248; find one.
    while True:
        private = ec.generate_private_key(ec.SECP256R1())
        nums = private.public_key().public_numbers()
        if min(nums.x, nums.y).bit_length() <= 248:
            break
    key_file = tmp_path / "signing.pem"
    key_file.write_bytes(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
    keys = ProjectKeys({"key_mode": "new", "jwt_secret": "s" * 40, "anon_key": "a", "service_key": "s",
                        "publishable_key": "sb_publishable_x", "secret_key": "sb_secret_x", "signing_kid": "k1",
                        "signing_key_file": str(key_file)})
    (jwk,) = keys.jwks()["keys"]
    for c in ("x", "y"):
        assert len(base64.urlsafe_b64decode(jwk[c] + "=")) == 32, jwk
    token = keys.sign_access_token({"sub": "u", "aud": "authenticated"})
    public = ECAlgorithm.from_jwk(json.dumps(jwk))
    assert jwt.decode(token, public, algorithms=["ES256"], audience="authenticated")["sub"] == "u"
