"""The onboarding journey against the local stack: profile, form, tenant creation,
sign-up intent, invites, joining, chat seed and completion."""
import hashlib
import json
import re
import urllib.parse
import urllib.request
import uuid

import psycopg2
import pytest

from conftest import server_env, service_headers, user_token

OWNER = "7a1c0000-0000-4000-8000-00000000a001"
MEMBER = "7a1c0000-0000-4000-8000-00000000a003"
DEMO_TENANT = "7a1c0000-0000-4000-8000-000000000001"
GREETING = ("Hi! I\u2019m Brisko. I\u2019ve got the basics on file \u2014 I\u2019ll ask a few quick questions "
            "so I can tailor Tarnwick to you.")


def uid():
    return uuid.uuid4().hex[:10]


def session_id(key):
    h = hashlib.sha1(key.encode()).hexdigest()
    return f"{h[0:8]}-{h[8:12]}-5{h[13:16]}-{(int(h[16], 16) & 3) | 8:x}{h[17:20]}-{h[20:32]}"


class Caller:
    """A user of the auth service with a token, talking to one server."""

    def __init__(self, srv, stack, user_id, email):
        self.srv, self.id, self.email = srv, user_id, email
        self.auth = {"Authorization": "Bearer " + user_token(stack, sub=user_id, email=email,
                                                             aud="authenticated", role="authenticated")}

    def call(self, method, path, body=None, raw=None):
        headers = dict(self.auth)
        if raw is not None:
            headers["Content-Type"] = "application/json"
            body = raw
        st, _, data = self.srv.request(method, "/v1/onboarding" + path, headers, body)
        return st, json.loads(data) if data else None

    def post(self, path, body=None, raw=None):
        return self.call("POST", path, body, raw)


@pytest.fixture
def db(stack):
    conn = psycopg2.connect(stack["DEVSTACK_PG_DSN"])
    conn.autocommit = True
    yield conn
    conn.close()


def one(db, sql, *args):
    with db.cursor() as cur:
        cur.execute(sql, args or None)
        return cur.fetchone()


def execute(db, sql, *args):
    with db.cursor() as cur:
        cur.execute(sql, args or None)


@pytest.fixture
def srv(start_server, stack):
    # desktop mode: the VIN database is not needed here
    return start_server(server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1"), vpic=False)


@pytest.fixture
def new_user(srv, stack):
    """new_user(local="ana", domain="example.test", profile=False) -> Caller."""
    def make(local="user", domain=None, profile=False):
        email = f"{local}-{uid()}@{domain or uid() + '.test'}"
        req = urllib.request.Request(
            stack["SUPABASE_URL"] + "/auth/v1/admin/users", method="POST",
            data=json.dumps({"email": email, "password": "tarnwick-demo", "email_confirm": True}).encode(),
            headers=dict(service_headers(stack), **{"Content-Type": "application/json"}))
        with urllib.request.urlopen(req, timeout=10) as r:
            user_id = json.loads(r.read())["id"]
        c = Caller(srv, stack, user_id, email)
        if profile:
            assert c.post("/profile/bootstrap") == (200, {"created": True})
        return c
    return make


def make_tenant(db, dealerships=()):
    tid = str(uuid.uuid4())
    execute(db, "insert into public.tenant (id, name) values (%s, %s)", tid, "T " + uid())
    for name in dealerships:
        execute(db, "insert into public.dealership (tenant_id, name) values (%s, %s)", tid, name)
    return tid


def dealership_id(db, tenant, name):
    return str(one(db, "select dealership_id from public.dealership where tenant_id = %s and name = %s",
                   tenant, name)[0])


# ---- profile and form ----------------------------------------------------------------------

def test_bootstrap_twice(new_user, db):
    u = new_user()
    assert u.post("/profile/bootstrap") == (200, {"created": True})
    execute(db, "update public.user_profile set email = 'kept@x.test' where id = %s", u.id)
    assert u.post("/profile/bootstrap") == (200, {"created": False})
    assert one(db, "select email, onboarding_phase from public.user_profile where id = %s", u.id) == \
        ("kept@x.test", "phase1")


NAMES = {"displayName": "Ana", "firstName": "Ana", "lastName": "Lopez", "email": "ana@x.test"}


@pytest.mark.parametrize("form,phase", [
    (dict(NAMES, inviteCode="ABC"), "phase2"),
    (dict(NAMES, singleLocation=True, teamName="North"), "phase1"),
    (dict(NAMES, singleLocation=True, dealershipName="Main"), "phase2"),
    (dict(NAMES, singleLocation=False, teamName="North"), "phase2"),
    (dict(NAMES, dealershipName="Main", teamName="North", address="1 Road"), "phase1"),
    (dict(NAMES, firstName="   ", inviteCode="ABC"), "phase1"),
])
def test_form_phase_rules(new_user, db, form, phase):
    u = new_user(profile=True)
    assert u.post("/form/save", form) == (200, {"phase": phase})
    assert one(db, "select onboarding_phase from public.user_profile where id = %s", u.id)[0] == phase
    meta, journey, step = one(db, "select metadata, journey, step_key from public.user_onboarding_progress "
                                  "where user_id = %s", u.id)
    assert (journey, step) == ("initial", "phase1")
    assert set(meta) == {"displayName", "firstName", "lastName", "email", "singleLocation", "dealershipName",
                         "teamName", "address", "websiteUrl", "inviteCode"}
    assert meta["singleLocation"] == form.get("singleLocation")
    assert meta["firstName"] == form["firstName"]


def test_form_saved_again_and_stored_phases(new_user, db):
    u = new_user(profile=True)
    assert u.post("/form/save", dict(NAMES, inviteCode="ABC")) == (200, {"phase": "phase2"})
    # later saves overwrite the one progress row and never move the phase back
    assert u.post("/form/save", {"firstName": "Bo"}) == (200, {"phase": "phase2"})
    rows = one(db, "select count(*), max(metadata->>'firstName') from public.user_onboarding_progress "
                   "where user_id = %s", u.id)
    assert rows == (1, "Bo")
    execute(db, "update public.user_profile set onboarding_phase = 'complete' where id = %s", u.id)
    assert u.post("/form/save", dict(NAMES, inviteCode="ABC")) == (200, {"phase": "complete"})


def test_form_without_profile_row(new_user, db):
    u = new_user()
    assert u.post("/form/save", {"firstName": "Ana"}) == (200, {"phase": "phase1"})
    assert u.post("/form/save", dict(NAMES, inviteCode="X")) == (200, {"phase": "phase2"})
    assert one(db, "select tenant_id from public.user_onboarding_progress where user_id = %s", u.id) == (None,)


@pytest.mark.parametrize("path", ["/form/save", "/tenants/create-with-dealership", "/invites", "/tenants/join",
                                  "/chat/seed", "/complete"])
def test_bodies_that_are_not_the_record(new_user, path):
    u = new_user()
    assert u.post(path, raw=b"") == (400, {"error": "EOF"})
    st, body = u.post(path, raw=b"[1]")
    assert st == 400 and body["error"].startswith("json: cannot unmarshal array into Go value of type ")
    st, body = u.post(path, raw=b"{")
    assert st == 400 and body["error"]


def test_form_member_of_wrong_type(new_user):
    u = new_user()
    assert u.post("/form/save", {"singleLocation": "yes"}) == (400, {
        "error": "json: cannot unmarshal string into Go struct field SaveFormInput.singleLocation of type bool"})


# ---- tenant and dealership -----------------------------------------------------------------

def test_create_tenant_twice_and_role(new_user, db):
    u = new_user(profile=True)
    team = "North Group " + uid()
    body = {"teamName": team, "dealershipName": "Main Street Motors", "email": "t@x.test",
            "address": "   ", "role": " Manager "}
    st, first = u.post("/tenants/create-with-dealership", body)
    assert st == 200 and list(first) == ["tenantId", "dealershipId"]
    tenant = one(db, "select name, email, address, phone, subscription_plan, is_active from public.tenant "
                     "where id = %s", first["tenantId"])
    assert tenant == (team, "t@x.test", "   ", "", "free", True)
    assert one(db, "select name, address, phone, tenant_id::text from public.dealership where dealership_id = %s",
               first["dealershipId"]) == ("Main Street Motors", None, None, first["tenantId"])
    assert one(db, "select tenant_id::text, primary_dealership_id::text, role from public.user_profile "
                   "where id = %s", u.id) == (first["tenantId"], first["dealershipId"], " Manager ")
    assert one(db, "select role, status from public.tenant_users where user_id = %s", u.id) == ("owner", "active")

    # second call: same ids, nothing new; a blank role leaves the stored one
    assert u.post("/tenants/create-with-dealership", dict(body, role="  ")) == (200, first)
    assert one(db, "select count(*) from public.tenant where name like %s", team + "%")[0] == 1
    assert one(db, "select role from public.user_profile where id = %s", u.id)[0] == " Manager "


@pytest.mark.parametrize("body,name", [
    ({"firstName": "Ana", "lastName": " "}, "Ana's workspace"),
    ({}, "My workspace"),
])
def test_create_tenant_name_from_person(new_user, db, body, name):
    u = new_user(profile=True)
    st, ids = u.post("/tenants/create-with-dealership", body)
    assert st == 200
    tenant_name = one(db, "select name from public.tenant where id = %s", ids["tenantId"])[0]
    # "My workspace" may already be taken by an earlier test: then it carries a suffix
    assert re.fullmatch(re.escape(name) + r"( \([a-z0-9]{4}\))?", tenant_name)
    assert one(db, "select name from public.dealership where dealership_id = %s", ids["dealershipId"])[0] == name


def test_create_tenant_name_taken(new_user, db):
    taken = "Taken Motors " + uid()
    make = str(uuid.uuid4())
    execute(db, "insert into public.tenant (id, name) values (%s, %s)", make, taken)
    u = new_user(profile=True)
    st, ids = u.post("/tenants/create-with-dealership", {"dealershipName": taken})
    assert st == 200
    name = one(db, "select name from public.tenant where id = %s", ids["tenantId"])[0]
    assert re.fullmatch(re.escape(taken) + r" \([a-z0-9]{4}\)", name)


@pytest.fixture
def refuse_dealerships(db):
    execute(db, """create or replace function public.tw_test_refuse() returns trigger language plpgsql as $$
        begin if new.name like 'REFUSE %' then raise exception 'refused by test'; end if; return new; end $$""")
    execute(db, "drop trigger if exists tw_test_refuse on public.dealership")
    execute(db, "create trigger tw_test_refuse before insert on public.dealership "
                "for each row execute function public.tw_test_refuse()")
    yield
    execute(db, "drop trigger if exists tw_test_refuse on public.dealership")


def test_dealership_refused_leaves_no_tenant(new_user, db, refuse_dealerships):
    u = new_user(profile=True)
    name = "REFUSE " + uid()
    assert u.post("/tenants/create-with-dealership", {"dealershipName": name}) == (
        500, {"error": "failed to create dealership: P0001: refused by test"})
    assert one(db, "select count(*) from public.tenant where name like %s", name + "%")[0] == 0
    assert one(db, "select tenant_id from public.user_profile where id = %s", u.id) == (None,)


# ---- invites -------------------------------------------------------------------------------

def test_create_invite(srv, stack, new_user, db):
    owner = Caller(srv, stack, OWNER, "owner@demo.tarnwick.test")
    st, inv = owner.post("/invites", {"role": "", "email": "  Pinned@X.test ", "expiresInHours": 0})
    assert st == 200 and list(inv) == ["code", "expiresAt"] and inv["expiresAt"] is None
    assert re.fullmatch(r"[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{10}", inv["code"])
    assert one(db, "select tenant_id::text, role, email, expires_at, created_by::text from public.tenant_invite "
                   "where code = %s", inv["code"]) == (DEMO_TENANT, "member", "Pinned@X.test", None, OWNER)

    st, inv = owner.post("/invites", {"role": "admin", "expiresInHours": 2})
    assert st == 200
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", inv["expiresAt"])
    assert one(db, "select role, email, expires_at > now() + interval '119 minutes' from public.tenant_invite "
                   "where code = %s", inv["code"]) == ("admin", None, True)

    # Expiries past 2262 stay exact; beyond year 9999 they are held at its last second.
    for hours, want in ((2_400_000, r"2[23]\d\d-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z"),
                        (9_000_000_000_000, r"9999-12-31T23:59:59Z")):
        st, inv = owner.post("/invites", {"expiresInHours": hours})
        assert st == 200 and re.fullmatch(want, inv["expiresAt"]), inv
        assert one(db, "select expires_at > now() + interval '200 years' from public.tenant_invite "
                       "where code = %s", inv["code"]) == (True,)

    forbidden = (403, {"error": "Only owners or admins can mint invite codes."})
    assert Caller(srv, stack, MEMBER, "member@demo.tarnwick.test").post("/invites", {}) == forbidden
    assert new_user().post("/invites", {}) == forbidden


def invite(db, tenant, role=None, email=None, expires="now() + interval '1 day'", used=False):
    code = "T" + uuid.uuid4().hex[:9].upper()
    execute(db, f"insert into public.tenant_invite (code, tenant_id, role, email, expires_at, used_at) "
                f"values (%s, %s, %s, %s, {expires}, {'now()' if used else 'null'})", code, tenant, role, email)
    return code


def test_signup_intent(srv, stack, new_user, db):
    u = new_user()

    def intent(email, code=None):
        q = "email=" + urllib.parse.quote(email) + ("&inviteCode=" + urllib.parse.quote(code) if code else "")
        return u.call("GET", "/signup/intent?" + q)

    assert u.call("GET", "/signup/intent") == (400, {"error": "email query parameter is required"})
    assert u.call("GET", "/signup/intent?email=") == (400, {"error": "email query parameter is required"})
    tenant = make_tenant(db)
    tname = one(db, "select name from public.tenant where id = %s", tenant)[0]
    assert intent("a@x.test", invite(db, tenant, used=True)) == (200, {"mode": "invalid", "reason": "used"})
    assert intent("a@x.test", invite(db, tenant, expires="now() - interval '1 second'")) == (
        200, {"mode": "invalid", "reason": "expired"})
    for far in ("2300-01-01T00:00:00Z", "2999-12-31T23:59:59.5Z"):
        assert intent("a@x.test", invite(db, tenant, expires=f"'{far}'"))[1]["mode"] == "join", far
    assert intent("a@x.test", invite(db, tenant, email="b@x.test")) == (
        200, {"mode": "invalid", "reason": "email_mismatch"})
    code = invite(db, tenant, email=" A@X.TEST ", role="  ")
    assert intent("a@x.test", f"  {code} ") == (200, {"mode": "join", "via": "invite", "tenantId": tenant,
                                                      "tenantName": tname, "role": "member", "inviteCode": code})
    # an unknown code is not reported: the domain rule and then "create" follow
    assert intent("a@gmail.com", "NOSUCHCODE") == (200, {"mode": "create"})

    domain = uid() + ".example"
    tenants = [make_tenant(db) for _ in range(5)]
    for t in tenants:
        peer = new_user(domain=domain)
        execute(db, "insert into public.user_profile (id, email, tenant_id) values (%s, %s, %s)",
                peer.id, peer.email.upper(), t)
    st, body = intent("me@" + domain.upper())
    assert st == 200 and (body["mode"], body["via"]) == ("join", "domain")
    assert len(body["candidates"]) == 3 and {c["tenantId"] for c in body["candidates"]} <= set(tenants)
    # LIKE wildcards in the caller's domain match only themselves
    assert intent("me@_" + domain[1:]) == (200, {"mode": "create"})
    assert intent("me@" + domain[:4] + "%.example") == (200, {"mode": "create"})


def test_join_by_invite(srv, stack, new_user, db):
    tenant = make_tenant(db, ["beta", "Alpha", "gamma"])
    u = new_user(local="joiner", domain="corp.test", profile=True)
    code = invite(db, tenant, role="admin", email=" " + u.email.upper())
    # the invite wins over a tenant id
    assert u.post("/tenants/join", {"inviteCode": " " + code, "tenantId": str(uuid.uuid4())}) == (
        200, {"tenantId": tenant, "dealershipId": dealership_id(db, tenant, "Alpha"), "role": "admin"})
    assert one(db, "select tenant_id::text, role, onboarding_phase from public.user_profile where id = %s", u.id) == (
        tenant, "admin", "phase2")
    assert one(db, "select role, status from public.tenant_users where user_id = %s", u.id) == ("admin", "active")
    assert one(db, "select used_by::text, used_at is not null from public.tenant_invite where code = %s",
               code) == (u.id, True)
    assert u.post("/tenants/join", {"inviteCode": code}) == (400, {"error": "This invite code has already been used."})


def test_join_refusals(new_user, db):
    u = new_user(domain="corp.test")
    tenant = make_tenant(db)
    cases = [
        ({"inviteCode": "NOSUCHCODE"}, 400, "Invalid invite code."),
        ({"inviteCode": invite(db, tenant, expires="now() - interval '1 second'")}, 400,
         "This invite code has expired."),
        ({"inviteCode": invite(db, tenant, email="other@corp.test")}, 400,
         "This invite is pinned to a different email address."),
        ({"inviteCode": None, "tenantId": "  "}, 400, "Provide an invite code or a tenant id to join."),
        ({}, 400, "Provide an invite code or a tenant id to join."),
        ({"tenantId": tenant}, 403, "No matching organization member found for this tenant."),
        ({"tenantId": "not-a-uuid"}, 403, "No matching organization member found for this tenant."),
    ]
    for body, status, message in cases:
        assert u.post("/tenants/join", body) == (status, {"error": message}), body
    for email in ["w-{}@nodot", "w-{}@", "w-{}@GMAIL.com"]:
        w = new_user()
        execute(db, "update auth.users set email = %s where id = %s", email.format(uid()), w.id)
        assert w.post("/tenants/join", {"tenantId": tenant}) == (
            400, {"error": "Domain-based join requires a work email."})


def test_join_by_domain(new_user, db):
    domain = uid() + ".example"
    tenant = make_tenant(db)
    peer = new_user(domain=domain)
    execute(db, "insert into public.user_profile (id, email, tenant_id) values (%s, %s, %s)",
            peer.id, peer.email, tenant)
    u = new_user(domain=domain.upper())
    assert u.post("/tenants/join", {"tenantId": tenant}) == (
        200, {"tenantId": tenant, "dealershipId": None, "role": "member"})
    # a peer of another tenant does not count
    other = make_tenant(db)
    assert new_user(domain=domain).post("/tenants/join", {"tenantId": other})[0] == 403


# ---- chat seed and completion --------------------------------------------------------------

def test_seed_chat(new_user, db):
    u = new_user(profile=True)
    st, _, raw = u.srv.request("POST", "/v1/onboarding/chat/seed", u.auth, {"sessionKey": "k"})
    assert (st, raw) == (200, b'{"seeded":false,"reason":"no_tenant"}')
    st, ids = u.post("/tenants/create-with-dealership", {"dealershipName": "Seed " + uid()})
    assert st == 200
    key = "session-" + uid()
    sid = session_id(key)
    assert u.post("/chat/seed", {"sessionKey": key, "summary": "x"}) == (200, {"seeded": True, "sessionId": sid})
    assert u.post("/chat/seed", {"sessionKey": key}) == (
        200, {"seeded": False, "reason": "already_seeded", "sessionId": sid})
    row = one(db, "select tenant_id::text, user_id::text, title, preview, message_count, messages, created_at = "
                  "last_modified from public.ai_chat_session where id = %s", sid)
    assert row[:5] == (ids["tenantId"], u.id, "Onboarding", GREETING, 1)
    assert [(m["role"], m["content"]) for m in row[5]] == [("assistant", GREETING)]
    assert row[6] is True


def test_complete(new_user, db):
    assert new_user().post("/complete", {}) == (500, {"error": "profile_not_found"})

    lone = new_user(profile=True)
    assert lone.post("/complete", {}) == (200, {"redirectTo": "/dashboard"})
    assert one(db, "select onboarding_phase, onboarding_summary_md, onboarding_completed_at is not null "
                   "from public.user_profile where id = %s", lone.id) == ("complete", "", True)

    u = new_user(profile=True)
    st, ids = u.post("/tenants/create-with-dealership", {"dealershipName": "Done " + uid()})
    assert u.post("/complete", {"summaryMd": "# Hi"}) == (200, {"redirectTo": "/dashboard"})
    assert one(db, "select p.onboarding_summary_md, p.onboarding_completed_at = t.onboarding_completed_at "
                   "from public.user_profile p join public.tenant t on t.id = p.tenant_id where p.id = %s",
               u.id) == ("# Hi", True)


def test_whole_journey(new_user, srv, stack, db):
    u = new_user(local="ana", profile=True)
    form = dict(NAMES, singleLocation=True, dealershipName="Journey " + uid())
    assert u.post("/form/save", form) == (200, {"phase": "phase2"})
    assert u.post("/tenants/create-with-dealership", dict(form, role="owner"))[0] == 200
    assert u.post("/chat/seed", {"sessionKey": u.id})[1]["seeded"] is True
    assert u.post("/complete", {"summaryMd": "done"}) == (200, {"redirectTo": "/dashboard"})
    assert one(db, "select onboarding_phase from public.user_profile where id = %s", u.id) == ("complete",)


# ---- bounded JSON bodies ---------------------------------------------------------------------

@pytest.mark.parametrize("depth,error", [
    (9999, "json: cannot unmarshal array into Go value of type SaveFormInput"),
    (10000, "json: cannot unmarshal array into Go value of type SaveFormInput"),
    (10001, "json: nesting deeper than 10000 levels"),
    (524288, "json: nesting deeper than 10000 levels"),  # 1 MiB, the largest body allowed
])
def test_nesting_depth_is_bounded(new_user, depth, error):
    u = new_user()
    assert u.post("/form/save", raw=b"[" * depth + b"]" * depth) == (400, {"error": error})
