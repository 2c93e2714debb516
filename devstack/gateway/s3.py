"""A small S3-compatible object store for the local stack: python3 -m gateway.s3 CONFIG.json

Path-style addressing, one bucket. A PUT must carry a SigV4 query signature
(a presigned URL); the signature is recomputed with botocore's own signer for
the same request and compared, so botocore is the judge of what the server
hands out. Objects are kept under the configured folder and served back
without authentication at their public address (GET/HEAD /bucket/key).

CONFIG: {"port", "access_key", "secret_key", "bucket", "region", "data_dir",
"max_object_bytes" (optional, default 64 MiB)}.
"""
import asyncio
import datetime
import hashlib
import hmac
import json
import logging
import os
import signal
import sys
import tempfile
import uuid
from urllib.parse import parse_qsl, unquote, urlencode
from xml.sax.saxutils import escape

from aiohttp import web
from botocore.auth import S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_PARAMS = ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders",
               "X-Amz-Signature")
MAX_EXPIRES = 7 * 24 * 3600
# how far in the future X-Amz-Date may lie (clock skew)
MAX_SKEW = datetime.timedelta(minutes=15)
AMZ_DATE = "%Y%m%dT%H%M%SZ"


class S3Error(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def error_response(request, err):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>'
            f"<Code>{escape(err.code)}</Code><Message>{escape(err.message)}</Message>"
            f"<Resource>{escape(request.path)}</Resource><RequestId>{uuid.uuid4().hex[:16].upper()}</RequestId>"
            "</Error>")
    return web.Response(status=err.status, text=body if request.method != "HEAD" else None,
                        content_type="application/xml")


def split_raw(request):
    """The path exactly as received (still percent-encoded) and the query pairs."""
    raw = request.raw_path
    path, _, query = raw.partition("?")
    return path, parse_qsl(query, keep_blank_values=True)


def object_of(cfg, path):
    """(bucket, key) of a path-style address."""
    parts = path.lstrip("/").split("/", 1)
    bucket = unquote(parts[0])
    key = unquote(parts[1]) if len(parts) > 1 else ""
    if bucket != cfg["bucket"]:
        raise S3Error(404, "NoSuchBucket", "The specified bucket does not exist")
    if not key:
        raise S3Error(400, "InvalidRequest", "An object key is required")
    return bucket, key


def verify_presigned(cfg, request, path, pairs, now=None):
    """Raises S3Error unless the request carries a valid SigV4 query signature."""
    params = dict(pairs)
    if "X-Amz-Signature" not in params and "X-Amz-Credential" not in params:
        raise S3Error(403, "AccessDenied", "Access Denied")
    missing = [k for k in AUTH_PARAMS if not params.get(k)]
    if missing:
        raise S3Error(400, "AuthorizationQueryParametersError",
                      f"Query-string authentication requires {', '.join(missing)}")
    if params["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
        raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"")
    cred = params["X-Amz-Credential"].split("/")
    if len(cred) != 5 or cred[3] != "s3" or cred[4] != "aws4_request":
        raise S3Error(400, "AuthorizationQueryParametersError", "Error parsing the X-Amz-Credential parameter")
    access_key, date, region = cred[0], cred[1], cred[2]
    if not hmac.compare_digest(access_key.encode(), cfg["access_key"].encode()):
        raise S3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
    if region != cfg["region"]:
        raise S3Error(400, "AuthorizationQueryParametersError",
                      f"Error parsing the X-Amz-Credential parameter; the region '{region}' is wrong; "
                      f"expecting '{cfg['region']}'")
    amz_date = params["X-Amz-Date"]
    try:
        signed_at = datetime.datetime.strptime(amz_date, AMZ_DATE).replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Date must be in the ISO8601 Long Format")
    if date != amz_date[:8]:
        raise S3Error(400, "AuthorizationQueryParametersError",
                      "The date in the credential does not match X-Amz-Date")
    try:
        expires = int(params["X-Amz-Expires"])
    except ValueError:
        raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Expires should be a number")
    if not 1 <= expires <= MAX_EXPIRES:
        raise S3Error(400, "AuthorizationQueryParametersError",
                      "X-Amz-Expires must be between 1 and 604800 seconds")
    now = now or datetime.datetime.now(datetime.timezone.utc)
    if now > signed_at + datetime.timedelta(seconds=expires):
        raise S3Error(403, "AccessDenied", "Request has expired")
    if signed_at > now + MAX_SKEW:
        raise S3Error(403, "AccessDenied", "Request is not valid yet")
    signed = params["X-Amz-SignedHeaders"].split(";")
    if "host" not in signed:
        raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-SignedHeaders must include host")
    headers = {}
    for name in signed:
        if name == "host":
            continue
        if name not in request.headers:
            raise S3Error(403, "SignatureDoesNotMatch", f"Signed header {name} is missing")
        headers[name] = request.headers[name]

    # The same request handed to botocore's presigner: the operation's own query
    # parameters stay, the auth parameters are made again by the signer.
    op_params = [(k, v) for k, v in pairs if k not in AUTH_PARAMS]
    url = f"http://{request.host}{path}"
    if op_params:
        url += "?" + urlencode(op_params)
    aws = AWSRequest(method=request.method, url=url, headers=headers)
    aws.context["timestamp"] = amz_date
    signer = S3SigV4QueryAuth(Credentials(access_key, cfg["secret_key"]), "s3", region, expires=expires)
    signer._modify_request_before_signing(aws)
    canonical = signer.canonical_request(aws)
    expected = signer.signature(signer.string_to_sign(aws, canonical), aws)
    resigned = dict(parse_qsl(aws.url.partition("?")[2], keep_blank_values=True))
    if resigned.get("X-Amz-SignedHeaders") != params["X-Amz-SignedHeaders"] or \
            not hmac.compare_digest(expected.encode(), params["X-Amz-Signature"].encode()):
        raise S3Error(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided. "
                      "Check your key and signing method.")


class Store:
    """Objects as files named by the hash of their key, with a JSON sidecar."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)

    def _paths(self, bucket, key):
        name = hashlib.sha256(f"{bucket}/{key}".encode()).hexdigest()
        folder = os.path.join(self.root, bucket)
        return os.path.join(folder, name), os.path.join(folder, name + ".json")

    async def put(self, bucket, key, content, content_type, limit):
        data_path, meta_path = self._paths(bucket, key)
        os.makedirs(os.path.dirname(data_path), exist_ok=True)
        md5 = hashlib.md5()
        size = 0
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(data_path), prefix=".upload-")
        try:
            with os.fdopen(fd, "wb") as f:
                async for chunk in content.iter_chunked(1 << 16):
                    size += len(chunk)
                    if size > limit:
                        raise S3Error(400, "EntityTooLarge",
                                      "Your proposed upload exceeds the maximum allowed object size.")
                    md5.update(chunk)
                    f.write(chunk)
            meta = {"key": key, "content_type": content_type, "etag": md5.hexdigest(), "size": size,
                    "last_modified": datetime.datetime.now(datetime.timezone.utc).strftime(
                        "%a, %d %b %Y %H:%M:%S GMT")}
            os.replace(tmp, data_path)
            tmp = None
            with open(meta_path + ".tmp", "w") as f:
                json.dump(meta, f)
            os.replace(meta_path + ".tmp", meta_path)
            return meta
        finally:
            if tmp:
                os.unlink(tmp)

    def get(self, bucket, key):
        data_path, meta_path = self._paths(bucket, key)
        try:
            with open(meta_path) as f:
                meta = json.load(f)
        except FileNotFoundError:
            return None, None
        return data_path, meta


def cors(resp):
    if resp.prepared:
        return resp
    resp.headers["Access-Control-Allow-Origin"] = "*"
    resp.headers["Access-Control-Expose-Headers"] = "ETag"
    return resp


def build_app(cfg):
    store = Store(cfg["data_dir"])
    limit = int(cfg.get("max_object_bytes") or 64 << 20)

    async def handle(request):
        try:
            return cors(await dispatch(request))
        except S3Error as e:
            return cors(error_response(request, e))

    async def dispatch(request):
        path, pairs = split_raw(request)
        if path == "/" and request.method in ("GET", "HEAD"):
            body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult><Buckets><Bucket>'
                    f"<Name>{escape(cfg['bucket'])}</Name></Bucket></Buckets></ListAllMyBucketsResult>")
            return web.Response(text=body, content_type="application/xml")
        if request.method == "OPTIONS":
            resp = web.Response(status=200)
            resp.headers["Access-Control-Allow-Methods"] = "GET, PUT, HEAD"
            resp.headers["Access-Control-Allow-Headers"] = request.headers.get("Access-Control-Request-Headers", "*")
            return resp
        bucket, key = object_of(cfg, path)
        if request.method == "PUT":
            verify_presigned(cfg, request, path, pairs)
            ctype = request.headers.get("Content-Type") or "application/octet-stream"
            meta = await store.put(bucket, key, request.content, ctype, limit)
            return web.Response(status=200, headers={"ETag": f"\"{meta['etag']}\""})
        if request.method in ("GET", "HEAD"):
            data_path, meta = store.get(bucket, key)
            if meta is None:
                raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
            headers = {"ETag": f"\"{meta['etag']}\"", "Last-Modified": meta["last_modified"],
                       "Content-Type": meta["content_type"]}
            headers["Content-Length"] = str(meta["size"])
            if request.method == "HEAD":
                return web.Response(status=200, headers=headers)
            resp = cors(web.StreamResponse(status=200, headers=headers))
            await resp.prepare(request)
            with open(data_path, "rb") as f:
                while chunk := f.read(1 << 16):
                    await resp.write(chunk)
            await resp.write_eof()
            return resp
        raise S3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")

    app = web.Application(client_max_size=limit)
    app.router.add_route("*", "/{tail:.*}", handle)
    return app


async def main(path):
    with open(path) as f:
        cfg = json.load(f)
    runner = web.AppRunner(build_app(cfg), access_log=None, handle_signals=False)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", cfg["port"], reuse_address=True).start()
    print(f"s3 endpoint on 127.0.0.1:{cfg['port']}, bucket {cfg['bucket']}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    asyncio.run(main(sys.argv[1]))
