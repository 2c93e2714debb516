#!/usr/bin/python3
"""What `make run` tells a newcomer, and `make token`.

    demo.py banner --env STATE_DIR/env --port PORT    # with a token of the demo owner
    demo.py token --env STATE_DIR/env [EMAIL]         # a day-long token of a user

The curl lines come from docs/try-it.sh, the file README.md's "Try it" section copies.
Importable: ``try_lines()``, ``token_for(env, email)``.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TRY_IT = os.path.join(ROOT, "docs", "try-it.sh")
sys.path.insert(0, HERE)

import mint_token  # noqa: E402
import seed  # noqa: E402

TOKEN_LIFETIME = 86400
DEFAULT_EMAIL = "owner@demo.tarnwick.test"
PLACES = {seed.DEMO_TENANT: "Tarnwick Demo Motors", seed.RIVAL_TENANT: "Rival Auto Group",
          seed.DOWNTOWN: "Downtown", seed.NORTHSIDE: "Northside", seed.RIVAL_LOT: "Harbor Lot"}


def try_lines(path=TRY_IT):
    """The labelled curl lines: everything after the file's opening comment block."""
    with open(path) as f:
        text = f.read()
    _, _, body = text.partition("\n\n")
    return [line for line in body.splitlines() if line.strip()]


def _user_in_stack(env, email):
    """(id, email) of email in the running stack's auth.users, or None when the stack is down."""
    dsn = env.get("DEVSTACK_PG_DSN")
    if not dsn:
        return None
    try:
        import psycopg2
        conn = psycopg2.connect(dsn, connect_timeout=2)
    except Exception:
        return None
    try:
        with conn.cursor() as cur:
            cur.execute("select id::text, email from auth.users where lower(email) = lower(%s)", (email,))
            return cur.fetchone()
    finally:
        conn.close()


def find_user(env, email):
    """(id, email) of a user of the running stack, else of a demo user (the seed's ids never
    change), else None."""
    found = _user_in_stack(env, email)
    if found:
        return found
    for uid, mail, *_ in seed.USERS:
        if mail.lower() == email.lower():
            return uid, mail
    return None


def token_for(env, email, exp_in=TOKEN_LIFETIME):
    """A user token of the stack's kind (ES256 or, legacy keys, HS256) for email."""
    user = find_user(env, email)
    if user is None:
        raise LookupError(email)
    claims = {"sub": user[0], "email": user[1], "role": "authenticated", "aud": "authenticated",
              "exp_in": exp_in}
    if env.get("SUPABASE_URL"):
        claims["iss"] = env["SUPABASE_URL"] + "/auth/v1"
    return mint_token.mint_for_env(env, **claims)


def key_mode_text(env):
    if env.get("DEVSTACK_KEY_MODE") == "new":
        return ("publishable/secret API keys, ES256 user tokens checked against the stack's JWK set "
                "(DEVSTACK_KEYS=legacy make run: JWT keys and HS256)")
    return "legacy JWT anon/service_role keys, HS256 user tokens under the JWT secret"


def demo_users():
    out = []
    for _, email, tenant, mrole, dealer, _, _ in seed.USERS:
        where = f"{mrole} of {PLACES[tenant]} ({PLACES[dealer]})" if tenant else "no workspace yet (onboarding)"
        out.append((email, where))
    return out


def banner(env, port, state):
    token = token_for(env, DEFAULT_EMAIL)
    api = f"http://127.0.0.1:{port}"
    password = os.environ.get("DEVSTACK_DEMO_PASSWORD", "tarnwick-demo")
    width = max(len(e) for e, _ in demo_users())
    lines = [
        "",
        f"tarnwick-api is listening on {api} (local stack state in {state}).",
        f"API browser: {api}/swagger/index.html",
        f"Keys: {key_mode_text(env)}.",
        "",
        f"Demo users (password {password}):",
        *(f"  {e.ljust(width)}  {where}" for e, where in demo_users()),
        "",
        f"A token of {DEFAULT_EMAIL}, valid for a day, also after a restart of make run",
        "(make token [EMAIL] mints a fresh one):",
        "",
        f"  export API={api}",
        f"  export TOKEN={token}",
        "",
        "Try, from the repository root (the same lines are in README.md, \"Try it\"):",
        *("  " + line for line in try_lines()),
        "",
        "Ctrl-C stops the server and the stack.",
        "",
    ]
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("banner")
    b.add_argument("--env", required=True)
    b.add_argument("--port", required=True)
    t = sub.add_parser("token")
    t.add_argument("--env", required=True)
    t.add_argument("email", nargs="?", default="")
    a = p.parse_args(argv)

    if not os.path.isfile(a.env):
        print(f"no local stack in {os.path.dirname(a.env)}: start it once with make run", file=sys.stderr)
        return 1
    env = mint_token.read_env(a.env)
    if a.cmd == "banner":
        sys.stdout.write(banner(env, a.port, os.path.dirname(os.path.abspath(a.env))))
        return 0
    email = a.email.strip() or DEFAULT_EMAIL
    try:
        print(token_for(env, email))
    except LookupError:
        known = ", ".join(e for e, _ in demo_users())
        print(f"no user {email!r} in the local stack (demo users: {known})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
