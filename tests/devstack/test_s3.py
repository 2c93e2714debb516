"""The object store: presigned PUTs checked with botocore's signer, public reads."""
import datetime
import os
import types
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

import botocore.auth
import botocore.session
import pytest
import requests
from botocore.config import Config


def presigner(env, secret=None, region=None, access=None):
    session = botocore.session.get_session()
    return session.create_client(
        "s3", endpoint_url="http://" + env["MINIO_ENDPOINT"], region_name=region or env["MINIO_REGION"],
        aws_access_key_id=access or env["MINIO_ACCESS_KEY"],
        aws_secret_access_key=secret or env["MINIO_SECRET_KEY"],
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))


def presign(env, key, expires=600, bucket=None, **kw):
    return presigner(env, **kw).generate_presigned_url(
        "put_object", Params={"Bucket": bucket or env["MINIO_BUCKET"], "Key": key}, ExpiresIn=expires)


def public(env, key):
    from urllib.parse import quote
    return f"http://{env['MINIO_ENDPOINT']}/{env['MINIO_BUCKET']}/{quote(key, safe='/~')}"


def with_query(url, **changes):
    parts = urlsplit(url)
    q = dict(parse_qsl(parts.query, keep_blank_values=True))
    for k, v in changes.items():
        if v is None:
            q.pop(k, None)
        else:
            q[k] = v
    return urlunsplit(parts._replace(query=urlencode(q)))


def error_code(resp):
    return resp.text.split("<Code>")[1].split("</Code>")[0]


def test_env_names_the_store(env):
    assert env["MINIO_ENDPOINT"].startswith("127.0.0.1:")
    assert env["MINIO_USE_SSL"] == "false" and env["MINIO_REGION"] == "us-east-1"
    assert len(env["MINIO_SECRET_KEY"]) >= 32 and env["MINIO_BUCKET"]


# Keys as the server makes them, and one with every kind of character that needs
# escaping in a path (dot segments are left out: HTTP clients resolve them).
@pytest.mark.parametrize("key", ["t1/inventory/cars/c1/photo.jpg", "a b/\u00fc+%&=~;x?#.PNG"])
def test_presigned_put_then_public_get(env, key):
    body = os.urandom(3000)
    r = requests.put(presign(env, key), data=body, headers={"Content-Type": "image/x-test"}, timeout=10)
    assert r.status_code == 200, r.text
    etag = r.headers["ETag"]
    assert etag.startswith('"') and etag.endswith('"')

    got = requests.get(public(env, key), timeout=10)
    assert got.status_code == 200
    assert got.content == body
    assert got.headers["Content-Type"] == "image/x-test" and got.headers["ETag"] == etag
    head = requests.head(public(env, key), timeout=10)
    assert head.status_code == 200 and head.headers["Content-Length"] == str(len(body))


def frozen(instant):
    class _DT(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return instant
    return types.SimpleNamespace(datetime=_DT)


def test_refusals(env, monkeypatch):
    key = "refused/k.bin"
    url = presign(env, key)
    cases = [
        ("no signature", f"http://{env['MINIO_ENDPOINT']}/{env['MINIO_BUCKET']}/{key}", 403, "AccessDenied"),
        ("wrong secret", presign(env, key, secret="not-the-secret"), 403, "SignatureDoesNotMatch"),
        ("unknown key id", presign(env, key, access="someone-else"), 403, "InvalidAccessKeyId"),
        ("other region", presign(env, key, region="eu-west-1"), 400, "AuthorizationQueryParametersError"),
        ("tampered signature", with_query(url, **{"X-Amz-Signature": "0" * 64}), 403, "SignatureDoesNotMatch"),
        ("longer validity", with_query(url, **{"X-Amz-Expires": "601"}), 403, "SignatureDoesNotMatch"),
        ("other object", url.replace("/refused/k.bin", "/refused/other.bin"), 403, "SignatureDoesNotMatch"),
        ("other bucket", presign(env, key, bucket="other-bucket"), 404, "NoSuchBucket"),
        ("missing date", with_query(url, **{"X-Amz-Date": None}), 400, "AuthorizationQueryParametersError"),
    ]
    # Signed two hours ago for one hour: expired. Signed an hour ahead: not valid yet.
    now = datetime.datetime.utcnow()
    monkeypatch.setattr(botocore.auth, "datetime", frozen(now - datetime.timedelta(hours=2)))
    cases.append(("expired", presign(env, key, expires=3600), 403, "AccessDenied"))
    monkeypatch.setattr(botocore.auth, "datetime", frozen(now + datetime.timedelta(hours=1)))
    cases.append(("from the future", presign(env, key), 403, "AccessDenied"))
    monkeypatch.undo()

    for name, bad, status, code in cases:
        r = requests.put(bad, data=b"nope", timeout=10)
        assert (r.status_code, error_code(r)) == (status, code), name
    assert requests.get(public(env, key), timeout=10).status_code == 404
    # Reading needs no signature; writing without one is refused above.
    assert error_code(requests.get(public(env, "missing/k"), timeout=10)) == "NoSuchKey"
    r = requests.delete(public(env, key), timeout=10)
    assert r.status_code == 405


def test_browser_preflight(env):
    r = requests.options(presign(env, "k"), headers={"Origin": "http://app.local",
                                                     "Access-Control-Request-Method": "PUT",
                                                     "Access-Control-Request-Headers": "content-type"}, timeout=10)
    assert r.status_code == 200
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert "PUT" in r.headers["Access-Control-Allow-Methods"]
    assert r.headers["Access-Control-Allow-Headers"] == "content-type"
