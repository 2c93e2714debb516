#!/usr/bin/python3
"""Mint an access token shaped like the hosted project's.

With --env, the stack's kind: ES256 with its P-256 key and kid (the default, new
keys), or HS256 with its JWT secret (a stack started with --legacy-keys).

    mint_token.py --env STATE_DIR/env --sub USER_ID --email a@b.c
    mint_token.py --env STATE_DIR/env --alg HS256 --sub USER_ID   # the legacy secret
    mint_token.py --secret S --role anon --no-sub --exp-in 315360000
    mint_token.py --key KEY.pem --kid K --sub USER_ID               # ES256

Importable: ``mint(secret, **claims)``, ``mint_for_env(env, **claims)``.
"""
import argparse
import json
import os
import sys
import time
import uuid

import jwt


def mint(secret, alg="HS256", exp_in=3600, no_exp=False, headers=None, **claims):
    """Signed token with iat/exp filled in unless given; claims with value None are left out."""
    now = int(time.time())
    body = {k: v for k, v in claims.items() if v is not None}
    body.setdefault("iat", now)
    if not no_exp:
        body.setdefault("exp", now + int(exp_in))
    return jwt.encode(body, secret, algorithm=alg, headers=headers)


def signing_key(path):
    from cryptography.hazmat.primitives import serialization
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def mint_es256(key_file, kid, exp_in=3600, no_exp=False, **claims):
    """An ES256 token under the PEM key in key_file, with kid in its header."""
    return mint(signing_key(key_file), alg="ES256", exp_in=exp_in, no_exp=no_exp,
                headers={"kid": kid, "typ": "JWT"}, **claims)


def legacy_secret(env):
    return env.get("SUPABASE_JWT_SECRET") or env.get("DEVSTACK_LEGACY_JWT_SECRET")


def mint_for_env(env, **claims):
    """A user token of the kind the stack in env issues (ES256 or HS256)."""
    if env.get("DEVSTACK_KEY_MODE") == "new":
        return mint_es256(env["DEVSTACK_SIGNING_KEY_FILE"], env["DEVSTACK_SIGNING_KID"], **claims)
    return mint(legacy_secret(env), **claims)


def read_env(path):
    """KEY=value lines of a stack's env file."""
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            k, _, v = line.partition("=")
            if len(v) >= 2 and v[0] == v[-1] and v[0] in "'\"":
                v = v[1:-1]
            out[k] = v
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = p.add_mutually_exclusive_group()
    src.add_argument("--env", help="a stack's env file (reads SUPABASE_JWT_SECRET)")
    src.add_argument("--secret", help="the signing secret (HS256)")
    src.add_argument("--key", help="a P-256 private key, PEM (ES256; needs --kid)")
    p.add_argument("--kid", help="key id for the header (ES256)")
    p.add_argument("--sub", help="user id (default: a random UUID)")
    p.add_argument("--no-sub", action="store_true", help="leave the sub claim out (project keys)")
    p.add_argument("--email")
    p.add_argument("--aud", default="authenticated")
    p.add_argument("--aud-json", help="aud as a JSON value, e.g. a list")
    p.add_argument("--no-aud", action="store_true")
    p.add_argument("--role", default="authenticated")
    p.add_argument("--iss", help="issuer (default: SUPABASE_URL/auth/v1 from --env, else none)")
    p.add_argument("--exp-in", type=int, default=3600, help="seconds until expiry; negative = already expired")
    p.add_argument("--no-exp", action="store_true")
    p.add_argument("--alg", choices=["HS256", "HS384", "HS512", "ES256"],
                   help="default: ES256 with --key or a new-keys stack's --env, else HS256")
    p.add_argument("--session-id", help="session_id claim")
    p.add_argument("--claims-json", help="extra claims as a JSON object (override the above)")
    a = p.parse_args(argv)

    env = read_env(a.env) if a.env else {}
    key_file, kid = a.key, a.kid
    if key_file is None and a.alg in (None, "ES256") and env.get("DEVSTACK_KEY_MODE") == "new":
        key_file, kid = env.get("DEVSTACK_SIGNING_KEY_FILE"), env.get("DEVSTACK_SIGNING_KID")
    alg = a.alg or ("ES256" if key_file else "HS256")
    if alg == "ES256":
        if not key_file or not kid:
            p.error("ES256 needs --key and --kid, or --env of a stack with new keys")
        signer = signing_key(key_file)
        headers = {"kid": kid, "typ": "JWT"}
    else:
        signer = a.secret if a.secret is not None else legacy_secret(env) or os.environ.get("SUPABASE_JWT_SECRET")
        headers = None
        if not signer:
            p.error("no secret: give --env or --secret (or set SUPABASE_JWT_SECRET)")

    claims = {"role": a.role}
    if not a.no_sub:
        claims["sub"] = a.sub or str(uuid.uuid4())
    if a.aud_json is not None:
        claims["aud"] = json.loads(a.aud_json)
    elif not a.no_aud:
        claims["aud"] = a.aud
    if a.email is not None:
        claims["email"] = a.email
    if a.iss:
        claims["iss"] = a.iss
    elif env.get("SUPABASE_URL"):
        claims["iss"] = env["SUPABASE_URL"] + "/auth/v1"
    if a.session_id:
        claims["session_id"] = a.session_id
    if a.claims_json:
        claims.update(json.loads(a.claims_json))
    print(mint(signer, alg=alg, exp_in=a.exp_in, no_exp=a.no_exp, headers=headers, **claims))
    return 0


if __name__ == "__main__":
    sys.exit(main())
