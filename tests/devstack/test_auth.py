"""The GoTrue-compatible endpoints below /auth/v1/."""
import uuid

import pytest

from .conftest import MEMBER, PASSWORD, mint


def test_user_of_a_signed_in_session(client):
    session = client.sign_in("member@demo.tarnwick.test")
    assert session["token_type"] == "bearer" and session["expires_in"] == 3600
    assert session["user"]["id"] == MEMBER
    r = client.auth("GET", "user", token=session["access_token"])
    assert r.status_code == 200
    user = r.json()
    assert user["id"] == MEMBER and user["email"] == "member@demo.tarnwick.test"
    assert user["aud"] == "authenticated" and user["role"] == "authenticated"
    assert user["app_metadata"] == {"provider": "email", "providers": ["email"]}
    assert user["user_metadata"] == {"full_name": "Member Demo"}
    assert user["created_at"].endswith("Z")


def test_user_with_a_minted_token(client):
    r = client.auth("GET", "user", token=client.token(MEMBER, email="member@demo.tarnwick.test"))
    assert r.status_code == 200 and r.json()["id"] == MEMBER


USER_FAILURES = [
    # description, headers builder, status, error_code / message
    ("no apikey", lambda c: {"apikey": False, "token": c.token(MEMBER)}, 401, {"message": "No API key found in request"}),
    ("wrong apikey", lambda c: {"apikey": "nope", "token": c.token(MEMBER)}, 401, {"message": "Invalid API key"}),
    ("no bearer", lambda c: {}, 401, {"error_code": "no_authorization"}),
    ("expired", lambda c: {"token": c.token(MEMBER, exp_in=-10)}, 403, {"error_code": "bad_jwt"}),
    ("wrong secret", lambda c: {"token": mint("other", sub=MEMBER, role="authenticated")}, 403, {"error_code": "bad_jwt"}),
    ("HS512", lambda c: {"token": mint(c.secret, alg="HS512", sub=MEMBER, role="authenticated")}, 403, {"error_code": "bad_jwt"}),
    ("garbage", lambda c: {"token": "x.y.z"}, 403, {"error_code": "bad_jwt"}),
    ("anon key as bearer", lambda c: {"token": c.anon}, 403, {"error_code": "bad_jwt"}),
    ("unknown user", lambda c: {"token": c.token(str(uuid.uuid4()))}, 403,
     {"error_code": "user_not_found", "msg": "User from sub claim in JWT does not exist"}),
]


@pytest.mark.parametrize("what,build,status,subset", USER_FAILURES, ids=[c[0] for c in USER_FAILURES])
def test_user_failures(client, what, build, status, subset):
    kw = build(client)
    apikey = kw.get("apikey")
    r = client.auth("GET", "user", token=kw.get("token"), apikey=apikey)
    assert r.status_code == status, r.text
    assert subset.items() <= r.json().items()


def test_logout_revokes_the_session(client):
    session = client.sign_in("owner@demo.tarnwick.test")
    token = session["access_token"]
    assert client.auth("GET", "user", token=token).status_code == 200
    assert client.auth("POST", "logout", token=token).status_code == 204
    r = client.auth("GET", "user", token=token)
    assert r.status_code == 403 and r.json()["error_code"] == "session_not_found"


def test_refresh_token_rotates(client):
    session = client.sign_in("admin@demo.tarnwick.test")
    r = client.auth("POST", "token?grant_type=refresh_token", json={"refresh_token": session["refresh_token"]})
    assert r.status_code == 200
    assert r.json()["refresh_token"] != session["refresh_token"]
    r = client.auth("POST", "token?grant_type=refresh_token", json={"refresh_token": session["refresh_token"]})
    assert r.status_code == 400


@pytest.mark.parametrize("body", [
    {"email": "member@demo.tarnwick.test", "password": "wrong"},
    {"email": "nobody@demo.tarnwick.test", "password": PASSWORD},
])
def test_password_sign_in_failures(client, body):
    r = client.auth("POST", "token?grant_type=password", json=body)
    assert r.status_code == 400
    assert r.json() == {"code": 400, "error_code": "invalid_credentials", "msg": "Invalid login credentials"}


def test_signup_and_duplicate(client, db):
    email = f"new-{uuid.uuid4().hex[:8]}@Example.test"
    r = client.auth("POST", "signup", json={"email": email, "password": "s3cret-pass", "data": {"plan": "x"}})
    assert r.status_code == 200, r.text
    session = r.json()
    assert session["user"]["email"] == email.lower() and session["user"]["user_metadata"] == {"plan": "x"}
    assert client.auth("GET", "user", token=session["access_token"]).status_code == 200
    r = client.auth("POST", "signup", json={"email": email, "password": "s3cret-pass"})
    assert r.status_code == 422 and r.json()["error_code"] == "user_already_exists"
    r = client.auth("POST", "signup", json={"email": "x@y.test", "password": "123"})
    assert r.status_code == 422 and r.json()["error_code"] == "weak_password"
    with db.cursor() as cur:
        cur.execute("SELECT encrypted_password FROM auth.users WHERE email = %s", (email.lower(),))
        stored = cur.fetchone()[0]
    assert stored.startswith("$2") and "s3cret-pass" not in stored


def test_admin_users(client):
    uid = str(uuid.uuid4())
    body = {"id": uid, "email": f"{uid}@example.test", "password": "secret-pw", "email_confirm": True,
            "user_metadata": {"n": 1}}
    r = client.auth("POST", "admin/users", token=client.anon, json=body)
    assert r.status_code == 403 and r.json()["error_code"] == "not_admin"
    r = client.auth("POST", "admin/users", token=client.token(MEMBER), json=body)
    assert r.status_code == 403
    r = client.auth("POST", "admin/users", token=client.service, json=body)
    assert r.status_code == 200, r.text
    assert r.json()["id"] == uid and r.json()["email_confirmed_at"]
    r = client.auth("POST", "admin/users", token=client.service, json=body)
    assert r.status_code == 422 and r.json()["error_code"] == "email_exists"
    assert client.auth("GET", f"admin/users/{uid}", token=client.service).json()["id"] == uid
    assert client.auth("DELETE", f"admin/users/{uid}", token=client.service).status_code == 200
    assert client.auth("GET", f"admin/users/{uid}", token=client.service).status_code == 404


def test_user_check_follows_changes_made_in_sql(client, db):
    """The user check answers from a cache; every change to the rows it reads,
    whoever makes it, shows in the very next check."""
    email = f"sql-{uuid.uuid4().hex[:8]}@example.test"
    session = client.auth("POST", "signup", json={"email": email, "password": "s3cret-pass"}).json()
    uid, token = session["user"]["id"], session["access_token"]
    minted = client.token(uid)  # no session claim
    steps = [
        # SQL run before the check, what each token then gets: status and email or error code
        (None, (200, email), (200, email)),
        ("UPDATE auth.users SET email = 'changed-' || email WHERE id = %s", (200, "changed-" + email),
         (200, "changed-" + email)),
        ("DELETE FROM auth.sessions WHERE user_id = %s", (403, "session_not_found"), (200, "changed-" + email)),
        ("DELETE FROM auth.users WHERE id = %s", (403, "user_not_found"), (403, "user_not_found")),
        ("INSERT INTO auth.users (id, email) VALUES (%s, 'back@example.test')", (403, "session_not_found"),
         (200, "back@example.test")),
    ]
    for sql, want_session, want_minted in steps:
        if sql:
            with db.cursor() as cur:
                cur.execute(sql, (uid,) if "%s" in sql else None)
        for tok, want in ((token, want_session), (minted, want_minted)):
            for _ in range(2):  # the second answer comes from the cache
                r = client.auth("GET", "user", token=tok)
                got = r.json().get("email") if r.status_code == 200 else r.json().get("error_code")
                assert (r.status_code, got) == want, (sql, r.text)
    with db.cursor() as cur:
        cur.execute("DELETE FROM auth.users WHERE id = %s", (uid,))
