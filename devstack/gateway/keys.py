"""The project's keys, as the hosted project has them in either of its two modes.

legacy: the API keys are HS256 JWTs (role anon / service_role) signed with the JWT
        secret, and so are user access tokens; the JWK set is empty.
new:    the API keys are opaque publishable/secret keys (sb_publishable_... acts as
        anon, sb_secret_... as service_role), sent only as `apikey`; user access
        tokens are ES256-signed with a P-256 key named by a kid, whose public half is
        the JWK set. The legacy keys and secret keep working, as on a project that has
        not switched them off yet.
"""
import base64

import jwt
from cryptography.hazmat.primitives import serialization

PUBLISHABLE_PREFIX = "sb_publishable_"
SECRET_PREFIX = "sb_secret_"
HS_ALGS = ["HS256", "HS384", "HS512"]


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def is_opaque_key(value):
    return value.startswith(PUBLISHABLE_PREFIX) or value.startswith(SECRET_PREFIX)


class ProjectKeys:
    def __init__(self, cfg):
        self.mode = cfg.get("key_mode", "legacy")
        self.secret = cfg["jwt_secret"]
        # apikey value -> the role it acts as without a bearer token (None: a JWT key,
        # whose own role claim decides)
        self.api_keys = {cfg["anon_key"]: None, cfg["service_key"]: None}
        self.kid = None
        self._private = None
        self._public = None
        if self.mode == "new":
            self.api_keys[cfg["publishable_key"]] = "anon"
            self.api_keys[cfg["secret_key"]] = "service_role"
            self.kid = cfg["signing_kid"]
            with open(cfg["signing_key_file"], "rb") as f:
                self._private = serialization.load_pem_private_key(f.read(), password=None)
            self._public = self._private.public_key()

    def valid_apikey(self, value):
        return value in self.api_keys

    def opaque_role(self, apikey):
        """anon / service_role for a publishable / secret key; None for a JWT key."""
        return self.api_keys.get(apikey)

    def sign_access_token(self, claims):
        if self.mode == "new":
            return jwt.encode(claims, self._private, algorithm="ES256", headers={"kid": self.kid, "typ": "JWT"})
        return jwt.encode(claims, self.secret, algorithm="HS256", headers={"kid": "devstack", "typ": "JWT"})

    def verify_key_for(self, token, hs_algs):
        """(key, algorithms) that may verify this token, or None. HS tokens take the
        secret; an ES256 token must name the stack's kid. Raises jwt.PyJWTError for a
        header that does not parse."""
        header = jwt.get_unverified_header(token)
        alg = header.get("alg")
        if alg in hs_algs:
            return self.secret, hs_algs
        if alg == "ES256" and self._public is not None and header.get("kid") == self.kid:
            return self._public, ["ES256"]
        return None

    def jwks(self):
        if self._public is None:
            return {"keys": []}
        # Coordinates at their full 32 bytes: a JWK with a shorter one (what dropping
        # leading zero bytes gives for about one key in 128) is not a valid P-256 key.
        nums = self._public.public_numbers()
        jwk = {"kty": "EC", "crv": "P-256", "x": _b64url(nums.x.to_bytes(32, "big")),
               "y": _b64url(nums.y.to_bytes(32, "big")),
               "kid": self.kid, "alg": "ES256", "use": "sig", "key_ops": ["verify"]}
        return {"keys": [jwk]}
