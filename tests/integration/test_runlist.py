"""The run-list upload end to end: the real binary, the local stack's gateway and the
rows really in PostgreSQL."""
import http.client
import json
import re
import signal
import threading
import time
import uuid

import psycopg2
import pytest

from conftest import control, request_log, server_env, user_token, wait_for

OWNER = "7a1c0000-0000-4000-8000-00000000a001"
FLOW_BY_HEADER = "7a1c0000-0000-4000-8000-00000000f001"
FLOW_BY_POSITION = "7a1c0000-0000-4000-8000-00000000f002"
HEADER = "VIN,Make,Model,Year,Trim,Color,Odometer,Transmission,Engine,Announcements,Body,Doors"
BOUNDARY = "----twtestBOUNDARY7MA4YWxkTrZu0gW"


@pytest.fixture(scope="module")
def env(stack):
    return server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1")


@pytest.fixture
def server(start_server, env):
    return start_server(env, vpic=False)


@pytest.fixture
def db(stack):
    conn = psycopg2.connect(stack["DEVSTACK_PG_DSN"])
    conn.autocommit = True
    yield conn
    conn.close()


@pytest.fixture(scope="module")
def token(stack):
    return user_token(stack, sub=OWNER, email="owner@demo.tarnwick.test",
                      role="authenticated", aud="authenticated")


def form(parts):
    """parts: (name, value) for values, (name, filename, bytes) for files."""
    out = b""
    for p in parts:
        out += f"--{BOUNDARY}\r\n".encode()
        if len(p) == 2:
            out += f'Content-Disposition: form-data; name="{p[0]}"\r\n\r\n'.encode() + p[1].encode() + b"\r\n"
        else:
            out += (f'Content-Disposition: form-data; name="{p[0]}"; filename="{p[1]}"\r\n'
                    "Content-Type: text/csv\r\n\r\n").encode() + p[2] + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


def upload(server, token, parts, chunked=False):
    headers = {"Authorization": f"Bearer {token}", "Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}
    body = form(parts)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    try:
        if chunked:
            pieces = (body[i:i + 50000] for i in range(0, len(body), 50000))
            conn.request("POST", "/v1/runlists/upload", body=pieces, headers=headers, encode_chunked=True)
        else:
            conn.request("POST", "/v1/runlists/upload", body=body, headers=headers)
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def auction():
    return "AUC-" + uuid.uuid4().hex[:10]


def row(i, vin=None, prefix="1FTFW1E"):
    vin = vin or f"{prefix}{i:010d}"
    details = f'Run {i}: "as is", light damage\nsecond line' if i % 97 == 0 else f"lane {i % 12}"
    make = "Citroën" if i % 50 == 0 else "Ford"
    cells = [vin, make, "F-150", str(2010 + i % 14), "XLT, SuperCrew" if i % 3 == 0 else "XL", "Blue",
             str(10000 + i), "Automatic", "3.5L V6", details, "Pickup", "4"]
    return ",".join('"' + c.replace('"', '""') + '"' if any(ch in c for ch in ',"\n') else c for c in cells)


def csv(n, start=0, header=HEADER, poison=None, prefix="1FTFW1E"):
    lines = [header] + [row(i, "POISON-" + str(i) if i in (poison or ()) else None, prefix)
                        for i in range(start, start + n)]
    return ("\r\n".join(lines) + "\r\n").encode()


def fields(flow=FLOW_BY_HEADER, auction_id=None, name="Spring sale", date="2024-05-01"):
    return [("import_flow_id", flow), ("auction_id", auction_id or auction()), ("name", name), ("date", date)]


def summary_of(out):
    blocks = re.findall(r"=== Import Summary ===\n(.*?)======================\n", out, re.S)
    return blocks


def rest_log(stack, path_part):
    return [e for e in request_log(stack, "rest") if path_part in e["path"]]


def cars_of(db, runlist_id):
    with db.cursor() as cur:
        cur.execute("""SELECT c.vin, c.make, c.model, c.year, c.trim, c.exterior_color, c.odometer, c.transmission,
                              c.engine, c.details, c.body_style, c.doors
                       FROM runlist_cars l JOIN cars c USING (car_id) WHERE l.runlist_id = %s ORDER BY c.odometer""",
                    (runlist_id,))
        return cur.fetchall()


def test_import_by_header_names(server, token, db, stack):
    control(stack, "reset", {"service": "rest"})
    n = 3001
    st, body = upload(server, token, fields(auction_id="AUC-happy") + [("file", "run list.csv", csv(n))])
    assert st == 200, body
    assert list(body) == ["runlist_id", "auction_id", "auction_date", "name", "status"]
    assert (body["auction_id"], body["auction_date"], body["name"], body["status"]) == \
        ("AUC-happy", "2024-05-01", "Spring sale", "pending")
    uuid.UUID(body["runlist_id"])

    with db.cursor() as cur:
        cur.execute("SELECT auction_id, auction_date::text, name, status FROM runlists WHERE runlist_id = %s",
                    (body["runlist_id"],))
        assert cur.fetchone() == ("AUC-happy", "2024-05-01", "Spring sale", "pending")
    rows = cars_of(db, body["runlist_id"])
    assert len(rows) == n
    assert rows[0] == ("1FTFW1E0000000000", "Citroën", "F-150", 2010, "XLT, SuperCrew", "Blue", 10000, "Automatic",
                       "3.5L V6", 'Run 0: "as is", light damage\nsecond line', "Pickup", 4)
    assert rows[1][4] == "XL" and rows[1][9] == "lane 1" and rows[1][3] == 2011

    # seven batches (500 x 6 + 1), each one cars insert and one links insert
    cars_posts = rest_log(stack, "/rest/v1/cars")
    links_posts = rest_log(stack, "/rest/v1/runlist_cars")
    assert [len(json.loads(e["body"])) for e in cars_posts] == [500] * 6 + [1]
    assert [len(json.loads(e["body"])) for e in links_posts] == [500] * 6 + [1]
    assert all(e["method"] == "POST" and e["status"] == 201 for e in cars_posts + links_posts)
    assert summary_of(server.stdout()) == [
        f"Total CSV Rows Read: {n}\nSuccessfully Inserted: {n}\nOmitted/Deleted: 0\nSuccess Rate: 100.00%\n"]


def test_one_thousand_and_one_records_give_three_batches(server, token, db, stack):
    control(stack, "reset", {"service": "rest"})
    # file first: the form is spooled, then imported; the csv_file name
    st, body = upload(server, token, [("csv_file", "r.csv", csv(1001))] + fields())
    assert st == 200, body
    assert len(cars_of(db, body["runlist_id"])) == 1001
    sizes = [(e["path"], len(json.loads(e["body"]))) for e in rest_log(stack, "/rest/v1/") if e["method"] == "POST"]
    assert sizes == [("/rest/v1/runlists", 4)] + [("/rest/v1/cars", 500), ("/rest/v1/runlist_cars", 500)] * 2 + \
        [("/rest/v1/cars", 1), ("/rest/v1/runlist_cars", 1)]
    assert summary_of(server.stdout())[-1].endswith("Successfully Inserted: 1001\nOmitted/Deleted: 0\nSuccess Rate: 100.00%\n")


def test_import_by_column_position_and_defaults(server, token, db):
    data = b"vin,year,make,model,trim,odometer\n1HGCM82633A004352, 2019,Honda,Accord,EX,12a\n2T1BURHE0JC000001,2018,Toyota,Corolla,LE,+5\n"
    st, body = upload(server, token, [("import_flow_id", FLOW_BY_POSITION), ("auction_id", "A-pos"),
                                      ("date", "  "), ("auction_date", "2024-06-02"), ("file", "p.csv", data)])
    assert st == 200, body
    assert body["auction_date"] == "2024-06-02"
    assert re.fullmatch(r"Runlist \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", body["name"])
    rows = cars_of(db, body["runlist_id"])
    # " 2019" is not a number (no trimming), "12a" neither, "+5" is
    assert sorted((r[0], r[3], r[2], r[1], r[6]) for r in rows) == [
        ("1HGCM82633A004352", 0, "Accord", "Honda", 0), ("2T1BURHE0JC000001", 2018, "Corolla", "Toyota", 5)]


def test_header_only_and_empty_files(server, token, db):
    st, body = upload(server, token, fields() + [("file", "h.csv", (HEADER + "\n").encode())])
    assert st == 200 and cars_of(db, body["runlist_id"]) == []
    assert summary_of(server.stdout())[-1] == "Total CSV Rows Read: 0\nSuccessfully Inserted: 0\nOmitted/Deleted: 0\n"
    before = len(summary_of(server.stdout()))
    st, body = upload(server, token, fields() + [("file", "e.csv", b"")])
    assert st == 200 and body["status"] == "pending"
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM runlists WHERE runlist_id = %s", (body["runlist_id"],))
        assert cur.fetchone() == (1,)
    assert len(summary_of(server.stdout())) == before  # no summary for an empty file


def test_error_answers(server, token):
    f = ("file", "r.csv", csv(2))
    unknown = str(uuid.uuid4())
    cases = [
        (fields(), 400, "file is required"),
        ([("file", "not a file part")] + fields(), 400, "file is required"),
        ([f, ("import_flow_id", FLOW_BY_HEADER), ("date", "2024-05-01")], 400, "auction_id is required"),
        ([f, ("auction_id", ""), ("date", "2024-05-01")], 400, "auction_id is required"),
        ([f, ("auction_id", "A")], 400, "date or auction_date is required"),
        ([f, ("auction_id", "A"), ("date", " "), ("auction_date", "\t")], 400, "date or auction_date is required"),
        (fields(flow=unknown) + [f], 500, "failed to get import flow: import flow not found"),
        (fields() + [("file", "bad.csv", (HEADER + "\n" + row(1) + "\nonly,three,fields\n").encode())], 500,
         "failed to read csv record: record on line 3: wrong number of fields"),
        (fields() + [("file", "bad.csv", b'VIN,"Make\n')], 500,
         'failed to read csv header: parse error on line 1, column 11: extraneous or missing " in quoted field'),
        (fields(date="not-a-date") + [f], 500,
         'failed to create runlist: 22007: invalid input syntax for type date: "not-a-date"'),
    ]
    for parts, status, text in cases:
        st, body = upload(server, token, parts)
        assert (st, body) == (status, {"error": text}), parts[:2]
    # the user guard comes first
    st, body = upload(server, "not.a.token", fields() + [f])
    assert st == 401


def test_upload_size_limit(start_server, env, token, db):
    # kept under the server's drain bound, so the refused body is read off and the
    # answer arrives on a clean connection
    srv = start_server(dict(env, TW_MAX_UPLOAD_BYTES="100000"), vpic=False)
    big = csv(1500)
    assert 100000 < len(big) < 200000
    a = auction()
    st, body = upload(srv, token, fields(auction_id=a) + [("file", "big.csv", big)])
    assert (st, body) == (413, {"error": "http: request body too large"})
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM runlists WHERE auction_id = %s", (a,))
        assert cur.fetchone() == (0,)
    # chunked, so the size shows only while the file streams into the import
    st, body = upload(srv, token, fields(auction_id=a) + [("file", "big.csv", big)], chunked=True)
    assert (st, body) == (413, {"error": "failed to read csv record: http: request body too large"})
    # within the limit, chunked
    st, body = upload(srv, token, fields() + [("file", "ok.csv", csv(100))], chunked=True)
    assert st == 200 and len(cars_of(db, body["runlist_id"])) == 100


def test_unopenable_upload(start_server, env, token):
    srv = start_server(dict(env, TMPDIR="/nonexistent-tw-tmp"), vpic=False)
    st, body = upload(srv, token, [("file", "r.csv", csv(3))] + fields())
    assert (st, body) == (400, {"error": "failed to open file"})


def test_links_failure_rolls_back_its_batch(server, token, db):
    """The database refuses the link of one car in the second batch: that batch's cars
    are deleted again, the first batch and the run list stay, the third never comes."""
    with db.cursor() as cur:
        cur.execute("""CREATE OR REPLACE FUNCTION public.tw_test_refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$
                       BEGIN
                         IF EXISTS (SELECT 1 FROM public.cars WHERE car_id = NEW.car_id AND vin LIKE 'POISON-%') THEN
                           RAISE EXCEPTION 'poisoned car %', NEW.car_id USING ERRCODE = '23514';
                         END IF;
                         RETURN NEW;
                       END $$""")
        cur.execute("DROP TRIGGER IF EXISTS tw_test_refuse_poison ON public.runlist_cars")
        cur.execute("""CREATE TRIGGER tw_test_refuse_poison BEFORE INSERT ON public.runlist_cars
                       FOR EACH ROW EXECUTE FUNCTION public.tw_test_refuse_poison()""")
    try:
        a = auction()
        prefix = "RB" + uuid.uuid4().hex[:5].upper()  # VINs of this test only
        st, body = upload(server, token, fields(auction_id=a) +
                          [("file", "p.csv", csv(1200, poison={742}, prefix=prefix))])
    finally:
        with db.cursor() as cur:
            cur.execute("DROP TRIGGER IF EXISTS tw_test_refuse_poison ON public.runlist_cars")
            cur.execute("DROP FUNCTION IF EXISTS public.tw_test_refuse_poison()")
    assert st == 500
    assert re.fullmatch(r"failed to insert runlist links batch: 23514: poisoned car [0-9a-f-]{36}", body["error"]), body
    with db.cursor() as cur:
        cur.execute("SELECT runlist_id, status FROM runlists WHERE auction_id = %s", (a,))
        (runlist_id, status), = cur.fetchall()
        assert status == "pending"
        cur.execute("SELECT count(*) FROM cars WHERE vin LIKE %s", (prefix + "%",))
        assert cur.fetchone() == (500,)  # the first batch; the second was deleted again
        cur.execute("SELECT count(*) FROM cars WHERE vin = 'POISON-742'")
        assert cur.fetchone() == (0,)
    rows = cars_of(db, runlist_id)
    assert len(rows) == 500 and rows[0][0] == f"{prefix}0000000000" and rows[-1][0] == f"{prefix}0000000499"
    out = server.stdout()
    assert "Batch insertion of links failed. Rolling back 500 cars...\n=== Import Summary ===\n" in out
    assert summary_of(out)[-1] == \
        "Total CSV Rows Read: 1000\nSuccessfully Inserted: 500\nOmitted/Deleted: 500\nSuccess Rate: 50.00%\n"


def test_cars_failure_writes_nothing_of_the_batch(server, token, db, stack, knobs):
    knobs(service="rest", path="/rest/v1/cars", status=503,
          body={"code": "PGRST000", "details": None, "hint": None, "message": "database unavailable"}, times=1)
    a = auction()
    st, body = upload(server, token, fields(auction_id=a) + [("file", "p.csv", csv(20))])
    assert (st, body) == (500, {"error": "failed to insert cars batch: PGRST000: database unavailable"})
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM runlist_cars l JOIN runlists r USING (runlist_id) WHERE r.auction_id = %s", (a,))
        assert cur.fetchone() == (0,)
    assert summary_of(server.stdout())[-1] == \
        "Total CSV Rows Read: 20\nSuccessfully Inserted: 0\nOmitted/Deleted: 0\nSuccess Rate: 0.00%\n"


def count_cars(db, prefix):
    with db.cursor() as cur:
        cur.execute("SELECT count(*) FROM cars WHERE vin LIKE %s", (prefix + "%",))
        return cur.fetchone()[0]


def vin_prefix():
    return "FT" + uuid.uuid4().hex[:5].upper()


LINKS_REFUSED = dict(service="rest", path="/rest/v1/runlist_cars", method="POST", status=500,
                     body={"code": "XX000", "details": None, "hint": None, "message": "links refused"}, times=1)
DELETE_REFUSED = dict(service="rest", path="/rest/v1/cars", method="DELETE", status=503,
                      body={"code": "PGRST000", "details": None, "hint": None, "message": "database unavailable"})


def test_rollback_retries_a_failed_delete(server, token, db, knobs):
    """The links fail and the first delete of their cars fails too: the retry deletes
    them, and the summary counts them as before."""
    knobs(**LINKS_REFUSED)
    knobs(**DELETE_REFUSED, times=1)
    prefix = vin_prefix()
    st, body = upload(server, token, fields() + [("file", "p.csv", csv(20, prefix=prefix))])
    assert (st, body) == (500, {"error": "failed to insert runlist links batch: XX000: links refused"})
    assert count_cars(db, prefix) == 0
    out = server.stdout()
    assert "Batch insertion of links failed. Rolling back 20 cars...\n=== Import Summary ===\n" in out
    assert summary_of(out)[-1] == \
        "Total CSV Rows Read: 20\nSuccessfully Inserted: 0\nOmitted/Deleted: 20\nSuccess Rate: 0.00%\n"
    assert "runlist import" not in server.stderr()


def test_rollback_that_cannot_delete_names_the_cars_left(server, token, db, stack, knobs):
    """Every delete fails: the summary deletes nothing, and one process-log line names
    the run list and every car left, so they can be removed by hand."""
    control(stack, "reset")  # a fresh request log
    knobs(**LINKS_REFUSED)
    knobs(**DELETE_REFUSED)
    prefix = vin_prefix()
    a = auction()
    try:
        st, body = upload(server, token, fields(auction_id=a) + [("file", "p.csv", csv(20, prefix=prefix))])
        assert (st, body) == (500, {"error": "failed to insert runlist links batch: XX000: links refused"})
        assert summary_of(server.stdout())[-1] == \
            "Total CSV Rows Read: 20\nSuccessfully Inserted: 0\nOmitted/Deleted: 0\nSuccess Rate: 0.00%\n"
        with db.cursor() as cur:
            cur.execute("SELECT runlist_id FROM runlists WHERE auction_id = %s", (a,))
            (runlist_id,), = cur.fetchall()
            cur.execute("SELECT car_id::text FROM cars WHERE vin LIKE %s", (prefix + "%",))
            left = {r[0] for r in cur.fetchall()}
        assert len(left) == 20
        lines = [ln for ln in server.stderr().splitlines() if "runlist import" in ln]
        assert len(lines) == 1, lines
        assert f"run list {runlist_id}: 20 cars" in lines[0]
        assert set(lines[0].rsplit(": ", 1)[1].split(",")) == left
        # retried with waits, not given up at the first failure
        assert len([e for e in rest_log(stack, "/rest/v1/cars") if e["method"] == "DELETE"]) >= 3
    finally:
        control(stack, "reset")
        with db.cursor() as cur:
            cur.execute("DELETE FROM cars WHERE vin LIKE %s", (prefix + "%",))


def test_stalled_call_ends_at_the_rest_time_limit(start_server, env, token, db, knobs):
    """With SUPABASE_REST_TIMEOUT_SECONDS a hung link insert fails after the limit like a
    transport error, and the batch's cars are rolled back."""
    srv = start_server(dict(env, SUPABASE_REST_TIMEOUT_SECONDS="1"), vpic=False)
    knobs(service="rest", path="/rest/v1/runlist_cars", fail="hang", times=1)
    prefix = vin_prefix()
    t0 = time.monotonic()
    st, body = upload(srv, token, fields() + [("file", "p.csv", csv(20, prefix=prefix))])
    took = time.monotonic() - t0
    assert st == 500
    assert re.fullmatch(r"failed to insert runlist links batch: POST http://\S+/rest/v1/runlist_cars: "
                        r"context deadline exceeded.*", body["error"]), body
    assert took >= 1.0
    assert count_cars(db, prefix) == 0
    assert summary_of(srv.stdout())[-1] == \
        "Total CSV Rows Read: 20\nSuccessfully Inserted: 0\nOmitted/Deleted: 20\nSuccess Rate: 0.00%\n"


def test_drain_rolls_back_an_import_cut_at_the_deadline(start_server, env, token, db, stack, knobs):
    """SIGTERM with a 2 s grace while a link insert hangs: the hung call is given up at
    the deadline, its batch is rolled back, and the process exits 0 with no car left
    without its links; the failure log says the answer could not be sent."""
    srv = start_server(dict(env, TW_SHUTDOWN_GRACE_SECONDS="2", TW_LOG_FAILURES="1"), vpic=False)
    control(stack, "reset")  # a fresh request log
    knobs(service="rest", path="/rest/v1/runlist_cars", fail="hang", times=1)
    prefix = vin_prefix()
    result = {}

    def go():
        try:
            result["answer"] = upload(srv, token, fields() + [("file", "p.csv", csv(700, prefix=prefix))])
        except Exception as e:  # the connection is cut at the deadline
            result["error"] = e

    t = threading.Thread(target=go)
    t.start()
    assert wait_for(lambda: rest_log(stack, "/rest/v1/runlist_cars"), timeout=30)
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.wait_exit(timeout=25) == 0
    t.join(timeout=10)
    assert "answer" not in result, result
    assert count_cars(db, prefix) == 0
    out = srv.stdout()
    assert "Batch insertion of links failed. Rolling back 500 cars...\n" in out
    assert summary_of(out)[-1] == \
        "Total CSV Rows Read: 500\nSuccessfully Inserted: 0\nOmitted/Deleted: 500\nSuccess Rate: 0.00%\n"
    err = srv.stderr()
    assert "1 cut off at the deadline" in err
    assert re.search(r"http: 500 not sent, the connection was already closed: failed to insert runlist links batch: "
                     r".*context canceled", err), err
    assert "500 answered" not in err
