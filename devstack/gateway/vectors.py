"""Deterministic text embeddings: hashed character trigrams and words.

Similar texts share trigrams and so land close together; the same text always
gives the same vector, in any process.
"""
import hashlib
import math
import re

_TOKEN = re.compile(r"[a-z0-9]+")


def _slot(feature, dim):
    n = int.from_bytes(hashlib.blake2b(feature.encode("utf-8"), digest_size=8).digest(), "little")
    return n % dim, (1.0 if (n >> 40) & 1 else -1.0)


def embed_text(text, dim=768):
    norm_text = " ".join(str(text).lower().split())
    v = [0.0] * dim
    padded = f"  {norm_text}  "
    for i in range(len(padded) - 2):
        idx, sign = _slot("t:" + padded[i:i + 3], dim)
        v[idx] += sign
    for tok in _TOKEN.findall(norm_text):
        idx, sign = _slot("w:" + tok, dim)
        v[idx] += 2.0 * sign
    length = math.sqrt(sum(x * x for x in v))
    if length == 0:
        v[0] = 1.0
        return v
    return [round(x / length, 6) for x in v]


def cosine(a, b):
    n = min(len(a), len(b))
    dot = sum(a[i] * b[i] for i in range(n))
    na = math.sqrt(sum(a[i] * a[i] for i in range(n)))
    nb = math.sqrt(sum(b[i] * b[i] for i in range(n)))
    return 0.0 if na == 0 or nb == 0 else dot / (na * nb)
