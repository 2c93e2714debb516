"""PostgREST read forms: select, filters, order, paging, counts, HEAD, errors."""
import pytest

from .conftest import DEMO_TENANT, DOWNTOWN, rows


def count_sql(db, where, params=None):
    with db.cursor() as cur:
        cur.execute(f"SELECT count(*) FROM public.inventory_car WHERE {where}", params)
        return cur.fetchone()[0]


def test_select_order_limit(client):
    r = client.rest("GET", "inventory_car?select=id,make,year&order=year.desc,id.asc&limit=3",
                    token=client.service)
    assert r.status_code == 200
    assert r.headers["Content-Range"] == "0-2/*"
    data = rows(r)
    assert [list(d) for d in data] == [["id", "make", "year"]] * 3
    assert [d["year"] for d in data] == sorted((d["year"] for d in data), reverse=True)


def test_select_alias_and_cast(client):
    r = client.rest("GET", "inventory_car?select=maker:make,year::text&limit=1", token=client.service)
    assert r.status_code == 200
    (row,) = rows(r)
    assert set(row) == {"maker", "year"} and isinstance(row["year"], str)


def test_select_star_keeps_table_column_order(client, db):
    with db.cursor() as cur:
        cur.execute("SELECT attname FROM pg_attribute WHERE attrelid = 'public.dealership'::regclass"
                    " AND attnum > 0 AND NOT attisdropped ORDER BY attnum")
        columns = [r[0] for r in cur.fetchall()]
    (row,) = rows(client.rest("GET", f"dealership?dealership_id=eq.{DOWNTOWN}", token=client.service))
    assert list(row) == columns


FILTERS = [
    ("make=eq.Honda", "make = 'Honda'"),
    (f"make=neq.Honda&tenant_id=eq.{DEMO_TENANT}", f"make <> 'Honda' AND tenant_id = '{DEMO_TENANT}'"),
    ("demand_category_key=is.null", "demand_category_key IS NULL"),
    ("is_wholesale=is.true", "is_wholesale IS TRUE"),
    ("make=in.(Honda,\"Mercedes-Benz\",Toyota)", "make IN ('Honda', 'Mercedes-Benz', 'Toyota')"),
    ("make=not.in.(Honda,Toyota)", "NOT (make IN ('Honda', 'Toyota'))"),
    ("model=ilike.*cr-v*", "model ILIKE '%cr-v%'"),
    ("model=like.F-*", "model LIKE 'F-%'"),
    ("year=gte.2018&year=lt.2022", "year >= 2018 AND year < 2022"),
    ("asking_price=gt.25000.50", "asking_price > 25000.50"),
    ("make=not.eq.Ford", "NOT (make = 'Ford')"),
    ("demand_category_key=not.is.null", "NOT (demand_category_key IS NULL)"),
    # a plain parameter without an operator is not a filter
    ("colour=red", "TRUE"),
    # values of simple operators are taken literally, double quotes included
    ("make=eq.\"Honda\"", "make = '\"Honda\"'"),
    ("make=in.()", "FALSE"),
]


@pytest.mark.parametrize("query,where", FILTERS)
def test_filters_match_sql(client, db, query, where):
    r = client.rest("HEAD", f"inventory_car?select=id&{query}", token=client.service,
                    headers={"Prefer": "count=exact"})
    assert r.status_code == 200
    assert r.text == ""
    expected = count_sql(db, where)
    total = r.headers["Content-Range"].rsplit("/", 1)[1]
    assert int(total) == expected
    assert r.headers["Content-Range"] == (f"0-{expected - 1}/{expected}" if expected else "*/0")


def test_quoting_inside_in_lists_and_reserved_characters(client):
    # a value holding "." or "," must be quoted inside in.(), and may stand bare after eq.
    email = "owner@demo.tarnwick.test"
    for q in (f"email=eq.{email}", f'email=in.("{email}",other)', f"email=ilike.*@demo.tarnwick.test"):
        r = client.rest("GET", f"user_profile?select=email&{q}", token=client.service)
        assert r.status_code == 200, (q, r.text)
        assert email in [row["email"] for row in rows(r)], q
    r = client.rest("GET", f'user_profile?select=email&email=eq."{email}"', token=client.service)
    assert rows(r) == []


RANGES = [
    # headers, query, status, content range (340 cars in all)
    ({"Range": "0-9", "Range-Unit": "items"}, "", 206, "0-9/340"),
    ({"Range": "330-"}, "", 206, "330-339/340"),
    ({}, "&offset=5&limit=5", 206, "5-9/340"),
    ({"Range": "0-99"}, "&limit=3", 206, "0-2/340"),
    ({}, "&limit=0", 206, "*/340"),
    ({}, "", 200, "0-339/340"),
]


@pytest.mark.parametrize("headers,query,status,content_range", RANGES)
def test_ranges_with_exact_count(client, headers, query, status, content_range):
    h = {"Prefer": "count=exact", **headers}
    r = client.rest("GET", f"inventory_car?select=id&order=id{query}", token=client.service, headers=h)
    assert r.status_code == status, r.text
    assert r.headers["Content-Range"] == content_range
    assert r.headers["Preference-Applied"] == "count=exact"
    lo, _, hi = content_range.partition("/")[0].partition("-")
    assert len(rows(r)) == (0 if lo == "*" else int(hi) - int(lo) + 1)


def test_range_without_count_is_200_with_open_total(client):
    r = client.rest("GET", "inventory_car?select=id", token=client.service, headers={"Range": "0-24"})
    assert r.status_code == 200
    assert r.headers["Content-Range"] == "0-24/*"
    r = client.rest("GET", "inventory_car?select=id&id=eq.00000000-0000-4000-8000-000000000000",
                    token=client.service)
    assert r.status_code == 200 and rows(r) == []
    assert r.headers["Content-Range"] == "*/*"


def test_unsatisfiable_ranges(client):
    r = client.rest("GET", "inventory_car?select=id", token=client.service,
                    headers={"Range": "1000-1009", "Prefer": "count=exact"})
    assert r.status_code == 416
    assert r.json()["code"] == "PGRST103"
    assert r.headers["Content-Range"] == "*/340"
    r = client.rest("GET", "inventory_car?select=id", token=client.service, headers={"Range": "9-2"})
    assert r.status_code == 416 and r.json()["code"] == "PGRST103"


def test_singular_object(client):
    accept = {"Accept": "application/vnd.pgrst.object+json"}
    r = client.rest("GET", f"dealership?select=name&dealership_id=eq.{DOWNTOWN}", token=client.service, headers=accept)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("application/vnd.pgrst.object+json")
    assert r.json() == {"name": "Downtown"}
    r = client.rest("GET", f"dealership?select=name&tenant_id=eq.{DEMO_TENANT}", token=client.service, headers=accept)
    assert r.status_code == 406
    assert r.json() == {"code": "PGRST116", "details": "The result contains 2 rows", "hint": None,
                        "message": "Cannot coerce the result to a single JSON object"}


ERRORS = [
    # path, headers, status, code
    ("inventory_cars?select=id", {}, 404, "PGRST205"),
    ("inventory_car?select=id,colour", {}, 400, "42703"),
    ("inventory_car?colour=eq.red", {}, 400, "42703"),
    ("inventory_car?order=colour.desc", {}, 400, "42703"),
    ("inventory_car?id=eq.not-a-uuid", {}, 400, "22P02"),
    ("inventory_car?year=not.noop.1", {}, 400, "PGRST100"),
    ("inventory_car?year=eq", {}, 400, "PGRST100"),
    ("inventory_car?year=in.1,2", {}, 400, "PGRST100"),
    ("inventory_car?is_wholesale=is.maybe", {}, 400, "PGRST100"),
    ("inventory_car?order=year.sideways", {}, 400, "PGRST100"),
    ("inventory_car?select=", {}, 400, "PGRST100"),
    ("inventory_car?select=id,dealership(name)", {}, 400, "PGRST200"),
    ("inventory_car?or=(year.eq.2020,year.eq.2021)", {}, 400, "PGRST100"),
    ("inventory_car?select=id", {"Accept-Profile": "private"}, 406, "PGRST106"),
    ("inventory_car?model=ilike.x&id=ilike.y", {}, 404, "42883"),
]


@pytest.mark.parametrize("path,headers,status,code", ERRORS)
def test_error_objects(client, path, headers, status, code):
    r = client.rest("GET", path, token=client.service, headers=headers)
    assert r.status_code == status, r.text
    body = r.json()
    assert set(body) == {"code", "details", "hint", "message"}
    assert body["code"] == code
    assert isinstance(body["message"], str) and body["message"]


def test_column_names_cannot_inject_sql(client, db):
    evil = 'make" = make OR true; DROP TABLE public.tenant; --'
    r = client.rest("GET", "inventory_car", token=client.service, params={"select": evil})
    assert r.status_code == 400 and r.json()["code"] == "42703"
    r = client.rest("GET", "inventory_car", token=client.service, params={evil: "eq.1"})
    assert r.status_code == 400
    r = client.rest("GET", "inventory_car", token=client.service, params={"make": "eq.x' OR '1'='1"})
    assert r.status_code == 200 and rows(r) == []
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM public.tenant")
        assert cur.fetchone()[0] >= 2


KEY_ERRORS = [
    # apikey, bearer, status, expected body subset
    (False, None, 401, {"message": "No API key found in request"}),
    ("nope", None, 401, {"message": "Invalid API key"}),
]


@pytest.mark.parametrize("apikey,bearer,status,subset", KEY_ERRORS)
def test_api_key_is_required(client, apikey, bearer, status, subset):
    r = client.rest("GET", "inventory_car?select=id", apikey=apikey, token=bearer)
    assert r.status_code == status
    assert subset.items() <= r.json().items()


def test_bearer_token_errors(client):
    from .conftest import mint
    cases = [
        (mint("wrong-secret", sub="x", role="authenticated"), "PGRST301"),
        (client.token("7a1c0000-0000-4000-8000-00000000a003", exp_in=-120), "PGRST303"),
        ("abc.def", "PGRST301"),
    ]
    for token, code in cases:
        r = client.rest("GET", "inventory_car?select=id", token=token)
        assert r.status_code == 401, r.text
        assert r.json()["code"] == code
        assert r.headers["WWW-Authenticate"].startswith("Bearer")
    r = client.rest("GET", "inventory_car?select=id", token=client.token("x", role="postgres"))
    assert r.status_code == 400


def test_anon_key_alone_reads_as_anon(client):
    # no Authorization: the apikey is the credential, so row-level security applies as anon
    r = client.rest("GET", "inventory_car?select=id", headers={"Prefer": "count=exact"})
    assert r.status_code == 200 and r.headers["Content-Range"] == "*/0"


def test_root_lists_tables(client):
    r = client.rest("GET", "", token=client.service)
    assert r.status_code == 200
    assert "/inventory_car" in r.json()["paths"]
