"""The failure log (TW_LOG_FAILURES=1): request ids on answers and outbound calls,
one process-log line per failed user check and per 5xx answer, and answers that do
not change with the setting."""
import json
import re

import pytest

from conftest import anon_key, control, free_port, server_env, sign_in, user_token, wait_for

OWNER = "7a1c0000-0000-4000-8000-00000000a001"
OWNER_EMAIL_QUERY = "email=someone%40example.test"
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
AUTH_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d auth: user check failed: (.+) \(request (\S+)\)$", re.M)
HTTP_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: (\d{3}) answered: (.+) \(request (\S+)\)$", re.M)


def header(entry, name):
    for k, v in entry["headers"].items():
        if k.lower() == name.lower():
            return v
    return None


def owner_token(stack):
    return user_token(stack, sub=OWNER, aud="authenticated", role="authenticated")


def pair(start_server, stack, **extra):
    """The same server twice: with the setting and without it."""
    env = server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1", **extra)
    return start_server(dict(env, TW_LOG_FAILURES="1"), vpic=False), start_server(env, vpic=False)


def same_answer(on, off):
    """The answers are the same but for the id header (and the date)."""
    st_on, h_on, body_on = on
    st_off, h_off, body_off = off
    assert (st_on, body_on) == (st_off, body_off)
    assert h_off.get("X-Request-Id") is None
    def rest(h):
        return sorted((k, v) for k, v in h.items() if k not in ("Date", "X-Request-Id"))
    assert rest(h_on) == rest(h_off)
    return h_on["X-Request-Id"]


def stand_in(stack, **knob):
    control(stack, "reset")
    if knob:
        control(stack, "knobs", knob)


def test_failed_user_checks_name_their_cause(start_server, stack):
    token = owner_token(stack)
    bearer = "Bearer " + token
    closed = f"http://127.0.0.1:{free_port()}"
    wrong_key = "sb_publishable_wrong-key-0123456789"
    # (cause, server settings, auth stand-in knob, Authorization, X-Request-Id given)
    cases = [
        ("auth service refused the token", {}, None, "Bearer not-a-token", "given-1"),
        ("no bearer token", {}, None, None, None),
        ("no bearer token", {}, None, "Basic dXNlcjpwYXNzd29yZA==", "given-2"),
        ("auth service refused the anonymous key", {"SUPABASE_ANON_KEY": wrong_key}, None, bearer, None),
        ("auth service unreachable", {"SUPABASE_URL": closed}, None, bearer, "given-3"),
        ("auth service answered something unreadable", {}, {"status": 200, "body": "[1,2]"}, bearer, None),
        ("auth service answered an error status", {}, {"status": 503, "body": "down"}, bearer, "given-4"),
        ("auth service timed out", {}, {"fail": "hang"}, bearer, "has blank"),
    ]
    try:
        for cause, settings, knob, authorization, given in cases:
            on, off = pair(start_server, stack, **settings)
            stand_in(stack, **({"service": "auth", **knob} if knob else {}))
            headers = {}
            if authorization:
                headers["Authorization"] = authorization
            if given:
                headers["X-Request-Id"] = given
            path = "/v1/onboarding/signup/intent?" + OWNER_EMAIL_QUERY
            answered = same_answer(on.request("GET", path, headers), off.request("GET", path, headers))
            if given and " " not in given:
                assert answered == given, cause
            else:
                assert UUID.fullmatch(answered), (cause, answered)
            # The check's line is written before its answer.
            assert AUTH_LINE.findall(on.stderr()) == [(cause, answered)], (cause, on.stderr())
            assert "auth:" not in off.stderr() and "answered:" not in off.stderr(), cause
            for secret in (token, anon_key(stack), wrong_key, "dXNlcjpwYXNzd29yZA==", stack.get("SUPABASE_SECRET_KEY"),
                           stack.get("SUPABASE_SERVICE_ROLE_KEY")):
                if secret:
                    assert secret not in on.stderr() + on.stdout(), cause
            on.stop()
            off.stop()
    finally:
        control(stack, "reset")


def test_request_id_reaches_the_outbound_calls(start_server, stack, fake_log):
    on, off = pair(start_server, stack)
    auth = {"Authorization": "Bearer " + owner_token(stack)}
    path = "/v1/onboarding/signup/intent?" + OWNER_EMAIL_QUERY
    try:
        # (server, X-Request-Id given, the id the stand-ins must see: None = no header)
        for srv, given, seen in [(on, "trace-abc_123", "trace-abc_123"), (on, "bad id", "generated"),
                                 (off, "trace-off", None)]:
            stand_in(stack)
            st, h, _ = srv.request("GET", path, dict(auth, **{"X-Request-Id": given}))
            assert st == 200
            expect = h.get("X-Request-Id") if seen == "generated" else seen
            if seen == "generated":
                assert UUID.fullmatch(expect)
            for service in ("auth", "rest"):
                calls = fake_log(service)
                assert calls, service
                assert {header(c, "X-Request-Id") for c in calls} == {expect}, (service, given)
    finally:
        control(stack, "reset")


def test_request_id_reaches_the_import_and_photo_calls(start_server, stack, fake_log):
    """The run-list import's and the photo store's database calls send the request's id
    too: every call to the database stand-in a request makes."""
    minio = {k: stack[k] for k in ("MINIO_ENDPOINT", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY", "MINIO_BUCKET",
                                   "MINIO_REGION", "MINIO_USE_SSL")}
    srv = start_server(server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1", TW_LOG_FAILURES="1", **minio), vpic=False)
    auth = {"Authorization": "Bearer " + sign_in(stack)}
    inspection = "7a1c0000-0000-4000-8000-00000000e001"
    boundary = "----twRequestIdBoundary"
    rows = "VIN,Make,Model,Year\n" + "".join(f"1FTFW1E{i:010d},Ford,F-150,2015\n" for i in range(3))
    parts = [("import_flow_id", "7a1c0000-0000-4000-8000-00000000f001"), ("auction_id", "AUC-request-id"),
             ("name", "Request id"), ("date", "2024-05-01")]
    form = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{n}"\r\n\r\n{v}\r\n' for n, v in parts)
    form += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="r.csv"\r\n'
             f"Content-Type: text/csv\r\n\r\n{rows}\r\n--{boundary}--\r\n")

    def db_calls(request):
        stand_in(stack)
        st, h, raw = request()
        assert st == 200, raw
        return st, json.loads(raw), {(c["method"], c["path"], header(c, "X-Request-Id")) for c in fake_log("rest")}

    try:
        _, _, calls = db_calls(lambda: srv.request(
            "POST", "/v1/runlists/upload",
            dict(auth, **{"X-Request-Id": "import-1", "Content-Type": "multipart/form-data; boundary=" + boundary}),
            form.encode()))
        assert {(m, p) for m, p, _ in calls} >= {("GET", "/rest/v1/import_flows"), ("POST", "/rest/v1/runlists"),
                                                  ("POST", "/rest/v1/cars"), ("POST", "/rest/v1/runlist_cars")}
        assert {rid for _, _, rid in calls} == {"import-1"}

        base = f"/v1/inspection/{inspection}/photos/"
        _, got, calls = db_calls(lambda: srv.request(
            "POST", base + "presign", dict(auth, **{"X-Request-Id": "presign-1"}),
            {"filename": "a.png", "content_type": "image/png"}))
        assert {p for _, p, _ in calls} == {"/rest/v1/vehicle_recon_intake_inspection",
                                            "/rest/v1/inspection_photo_attachment"}
        assert {rid for _, _, rid in calls} == {"presign-1"}
        _, _, calls = db_calls(lambda: srv.request(
            "POST", base + "finalize", dict(auth, **{"X-Request-Id": "finalize-1"}),
            {"photo_id": got["photo_id"], "size": 1, "etag": "e", "width": 1, "height": 1}))
        assert {(m, p) for m, p, _ in calls} == {("GET", "/rest/v1/vehicle_recon_intake_inspection"),
                                                  ("PATCH", "/rest/v1/inspection_photo_attachment")}
        assert {rid for _, _, rid in calls} == {"finalize-1"}
    finally:
        control(stack, "reset")


def test_5xx_answer_logs_its_error_chain(start_server, stack):
    on, off = pair(start_server, stack)
    auth = {"Authorization": "Bearer " + owner_token(stack)}
    try:
        stand_in(stack, service="rest", status=500, body={"message": "boom from the database", "code": "XX000"})
        answers = [srv.request("POST", "/v1/onboarding/profile/bootstrap", dict(auth, **{"X-Request-Id": "r5"}))
                   for srv in (on, off)]
        assert answers[0][0] == 500
        same_answer(*answers)
        chain = json.loads(answers[0][2])["error"]
        # The line follows the answer: waited for, not raced.
        assert wait_for(lambda: HTTP_LINE.findall(on.stderr())) == [("500", chain, "r5")], on.stderr()
        assert "boom from the database" in chain
        assert "answered:" not in off.stderr()
        # The access log keeps its one line per request, without the id.
        access = [l for l in on.stdout().splitlines() if "/v1/onboarding/profile/bootstrap" in l]
        assert len(access) == 1 and "r5" not in access[0] and access[0].startswith("[API] ")
    finally:
        control(stack, "reset")


def test_designed_503_is_not_a_failure(start_server, stack):
    # The gateway switched off answers its designed 503: no line.
    env = server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1", TW_LOG_FAILURES="1", OPENROUTER_PROXY_DISABLED="1",
                     OPENROUTER_API_KEY="sk-or-test")
    srv = start_server(env, vpic=False)
    token = user_token(stack, sub=OWNER, aud="authenticated", role="authenticated")
    for _ in range(2):
        st, h, body = srv.request("GET", "/v1/ai/openrouter/models", {"Authorization": "Bearer " + token})
        assert st == 503 and json.loads(body) == {"error": "openrouter_proxy_disabled"}
        assert h.get("X-Request-Id")
    # The gateway's own lines come from the same requests, after their answers.
    assert wait_for(lambda: srv.stderr().count("event=openrouter_proxy") == 2), srv.stderr()
    assert "answered:" not in srv.stderr()
