// Local check of Supabase access tokens: compact JWS, HS256 only, under the
// project's JWT secret.
#pragma once
#include <cstdint>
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

struct SupabaseIdentity {
  std::string userID;
  std::string userEmail;  // empty when the email claim is not a string
};

// aud must be exactly the string "authenticated" and sub a non-empty string.
Result<SupabaseIdentity> CheckSupabaseClaims(const Json& claims);

}  // namespace tw
