"""AI ranking routes against the local stack: both paths of both rankings, the
in-memory fallback on each failure, embedding runs checked in PostgreSQL, and
the tenant-scope refusals."""
import json
import uuid

import psycopg2
import pytest

from conftest import control, server_env, user_token

OWNER = "7a1c0000-0000-4000-8000-00000000a001"     # Downtown
MEMBER = "7a1c0000-0000-4000-8000-00000000a003"    # Northside
NEWCOMER = "7a1c0000-0000-4000-8000-00000000a004"  # no workspace
RIVAL = "7a1c0000-0000-4000-8000-00000000a005"     # Harbor Lot, another tenant
TENANT = "7a1c0000-0000-4000-8000-000000000001"
DOWNTOWN = "7a1c0000-0000-4000-8000-0000000000d1"
NORTHSIDE = "7a1c0000-0000-4000-8000-0000000000d2"
HARBOR = "7a1c0000-0000-4000-8000-0000000000d3"
# Desktop mode: the VIN database is not needed here.
DESKTOP = {"TARNWICK_DESKTOP_LOCAL_API": "1"}

INTENT_KEYS = {"rank", "inventoryCarId", "car", "retrievalScore", "deterministicScore", "finalScore", "boosts",
               "semanticRank", "lexicalRank", "cosineSimilarity", "ftsRank", "vehicle"}
MATRIX_RESULT_KEYS = {"rank", "inventoryCarId", "car", "demandScore", "finalScore", "deterministicScore", "boosts",
                      "categoryMatches", "vehicle"}
VEHICLE_KEYS = {"id", "vin", "year", "make", "model", "trim", "body_style", "asking_price", "demand_category_key"}
# The demo tenant's categories: "consignment" switched off, "electric" added at 75.
DEMO_CATEGORIES = ["cargo-vans", "pickup-trucks", "midsize-suv", "smallsize-suv", "fullsize-suv",
                   "affordable-under-9k", "hybrid", "electric", "cars", "specialty", "premium", "minivan",
                   "luxury-over-25k"]


def token(stack, uid):
    return user_token(stack, sub=uid, aud="authenticated", role="authenticated")


def sorted_keys_hook(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys), keys  # map-built answers: keys in ascending order
    return dict(pairs)


def call(srv, stack, method, path, uid, body=None, raw=None):
    headers = {"Authorization": "Bearer " + token(stack, uid)}
    if raw is not None:
        headers["Content-Type"] = "application/json"
        st, hdr, data = srv.request(method, path, headers, raw.encode(), timeout=120)
    else:
        st, hdr, data = srv.request(method, path, headers, body, timeout=120)
    assert hdr["Content-Type"] == "application/json; charset=utf-8"
    return st, json.loads(data, object_pairs_hook=sorted_keys_hook)


def clear_logs(stack):
    control(stack, "reset")


def pg(stack):
    conn = psycopg2.connect(stack["DEVSTACK_PG_DSN"])
    conn.autocommit = True
    return conn


def dealership_of(stack, ids):
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("select id::text, dealership_id::text from public.inventory_car where id::text = any(%s)",
                    (list(ids),))
        return dict(cur.fetchall())


@pytest.fixture
def gemini_server(start_server, stack):
    clear_logs(stack)
    return start_server(server_env(stack, GEMINI_API_KEY=stack["DEVSTACK_GEMINI_API_KEY"], **DESKTOP), vpic=False)


@pytest.fixture
def northside_embeddings(stack):
    """Northside starts without embeddings; whatever a test computes there is removed."""
    def drop():
        with pg(stack) as conn, conn.cursor() as cur:
            cur.execute("""delete from public.inventory_car_embedding e using public.inventory_car c
                           where c.id = e.inventory_car_id and c.dealership_id = %s""", (NORTHSIDE,))
    drop()
    yield
    drop()


def check_intent_results(res, dealership, stack):
    assert res["count"] == len(res["results"])
    assert set(res) == {"query", "provider", "model", "mode", "searchMode", "count", "results"}
    for i, r in enumerate(res["results"]):
        assert set(r) == INTENT_KEYS
        assert r["rank"] == i + 1
        assert set(r["vehicle"]) == VEHICLE_KEYS
        assert r["vehicle"]["id"] == r["inventoryCarId"]
    owners = dealership_of(stack, [r["inventoryCarId"] for r in res["results"]])
    assert set(owners.values()) <= {dealership}


# ---- intent ranking ---------------------------------------------------------------------

def test_intent_database_path(gemini_server, stack, fake_log):
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", OWNER, {"query": "family minivan", "topK": 5})
    assert st == 200, res
    assert (res["searchMode"], res["provider"], res["model"], res["mode"]) == \
        ("pgvector-hybrid", "gemini", "gemini-embedding-001", "hybrid")
    assert res["query"] == "family minivan" and 0 < res["count"] <= 5
    check_intent_results(res, DOWNTOWN, stack)
    finals = [r["finalScore"] for r in res["results"]]
    assert finals == sorted(finals, reverse=True)
    for r in res["results"]:
        det = sum(b["value"] for b in r["boosts"] or [])
        assert r["deterministicScore"] == pytest.approx(det)
        assert r["finalScore"] == pytest.approx(max(0, min(1, 0.8 * r["retrievalScore"] + 0.2 * det)))
        assert r["boosts"] is None or all(set(b) == {"rule", "value"} for b in r["boosts"])
    # every category counts as wholly short on this path: a car with a category gets 0.03
    keyed = [r for r in res["results"] if r["vehicle"]["demand_category_key"] not in (None, "consignment")]
    for r in keyed:
        assert {"rule": "demand:" + r["vehicle"]["demand_category_key"], "value": 0.03} in r["boosts"]

    # the query went to Gemini with the key in a header, never in the URL
    gem = fake_log("gemini")
    assert gem and all("key=" not in g["query"] for g in gem)
    assert all(stack["DEVSTACK_GEMINI_API_KEY"] in {v for k, v in g["headers"].items() if k.lower() == "x-goog-api-key"}
               for g in gem)
    rpc = [r for r in fake_log("rest") if r["path"] == "/rest/v1/rpc/hybrid_search_cars"]
    assert rpc[0]["json"]["match_count"] == 5 and rpc[0]["json"]["lexical_weight"] == 1
    assert rpc[0]["json"]["match_dealership_id"] == DOWNTOWN and rpc[0]["json"]["query_text"] == "family minivan"


def test_intent_database_path_semantic_and_without_scoring(gemini_server, stack, fake_log):
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", OWNER,
                   {"query": "pickup truck", "mode": "semantic", "includeScoring": False, "topK": 500})
    assert st == 200, res
    assert (res["searchMode"], res["mode"]) == ("pgvector-hybrid", "semantic")
    rpc = [r for r in fake_log("rest") if r["path"] == "/rest/v1/rpc/hybrid_search_cars"][-1]["json"]
    assert rpc["lexical_weight"] == 0 and rpc["match_count"] == 500 and rpc["semantic_weight"] == 1
    check_intent_results(res, DOWNTOWN, stack)
    scores = [r["retrievalScore"] for r in res["results"]]
    assert scores == sorted(scores, reverse=True)  # the procedure's order
    for r in res["results"]:
        assert r["finalScore"] == r["retrievalScore"] and r["deterministicScore"] == 0 and r["boosts"] == []
        assert r["semanticRank"] is not None  # only the semantic side weighs


@pytest.mark.parametrize("case", ["procedure fails", "embeddings fail", "lexical", "no stored embeddings"])
def test_intent_in_memory_fallbacks(gemini_server, stack, fake_log, knobs, case):
    user, dealership, body = OWNER, DOWNTOWN, {"query": "honda odyssey minivan", "topK": 7}
    labels = ("gemini", "gemini-embedding-001", "hybrid")
    if case == "procedure fails":
        knobs(service="rest", path="rpc/hybrid_search_cars", status=500, body={"code": "XX000", "message": "boom"})
    elif case == "embeddings fail":
        knobs(service="gemini", status=503, body={"error": {"code": 503, "message": "unavailable"}})
        labels = ("local", "sparse+bm25", "hybrid")
    elif case == "lexical":
        body["mode"] = "lexical"
        labels = ("local", "bm25", "lexical")
    else:
        user, dealership = MEMBER, NORTHSIDE
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", user, body)
    assert st == 200, res
    assert res["searchMode"] == "in-memory"
    assert (res["provider"], res["model"], res["mode"]) == labels
    assert res["count"] == 7
    check_intent_results(res, dealership, stack)
    for r in res["results"]:
        assert r["deterministicScore"] == 0 and r["boosts"] == [] and r["finalScore"] == r["retrievalScore"]
        assert r["semanticRank"] is r["lexicalRank"] is r["cosineSimilarity"] is r["ftsRank"] is None
        assert r["car"] == " ".join(str(r["vehicle"][k]) for k in ["year", "make", "model", "trim", "body_style"]
                                    if r["vehicle"][k] not in (None, ""))
    if case == "lexical":
        assert fake_log("gemini") == []
        assert not [r for r in fake_log("rest") if "/rpc/" in r["path"]]
        assert "odyssey" in res["results"][0]["car"].lower()


def test_intent_database_failure_answers_500(gemini_server, stack, knobs):
    knobs(service="rest", path="/rest/v1/inventory_car", status=500, body={"code": "XX000", "message": "disk"})
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", OWNER, {"query": "van", "mode": "lexical"})
    assert st == 500
    assert res["error"].startswith("supabase 500: ") and "disk" in res["error"]


# ---- demand matrix ----------------------------------------------------------------------

def stock_counts(stack, dealership):
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("""select demand_category_key, count(*) from public.inventory_car
                       where dealership_id = %s and demand_category_key <> '' group by 1""", (dealership,))
        return dict(cur.fetchall())


def check_matrix(res, stack, dealership):
    counts = stock_counts(stack, dealership)
    assert set(res) == {"matrix", "searchMode", "provider", "model", "count", "results"}
    for m in res["matrix"]:
        assert set(m) == {"key", "name", "target", "current", "gap", "gapRatio", "query"}
        assert m["current"] == counts.get(m["key"], 0)
        assert m["gap"] == max(m["target"] - m["current"], 0)
        assert m["gapRatio"] == pytest.approx(m["gap"] / m["target"]) and m["gapRatio"] >= 0.1
    assert [m["key"] for m in res["matrix"]] == [k for k in DEMO_CATEGORIES if k in {m["key"] for m in res["matrix"]}]
    assert res["count"] == len(res["results"]) > 0
    for i, r in enumerate(res["results"]):
        assert set(r) == MATRIX_RESULT_KEYS and r["rank"] == i + 1
        contributions = [c["contribution"] or 0 for c in r["categoryMatches"]]
        assert contributions == sorted(contributions, reverse=True)
        for c in r["categoryMatches"]:
            assert set(c) == {"key", "name", "gapRatio", "contribution", "semanticRank", "lexicalRank"}
    finals = [r["finalScore"] for r in res["results"]]
    assert finals == sorted(finals, reverse=True)
    owners = dealership_of(stack, [r["inventoryCarId"] for r in res["results"]])
    assert set(owners.values()) == {dealership}


def test_matrix_database_path(gemini_server, stack, fake_log):
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/matrix", OWNER, {"topK": 10})
    assert st == 200, res
    assert (res["searchMode"], res["provider"], res["model"]) == ("pgvector-matrix", "gemini", "gemini-embedding-001")
    check_matrix(res, stack, DOWNTOWN)
    by_key = {m["key"]: m for m in res["matrix"]}
    if "cars" in by_key:
        assert by_key["cars"]["name"] == "Sedans & Wagons" and by_key["cars"]["target"] == 20
    if "electric" in by_key:
        assert by_key["electric"]["query"] == "Electric tesla model 3 bolt leaf electric"
    assert "consignment" not in by_key
    assert res["count"] <= 10
    rpc = [r for r in fake_log("rest") if r["path"] == "/rest/v1/rpc/demand_matrix_search"][0]["json"]
    assert rpc["p_texts"] == [m["query"] for m in res["matrix"]]
    assert rpc["p_gap_weights"] == pytest.approx([m["gapRatio"] for m in res["matrix"]])
    assert len(json.loads(rpc["p_embeddings"])) == len(res["matrix"]) and rpc["match_count"] == 10
    # the procedure's per-category ranks are passed on
    assert any(c["semanticRank"] is not None for r in res["results"] for c in r["categoryMatches"])


@pytest.mark.parametrize("case", ["procedure fails", "lexical", "no stored embeddings"])
def test_matrix_in_memory_fallbacks(gemini_server, stack, fake_log, knobs, case):
    user, dealership, body = OWNER, DOWNTOWN, {"topK": 15}
    if case == "procedure fails":
        knobs(service="rest", path="rpc/demand_matrix_search", status=500, body={"code": "XX000", "message": "x"})
    elif case == "lexical":
        body["mode"] = "lexical"
    else:
        user, dealership = MEMBER, NORTHSIDE
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/matrix", user, body)
    assert st == 200, res
    # a provider is configured: its labels, even though no embeddings are used here
    assert (res["searchMode"], res["provider"], res["model"]) == ("in-memory-matrix", "gemini", "gemini-embedding-001")
    assert res["count"] == 15
    check_matrix(res, stack, dealership)
    for r in res["results"]:
        for c in r["categoryMatches"]:
            assert c["semanticRank"] is None and c["lexicalRank"] is None
            assert c["contribution"] <= c["gapRatio"] / 61 + 1e-12
    if case == "lexical":
        assert fake_log("gemini") == []


def test_matrix_overrides(gemini_server, stack):
    # every category at its target: nothing is short
    targets = {"cars": 20, "hybrid": 6, "electric": 3, "cargo-vans": 5, "pickup-trucks": 10, "midsize-suv": 10,
               "smallsize-suv": 10, "fullsize-suv": 3, "affordable-under-9k": 8, "specialty": 4, "premium": 10,
               "minivan": 3, "luxury-over-25k": 2}
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/matrix", OWNER,
                   {"categoryOverrides": [{"key": k, "current": v} for k, v in targets.items()]})
    assert (st, res) == (200, {"count": 0, "matrix": [], "model": "none", "provider": "none", "results": [],
                               "searchMode": "none"})
    # only "minivan" named: it is full, everything else counts as empty
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/matrix", OWNER,
                   {"categoryOverrides": [{"key": "minivan", "current": 3}], "mode": "lexical", "topK": 3})
    assert st == 200, res
    assert [m["key"] for m in res["matrix"]] == [k for k in DEMO_CATEGORIES if k != "minivan"]
    assert all(m["current"] == 0 and m["gapRatio"] == 1 for m in res["matrix"])


# ---- embeddings ---------------------------------------------------------------------------

def embedding_rows(stack, dealership):
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("""select count(*), count(*) filter (where e.text_search <> ''::tsvector),
                              count(*) filter (where e.provider = 'gemini' and e.model = 'gemini-embedding-001'),
                              count(*) filter (where jsonb_array_length(e.embedding::jsonb) = 768)
                       from public.inventory_car_embedding e join public.inventory_car c on c.id = e.inventory_car_id
                       where c.dealership_id = %s""", (dealership,))
        return cur.fetchone()


def test_compute_then_status(gemini_server, stack, northside_embeddings):
    st, before = call(gemini_server, stack, "GET", "/v1/ai/embeddings/status", MEMBER)
    assert st == 200
    # embedding rows are counted per tenant (Downtown's 180), cars per dealership
    assert before == {"coverage": 150, "embeddedCars": 180, "providerAvailable": True, "totalCars": 120}

    st, res = call(gemini_server, stack, "POST", "/v1/ai/embeddings/compute", MEMBER, {})
    assert (st, res) == (200, {"model": "gemini-embedding-001", "processed": 120, "provider": "gemini", "total": 120})
    assert embedding_rows(stack, NORTHSIDE) == (120, 120, 120, 120)

    st, after = call(gemini_server, stack, "GET", "/v1/ai/embeddings/status", MEMBER, raw="{not json")
    assert (st, after["embeddedCars"], after["coverage"]) == (200, 300, 250)

    # everything embedded already: nothing to do, no total
    st, res = call(gemini_server, stack, "POST", "/v1/ai/embeddings/compute", MEMBER, {})
    assert (st, res) == (200, {"model": "gemini-embedding-001", "processed": 0, "provider": "gemini"})

    # and now the database path answers for Northside
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", MEMBER, {"query": "sedan"})
    assert (st, res["searchMode"]) == (200, "pgvector-hybrid")


def test_compute_selected_cars_and_recompute(gemini_server, stack, northside_embeddings):
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("select id::text from public.inventory_car where dealership_id = %s order by id limit 3",
                    (NORTHSIDE,))
        mine = [r[0] for r in cur.fetchall()]
        cur.execute("select id::text from public.inventory_car where dealership_id = %s order by id limit 2",
                    (DOWNTOWN,))
        other = [r[0] for r in cur.fetchall()]
    # cars of another dealership are not this user's to embed
    st, res = call(gemini_server, stack, "POST", "/v1/ai/embeddings/compute", MEMBER, {"inventoryCarIds": other})
    assert (st, res["processed"], "total" in res) == (200, 0, False)
    st, res = call(gemini_server, stack, "POST", "/v1/ai/embeddings/compute", MEMBER,
                   {"inventoryCarIds": mine + other})
    assert (st, res["processed"], res["total"]) == (200, 3, 3)
    st, res = call(gemini_server, stack, "POST", "/v1/ai/embeddings/compute", MEMBER,
                   {"inventoryCarIds": mine[:2], "recomputeAll": True})
    assert (st, res["processed"], res["total"]) == (200, 2, 2)
    assert embedding_rows(stack, NORTHSIDE)[0] == 3


def test_compute_skips_a_failed_batch(start_server, stack, fake_log, knobs, northside_embeddings):
    clear_logs(stack)
    srv = start_server(server_env(stack, OPENAI_API_KEY=stack["DEVSTACK_OPENAI_API_KEY"], **DESKTOP), vpic=False)
    # OpenAI embeds one batch per request: let the first through, fail the second
    knobs(service="openai", headers={"X-Pass": "1"}, times=1)
    knobs(service="openai", status=500, body={"error": {"message": "overloaded"}}, times=1)
    st, res = call(srv, stack, "POST", "/v1/ai/embeddings/compute", MEMBER, {})
    assert (st, res) == (200, {"model": "text-embedding-3-small", "processed": 100, "provider": "openai", "total": 120})
    sizes = [len(r["json"]["input"]) for r in fake_log("openai")]
    assert sizes == [20] * 6
    assert all(r["json"]["dimensions"] == 768 for r in fake_log("openai"))
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("""select count(*) from public.inventory_car_embedding e join public.inventory_car c
                       on c.id = e.inventory_car_id where c.dealership_id = %s and e.provider = 'openai'""",
                    (NORTHSIDE,))
        assert cur.fetchone()[0] == 100


def test_no_provider_key_leaves_the_fixed_answer(start_server, stack):
    srv = start_server(server_env(stack, **DESKTOP), vpic=False)
    st, res = call(srv, stack, "POST", "/v1/ai/embeddings/compute", OWNER, {})
    assert st == 503 and res["code"] == "ai_provider_not_configured"


# ---- tenant scope -----------------------------------------------------------------------------

ROUTES = [("POST", "/v1/ai/rank/intent"), ("POST", "/v1/ai/rank/matrix"), ("POST", "/v1/ai/embeddings/compute"),
          ("GET", "/v1/ai/embeddings/status")]


@pytest.mark.parametrize("method,path", ROUTES)
def test_user_without_workspace_gets_412_before_the_body(gemini_server, stack, method, path):
    st, res = call(gemini_server, stack, method, path, NEWCOMER, raw="{malformed")
    assert (st, res) == (412, {"error": "account is not yet attached to a workspace."})


def test_body_errors_after_scope(gemini_server, stack):
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", OWNER, raw="{malformed")
    assert st == 400 and res["error"]
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/matrix", OWNER, raw='{"topK":"many"}')
    assert st == 400 and "topK" in res["error"]


@pytest.fixture
def fresh_user(stack):
    """A new signed-up user with a membership of the given tenant and no dealership on the profile."""
    made = []

    def make(tenant):
        uid = str(uuid.uuid4())
        with pg(stack) as conn, conn.cursor() as cur:
            cur.execute("insert into auth.users (id, email) values (%s, %s)", (uid, f"{uid}@test.invalid"))
            cur.execute("insert into public.user_profile (id, email) values (%s, %s)", (uid, f"{uid}@test.invalid"))
            cur.execute("insert into public.tenant_users (user_id, tenant_id, status) values (%s, %s, 'active')",
                        (uid, tenant))
        made.append(uid)
        return uid

    yield make
    with pg(stack) as conn, conn.cursor() as cur:
        for uid in made:
            cur.execute("delete from auth.users where id = %s", (uid,))
        cur.execute("delete from public.tenant where name like 'ai-test-%%'")


def test_first_dealership_is_remembered(gemini_server, stack, fresh_user):
    uid = fresh_user(TENANT)
    st, res = call(gemini_server, stack, "GET", "/v1/ai/embeddings/status", uid)
    assert st == 200 and res["totalCars"] == 180  # Downtown comes first by name
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("select tenant_id::text, primary_dealership_id::text from public.user_profile where id = %s",
                    (uid,))
        assert cur.fetchone() == (TENANT, DOWNTOWN)


def test_tenant_without_dealership(gemini_server, stack, fresh_user):
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("insert into public.tenant (name) values (%s) returning id::text", ("ai-test-" + uuid.uuid4().hex,))
        tenant = cur.fetchone()[0]
    uid = fresh_user(tenant)
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", uid, raw="{malformed")
    assert (st, res) == (412, {"error": "no active dealership selected. Select a dealership to continue."})


def test_other_tenant_sees_only_its_own_cars(gemini_server, stack):
    with pg(stack) as conn, conn.cursor() as cur:
        cur.execute("select id::text from public.inventory_car where dealership_id = %s limit 3", (DOWNTOWN,))
        downtown = [r[0] for r in cur.fetchall()]
    st, res = call(gemini_server, stack, "POST", "/v1/ai/embeddings/compute", RIVAL,
                   {"inventoryCarIds": downtown, "recomputeAll": True})
    assert (st, res["processed"], "total" in res) == (200, 0, False)
    st, res = call(gemini_server, stack, "POST", "/v1/ai/rank/intent", RIVAL, {"query": "truck", "mode": "lexical",
                                                                               "topK": 100})
    assert st == 200 and res["count"] == 40
    check_intent_results(res, HARBOR, stack)
