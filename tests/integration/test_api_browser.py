"""The complete API document and the API browser, as a newcomer meets them: the
document is a valid OpenAPI 3.1 document (checked against the official schema from
npm), and a real headless Chromium opens the browser, sees every operation, signs in
through Authorize and decodes a VIN with "Try it out"."""
import copy
import json
import os
import re
import shutil
from pathlib import Path

import pytest

from conftest import ROOT, server_env, sign_in

SCHEMAS = ROOT / "web" / "node_modules" / "@apidevtools" / "openapi-schemas" / "schemas" / "v3.1"
ARTIFACTS = Path(os.environ.get("TW_TEST_ARTIFACTS", ROOT / "build" / "test-artifacts"))
HONDA = "1HGCM82633A004352"  # decodes to a 2003 Honda Accord in the vPIC data
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
WAIT = 60  # seconds; generous for a loaded two-core machine


def openapi_validator():
    """A Draft 2020-12 validator of the official OpenAPI 3.1 schema (schema-base also
    checks every Schema Object against the OpenAPI dialect), references resolved
    from the npm package's files only."""
    import jsonschema

    def load(rel):
        return json.loads((SCHEMAS / rel).read_text())

    full = load("schema.json")
    base = load("schema-base.json")
    # The published schema-base spells the key of its dialect reference '$ref"' (a
    # stray quote), which leaves Schema Objects unchecked; read it as meant.
    meta = base["$defs"]["schema"]
    if '$ref"' in meta:
        meta["$ref"] = meta.pop('$ref"')
    store = {s["$id"]: s for s in (full, base, load("dialect/base.schema.json"), load("meta/base.schema.json"))}
    resolver = jsonschema.RefResolver.from_schema(base, store=store)
    return jsonschema.Draft202012Validator(base, resolver=resolver)


def fetch_document(srv):
    st, hdr, body = srv.request("GET", "/swagger/openapi.json")
    assert st == 200
    assert hdr["Content-Type"].startswith("application/json")
    return json.loads(body)


def operations(doc):
    return {(m, path) for path, item in doc["paths"].items() for m in METHODS if m in item}


def test_document_is_valid_openapi_31(start_server, stack):
    srv = start_server(server_env(stack))
    doc = fetch_document(srv)
    assert doc["openapi"].startswith("3.1.")
    assert doc["servers"][0]["url"] == "/v1"
    validator = openapi_validator()
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    assert not errors, "\n".join(f"{list(e.absolute_path)}: {e.message}" for e in errors[:10])

    # The check has teeth: a broken document, and a Schema Object that breaks the
    # dialect (reached only through $dynamicRef), are both refused.
    broken = copy.deepcopy(doc)
    del broken["info"]
    assert not validator.is_valid(broken)
    bad_schema = copy.deepcopy(doc)
    bad_schema["components"]["schemas"]["ErrorAnswer"]["type"] = 5
    assert not validator.is_valid(bad_schema)

    # doc.json is still served beside it, untouched in kind.
    st, _, body = srv.request("GET", "/swagger/doc.json")
    assert st == 200 and json.loads(body)["swagger"] == "2.0"


# Requests whose real answers the document must list, example for example.
REAL_ANSWERS = [
    # method, path below /v1, with the token, body
    ("GET", "/vin/decode/SHORT", True, None),
    ("GET", "/vin/decode/ZZZZZZZZZZZZZZZZZ", True, None),
    ("GET", f"/vin/decode/{HONDA}", False, None),
    ("GET", f"/vin/decode/{HONDA}", "not-a-token", None),
    ("POST", "/admin/wipe-tenant", True, None),
    ("POST", "/ai/notifications", True, None),
    ("POST", "/runlists/upload", True, None),
    ("POST", "/inventory/cars/c1/photos/presign", True, b""),
    ("POST", "/onboarding/invites", True, b""),
    ("POST", "/onboarding/tenants/join", True, b"{}"),
    ("GET", "/onboarding/signup/intent", True, None),
    ("GET", "/health", False, None),
]
# The same against a server with object storage and an OpenRouter key, where the
# photo and gateway routes are built.
BUILT_ANSWERS = [
    ("GET", "/ai/openrouter/models", False, None),
    ("POST", "/inventory/cars/c1/photos/presign", True, b""),
    ("POST", "/inventory/cars/c1/photos/presign", True, b"{}"),
    ("POST", "/inspection/i1/photos/presign", True, b'{"filename": 7}'),
    ("POST", "/inspection/i1/photos/finalize", True, b'{"photo_id": "p1", "width": -1}'),
    ("POST", "/inventory/cars/c1/photos/finalize", True, b"{}"),
]
MINIO_KEYS = ("MINIO_ENDPOINT", "MINIO_ACCESS_KEY", "MINIO_SECRET_KEY", "MINIO_BUCKET", "MINIO_REGION",
              "MINIO_USE_SSL")


def operation_for(doc, method, path):
    for template, item in doc["paths"].items():
        pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(template)) + "$"
        if re.match(pattern, path) and method.lower() in item:
            return item[method.lower()]
    raise AssertionError(f"no operation for {method} {path}")


def test_documented_answers_are_the_real_ones(start_server, stack):
    token = sign_in(stack)
    plain = start_server(server_env(stack))
    built = start_server(server_env(stack, TARNWICK_DESKTOP_LOCAL_API="1",
                                    OPENROUTER_API_KEY=stack["DEVSTACK_OPENROUTER_API_KEY"],
                                    **{k: stack[k] for k in MINIO_KEYS}), vpic=False)
    doc = fetch_document(plain)
    assert fetch_document(built) == doc  # the same rows in every configuration
    for srv, (method, path, auth, body) in [(plain, a) for a in REAL_ANSWERS] + [(built, a) for a in BUILT_ANSWERS]:
        headers = {}
        if auth:
            headers["Authorization"] = "Bearer " + (token if auth is True else auth)
        if body is not None:
            headers["Content-Type"] = "application/json"
        st, _, raw = srv.request(method, "/v1" + path, headers, body)
        answer = json.loads(raw)
        responses = operation_for(doc, method, path)["responses"]
        assert str(st) in responses, (method, path, st, answer)
        media = responses[str(st)]["content"]["application/json"]
        if "examples" in media:
            listed = [e["value"] for e in media["examples"].values()]
            assert answer in listed, (method, path, st, answer)
        else:  # a success: its members are the schema's
            name = media["schema"]["$ref"].rsplit("/", 1)[1]
            schema = doc["components"]["schemas"][name]
            assert set(schema.get("required", [])) <= set(answer) <= set(schema["properties"]), (path, answer)


@pytest.fixture
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    opts = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1400,2400"):
        opts.add_argument(arg)
    chromium = shutil.which("chromium")
    if chromium:
        opts.binary_location = chromium
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    try:
        yield driver
    finally:
        driver.quit()


def test_browser_lists_every_route_and_tries_the_vin_route(start_server, stack, browser):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait

    srv = start_server(server_env(stack, VIN_NHTSA_FALLBACK_ENABLED="false"))
    expected = operations(fetch_document(srv))
    token = sign_in(stack)
    wait = WebDriverWait(browser, WAIT)
    shot = ARTIFACTS / "api-browser.png"
    ARTIFACTS.mkdir(parents=True, exist_ok=True)

    try:
        browser.get(f"http://127.0.0.1:{srv.port}/swagger/index.html")

        # Every operation of the document is rendered (the complete document is the default).
        def rendered(driver):
            found = driver.execute_script("""
                return Array.from(document.querySelectorAll('.opblock')).map(b => {
                  const m = Array.from(b.classList).find(c => c.startsWith('opblock-') && c !== 'opblock-deprecated');
                  const p = b.querySelector('.opblock-summary-path');
                  return [m ? m.slice(8) : '', p ? p.getAttribute('data-path') : ''];
                });""")
            got = {(m, p) for m, p in found}
            return got if got >= expected else False
        got = wait.until(rendered)
        assert got == expected
        # The fixed doc.json stays selectable beside it.
        choices = [o.text for o in browser.find_elements(By.CSS_SELECTOR, ".topbar select option")]
        assert len(choices) == 2 and "OpenAPI 3.1" in choices[0] and "doc.json" in choices[1], choices

        # Authorize with the token.
        browser.find_element(By.CSS_SELECTOR, ".auth-wrapper .authorize").click()
        field = wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, ".modal-ux input")))
        field.send_keys(token)
        browser.find_element(By.CSS_SELECTOR, ".modal-ux .auth-btn-wrapper .authorize").click()
        wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, ".modal-ux .btn-done"))).click()
        wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, ".modal-ux")))

        # Try it out on the VIN route.
        block = browser.find_element(
            By.XPATH, "//div[contains(@class,'opblock-get')][.//*[@data-path='/vin/decode/{vin}']]")
        block.find_element(By.CSS_SELECTOR, ".opblock-summary").click()
        wait.until(lambda d: block.find_elements(By.CSS_SELECTOR, ".try-out__btn"))
        block.find_element(By.CSS_SELECTOR, ".try-out__btn").click()
        vin = wait.until(lambda d: block.find_element(By.CSS_SELECTOR, "input[placeholder='vin']"))
        vin.send_keys(HONDA)
        block.find_element(By.CSS_SELECTOR, ".execute").click()

        def answered(_):
            cells = block.find_elements(By.CSS_SELECTOR, ".live-responses-table tbody .response-col_status")
            return cells[0].text.strip() if cells and cells[0].text.strip() else False
        assert wait.until(answered) == "200"
        body = block.find_element(By.CSS_SELECTOR, ".live-responses-table tbody .response-col_description pre")
        wait.until(lambda d: '"make"' in body.text)
        answer = json.loads(body.text)
        assert (answer["vin"], answer["make"], answer["model"], answer["year"]) == (HONDA, "Honda", "Accord", 2003)
        # The request went to the page's own host below /v1, with the token.
        curl = block.find_element(By.CSS_SELECTOR, ".curl-command").text
        assert f"http://127.0.0.1:{srv.port}/v1/vin/decode/{HONDA}" in curl
        assert "Authorization: Bearer " + token in curl
        browser.execute_script("arguments[0].scrollIntoView()", block)
    finally:
        try:
            browser.save_screenshot(str(shot))
            print(f"API browser screenshot: {shot}")
        except Exception as e:  # a browser that died: the test's own failure tells more
            print(f"no screenshot: {e}")
