#!/usr/bin/python3
"""Mint an access token shaped like the hosted project's (HS256 by default).

    mint_token.py --env STATE_DIR/env --sub USER_ID --email a@b.c
    mint_token.py --secret S --role anon --no-sub --exp-in 315360000

Importable: ``mint(secret, **claims)``.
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
    src.add_argument("--secret", help="the signing secret")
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
    p.add_argument("--alg", default="HS256", choices=["HS256", "HS384", "HS512"])
    p.add_argument("--session-id", help="session_id claim")
    p.add_argument("--claims-json", help="extra claims as a JSON object (override the above)")
    a = p.parse_args(argv)

    env = read_env(a.env) if a.env else {}
    secret = a.secret if a.secret is not None else env.get("SUPABASE_JWT_SECRET") or os.environ.get("SUPABASE_JWT_SECRET")
    if not secret:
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
    print(mint(secret, alg=a.alg, exp_in=a.exp_in, no_exp=a.no_exp, **claims))
    return 0


if __name__ == "__main__":
    sys.exit(main())
