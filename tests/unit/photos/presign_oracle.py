#!/usr/bin/python3
"""Prints botocore's presigned PUT URLs (path-style, SigV4) for the cases of
presign_test.cpp at the fixed instant 2024-03-05T06:07:08Z; the test keeps the
printed URLs. Run: /usr/bin/python3 tests/unit/photos/presign_oracle.py"""
import datetime
import types

import botocore.auth
import botocore.session
from botocore.config import Config

FIXED = datetime.datetime(2024, 3, 5, 6, 7, 8)


class _FrozenDateTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return FIXED


botocore.auth.datetime = types.SimpleNamespace(datetime=_FrozenDateTime)

# endpoint as the client addresses it, region, access key, secret, bucket, key, seconds
CASES = [
    ("http://127.0.0.1:9000", "us-east-1", "AKIDEXAMPLE", "devstack-secret", "photos",
     "7a1c0000-0000-4000-8000-000000000001/inventory/cars/c1/0f8fad5b-d9cb-469f-a165-70867728950e.jpg", 600),
    ("https://minio.example.com", "eu-central-1", "AK/with space", "s3cr3t/with+chars=", "tw-photos",
     "a b/\u00fc+%&?#=~.x", 3600),
    ("http://localhost", "us-east-1", "AKIDEXAMPLE", "devstack-secret", "photos", "k/x.bin", 600),
    ("https://minio.example.com:9443", "us-west-2", "AKIDEXAMPLE", "devstack-secret", "photos", "k/x.png", 604800),
    ("http://[::1]:9000", "us-east-1", "AKIDEXAMPLE", "devstack-secret", "photos", "k/.bin", 1),
]

session = botocore.session.get_session()
for endpoint, region, ak, sk, bucket, key, secs in CASES:
    client = session.create_client(
        "s3", endpoint_url=endpoint, region_name=region, aws_access_key_id=ak, aws_secret_access_key=sk,
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
    print(client.generate_presigned_url("put_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=secs))
