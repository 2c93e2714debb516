"""The project's secrets: database passwords, the HS256 secret and the JWT API keys signed
with it, and the new kind (publishable/secret keys and a P-256 signing key with its kid)."""
import json
import os
import secrets

from .util import random_hex, write_private

TEN_YEARS = 315360000


def database_secrets(state, fresh, keep_keys):
    """Passwords and the JWT secret: new with a fresh cluster (the secret kept with
    --keep-keys, so tokens signed before a restart stay valid), else the cluster's own.
    DEVSTACK_JWT_SECRET, when set, is the secret."""
    path = os.path.join(state, "secrets.json")
    override = os.environ.get("DEVSTACK_JWT_SECRET", "")
    if not fresh:
        with open(path) as f:
            d = json.load(f)
        if override:
            d["jwt_secret"] = override
        return d
    jwt_secret = override
    if not jwt_secret and keep_keys:
        try:
            with open(path) as f:
                jwt_secret = json.load(f).get("jwt_secret", "")
        except (OSError, ValueError):
            pass
    d = {"superuser_password": random_hex(16), "authenticator_password": random_hex(16),
         "jwt_secret": jwt_secret or random_hex(32)}
    write_private(path, json.dumps(d))
    return d


def api_keys(jwt_secret):
    """(anon key, service-role key): long-lived HS256 JWTs like the hosted project's."""
    from mint_token import mint
    return tuple(mint(jwt_secret, exp_in=TEN_YEARS, role=role, iss="supabase") for role in ("anon", "service_role"))


def new_keys(state, reuse):
    """The publishable/secret keys and the signing kid; the PEM is STATE_DIR/signing-key.pem.
    Made anew unless reuse is asked for and both files are there."""
    path = os.path.join(state, "new-keys.json")
    pem = os.path.join(state, "signing-key.pem")
    if not (reuse and os.path.exists(path) and os.path.exists(pem)):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        key = ec.generate_private_key(ec.SECP256R1())
        write_private(pem, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()).decode())
        write_private(path, json.dumps({
            "publishable_key": "sb_publishable_" + secrets.token_urlsafe(24).replace("-", "x"),
            "secret_key": "sb_secret_" + secrets.token_urlsafe(24).replace("-", "x"),
            "signing_kid": secrets.token_hex(8)}))
    with open(path) as f:
        return json.load(f)
