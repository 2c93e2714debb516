// Local check of Supabase access tokens: compact JWS, HS256 under the project's
// JWT secret, or ES256/RS256 under a public key of the project's JWK set.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tw {

// The three failure classes; the error text is "<class>: <detail>".
extern const ErrorIdentity ErrTokenMalformed;         // "token is malformed"
extern const ErrorIdentity ErrTokenSignatureInvalid;  // "token signature is invalid"
extern const ErrorIdentity ErrTokenInvalidClaims;     // "token has invalid claims"
// Texts of CheckSupabaseClaims.
extern const ErrorIdentity ErrWrongAudience;  // "wrong audience"
extern const ErrorIdentity ErrMissingSub;     // "missing sub"

// Verifies token and returns its claim set unchanged (numbers stay JSON numbers).
// Segments are unpadded base64url (RFC 7515); padding, line breaks and non-zero
// trailing bits are malformed. alg must be exactly "HS256"; the signature is
// compared in constant time; an empty secret fails every signature. exp must be
// after now and nbf not after now, both in whole seconds with no leeway (a
// fractional value is truncated); iat is ignored; a present time claim that is
// not a number is an invalid claim.
Result<Json> VerifyHS256(std::string_view token, std::string_view secret, std::int64_t nowUnixSeconds);

struct PublicJwk;

// Strict unpadded base64url (no padding, no line breaks, zero trailing bits).
std::optional<std::string> DecodeBase64URL(std::string_view in);

// A compact JWS split and decoded up to its signature, which is checked later.
// The views point into the token, which must outlive this.
struct JwsParts {
  Json header;
  Json claims;
  std::string_view signingInput;  // header "." claims, as received
  std::string_view signaturePart;
  // The kid of a token whose alg is ES256 or RS256 and whose kid is a string;
  // empty otherwise (such a token takes the HS256 path).
  std::string asymmetricKid;
};

// The malformed-token checks of VerifyHS256, in the same order with the same texts.
Result<JwsParts> ParseJws(std::string_view token);
// VerifyHS256 on a parsed token.
Result<Json> VerifyHS256(JwsParts parts, std::string_view secret, std::int64_t nowUnixSeconds);
// A token with an asymmetricKid, under the key found for that kid (null: none).
// No key, a key of the other type, or a bad signature are all refused as
// "token signature is invalid: signing method <alg> is invalid", the answer such a
// token got before public keys were known; the time claims are checked as for HS256.
Result<Json> VerifyWithPublicKey(JwsParts parts, const PublicJwk* key, std::int64_t nowUnixSeconds);

struct SupabaseIdentity {
  std::string userID;
  std::string userEmail;  // empty when the email claim is not a string
};

// aud must be exactly the string "authenticated" and sub a non-empty string.
Result<SupabaseIdentity> CheckSupabaseClaims(const Json& claims);

}  // namespace tw
