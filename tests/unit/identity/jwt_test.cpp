/*
 * Feeds hand-made tokens to VerifyHS256 under a clock fixed at 1700000000 (kNow) and checks that
 * good ones yield their claims and bad ones an exact error text and error identity. Tokens come
 * from sign and hs256, so a row can carry a correct MAC and still be wrong in one chosen way. Rows
 * with undecodable claims keep a signature that does not fit them, which pins that claims are
 * decoded before the signature is compared. CheckSupabaseClaims is tested apart, on parsed JSON,
 * with no token or clock involved.
 */
#include "identity/jwt.hpp"

#include <gtest/gtest.h>
#include "identity/token_support.hpp"
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tw {
namespace {

using tw::identity::test_support::b64url;
using tw::identity::test_support::hs256;
using tw::identity::test_support::kNow;
using tw::identity::test_support::kSecret;
using tw::identity::test_support::sign;

// The raw literal leaves the object open so that one more member can be spliced in before the
// closing brace. An empty member adds no comma, which keeps the text valid JSON. The argument is
// pasted unparsed and must be a whole "key":value pair: "exp":0 gives
// {"aud":"authenticated","sub":"u-1","exp":0}.
std::string claimsWith(const std::string& member) {
  return R"({"aud":"authenticated","sub":"u-1")" + (member.empty() ? "" : "," + member) + "}";
}

// Holds the accepting side of each time limit. A token lives while exp, cut to whole seconds, is
// greater than now: 1700000001.5 becomes 1700000001 and passes. nbf may equal now. 1e300 does not
// fit a 64-bit integer and must still count as a later time. iat is not judged, whatever its value
// or type.
TEST(VerifyHS256, Accepts) {
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"no exp", hs256(claimsWith(""))},
      {"exp one second ahead", hs256(claimsWith(R"("exp":1700000001)"))},
      {"fractional exp truncated to a later second", hs256(claimsWith(R"("exp":1700000001.5)"))},
      {"nbf now", hs256(claimsWith(R"("nbf":1700000000)"))},
      {"nbf past", hs256(claimsWith(R"("nbf":1)"))},
      {"iat in the future is ignored", hs256(claimsWith(R"("iat":1800000000)"))},
      {"iat not a number is ignored", hs256(claimsWith(R"("iat":"x")"))},
      {"far-future exp", hs256(claimsWith(R"("exp":1e300)"))},
      {"header without typ", sign(R"({"alg":"HS256"})", claimsWith(""))},
  };
  for (const auto& c : cases) {
    auto got = VerifyHS256(c.token, kSecret, kNow);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a result that holds claims.
    EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
  }
}

// Guards the number handling of the claims. 18446744073709551615 is the largest unsigned 64-bit
// value; a detour through a double would round it up by one and change the text.
TEST(VerifyHS256, KeepsClaimsAsTheTokenCarriedThem) {
  // Keys in ascending order and compact, so the dump must give the same text back.
  const std::string claims =
      R"({"app_metadata":{"provider":"email"},"aud":"authenticated","big":18446744073709551615,)"
      R"("email":"a@b.c","exp":1700003600,"f":1.5,"neg":-7,"role":"authenticated","sub":"u-1"})";
  auto got = VerifyHS256(hs256(claims), kSecret, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Comparing the whole dump catches a lost, added or retyped member in one step, nested objects
  // included.
  EXPECT_EQ(got->dump(), claims);
  // These look at the stored number types, which a reader of the claims depends on: whole numbers
  // stay integers and 1.5 stays a float.
  EXPECT_TRUE((*got)["exp"].is_number_integer());
  EXPECT_TRUE((*got)["f"].is_number_float());
}

// Holds the refusing side. The HS512 row is correctly signed with the right secret, so it can fail
// on the algorithm alone; alg is matched with regard to case. An empty secret is refused even
// though the token was signed with that same empty key. exp equal to now is already expired, and
// 1700000000.9 is cut to 1700000000 and expires too. A time claim that is present but not a number
// is an error, not an absent claim.
TEST(VerifyHS256, Refuses) {
  // Expires an hour after kNow (1700003600 - 1700000000 = 3600), so rows built from it are not
  // refused for their age.
  const std::string good = hs256(claimsWith(R"("exp":1700003600)"));
  // Splits at the last dot: "h.c.s" gives the signed input "h.c" here and the signature "s" below.
  const std::string goodInput = good.substr(0, good.rfind('.'));
  const std::string goodSig = good.substr(good.rfind('.') + 1);
  // Well-formed claims naming another subject. Joined to goodSig they decode without error, so
  // what must refuse them is the signature comparison.
  const std::string otherClaims = b64url(R"({"aud":"authenticated","sub":"admin","exp":1700003600})");
  // Lacks the typ member that hs256 writes, so its encoded text differs from the header goodSig
  // was made over.
  const std::string header = b64url(R"({"alg":"HS256"})");
  // The last character of a 32-byte signature carries 2 unused bits.
  std::string sigLowBits = goodSig;
  // 43 characters hold 258 bits for the 256 of the MAC. The last one becomes B, which is value 1,
  // binary 000001, so its two spare bits are 01 and not 00. A lenient decoder would drop them and
  // let several texts stand for one signature; the expected result is a decoding error.
  sigLowBits.back() = sigLowBits.back() == 'A' ? 'B' : 'A' + 1;
  // Valid base64url of 31 bytes, one fewer than a SHA-256 MAC. It decodes, so the refusal must
  // read as an invalid signature and not as a malformed token.
  const std::string shortSig = b64url(std::string(31, 'x'));

  struct Case {
    const char* name;
    std::string token;
    // The secret given to the verifier, kept apart from the signing key so that a row can make the
    // two differ.
    std::string secret;
    // Held by pointer because is() is asked about this particular error object.
    const ErrorIdentity* cls;
    std::string want;
  } cases[] = {
      {"HS512 by the same secret", sign(R"({"alg":"HS512"})", claimsWith(""), kSecret, EVP_sha512()),
       std::string(kSecret), &ErrTokenSignatureInvalid, "token signature is invalid: signing method HS512 is invalid"},
      {"alg none", b64url(R"({"alg":"none"})") + "." + b64url(claimsWith("")) + ".", std::string(kSecret),
       &ErrTokenSignatureInvalid, "token signature is invalid: signing method none is invalid"},
      {"alg in lower case", sign(R"({"alg":"hs256"})", claimsWith("")), std::string(kSecret),
       &ErrTokenSignatureInvalid, "token signature is invalid: signing method hs256 is invalid"},
      {"no alg", sign(R"({"typ":"JWT"})", claimsWith("")), std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: signing method (alg) is unspecified"},
      {"alg not a string", sign(R"({"alg":256})", claimsWith("")), std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: signing method (alg) is unspecified"},
      {"wrong secret", good, "another-secret", &ErrTokenSignatureInvalid,
       "token signature is invalid: signature is invalid"},
      {"empty secret", hs256(claimsWith(""), ""), "", &ErrTokenSignatureInvalid,
       "token signature is invalid: signature is invalid"},
      {"tampered payload", header + "." + otherClaims + "." + goodSig, std::string(kSecret),
       &ErrTokenSignatureInvalid, "token signature is invalid: signature is invalid"},
      {"short signature", goodInput + "." + shortSig, std::string(kSecret), &ErrTokenSignatureInvalid,
       "token signature is invalid: signature is invalid"},
      {"empty signature", goodInput + ".", std::string(kSecret), &ErrTokenSignatureInvalid,
       "token signature is invalid: signature is invalid"},
      {"signature with set unused bits", goodInput + "." + sigLowBits, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not base64 decode signature"},
      {"padded signature", good + "=", std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not base64 decode signature"},
      {"exp one second in the past", hs256(claimsWith(R"("exp":1699999999)")), std::string(kSecret),
       &ErrTokenInvalidClaims, "token has invalid claims: token is expired"},
      {"exp now", hs256(claimsWith(R"("exp":1700000000)")), std::string(kSecret), &ErrTokenInvalidClaims,
       "token has invalid claims: token is expired"},
      {"fractional exp within this second", hs256(claimsWith(R"("exp":1700000000.9)")), std::string(kSecret),
       &ErrTokenInvalidClaims, "token has invalid claims: token is expired"},
      {"exp zero", hs256(claimsWith(R"("exp":0)")), std::string(kSecret), &ErrTokenInvalidClaims,
       "token has invalid claims: token is expired"},
      {"exp a string", hs256(claimsWith(R"("exp":"1800000000")")), std::string(kSecret), &ErrTokenInvalidClaims,
       "token has invalid claims: exp is invalid"},
      {"exp null", hs256(claimsWith(R"("exp":null)")), std::string(kSecret), &ErrTokenInvalidClaims,
       "token has invalid claims: exp is invalid"},
      {"nbf in the future", hs256(claimsWith(R"("nbf":1700000001)")), std::string(kSecret), &ErrTokenInvalidClaims,
       "token has invalid claims: token is not valid yet"},
      {"nbf a bool", hs256(claimsWith(R"("nbf":true)")), std::string(kSecret), &ErrTokenInvalidClaims,
       "token has invalid claims: nbf is invalid"},
      {"empty token", "", std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: token contains an invalid number of segments"},
      {"two segments", goodInput, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x", std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: token contains an invalid number of segments"},
      {"header not base64url", "eyJ+.e30." + goodSig, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not base64 decode header"},
      {"padded header", b64url(R"({"alg":"HS256"})") + "=." + b64url("{}") + ".", std::string(kSecret),
       &ErrTokenMalformed, "token is malformed: could not base64 decode header"},
      {"header not JSON", b64url("alg HS256") + ".e30." + goodSig, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not JSON decode header"},
      {"header a list", b64url(R"(["HS256"])") + ".e30." + goodSig, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not JSON decode header"},
      {"empty header", ".e30." + goodSig, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not JSON decode header"},
      {"claims not base64url", header + ".e30*." + goodSig, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not base64 decode claim"},
      {"claims not JSON", header + "." + b64url("{\"sub\":") + "." + goodSig, std::string(kSecret),
       &ErrTokenMalformed, "token is malformed: could not JSON decode claim"},
      {"claims a number", header + "." + b64url("42") + "." + goodSig, std::string(kSecret), &ErrTokenMalformed,
       "token is malformed: could not JSON decode claim"},
  };
  for (const auto& c : cases) {
    auto got = VerifyHS256(c.token, c.secret, kNow);
    // Stops the test at the first token wrongly accepted, because the lines below read an error
    // that would not exist.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    // Callers can branch on the identity while the text is for people, so a right text with a
    // wrong identity still has to fail.
    EXPECT_TRUE(is(got.error(), *c.cls)) << c.name;
  }
}

// The audience is judged before the subject: {"sub":""} breaks both rules and must report the
// audience. aud has to be the exact string, so a list holding it or a capital letter is refused.
// sub has to be a non-empty string. email is optional, and a value of another type counts as empty
// instead of failing the check.
TEST(CheckSupabaseClaims, AudienceAndSubject) {
  struct Case {
    const char* claims;
    // Set in rows that must pass, where err is null; empty in rows that must fail, where err names
    // the reason. The loop picks its branch by this field, so err is not dereferenced for a
    // passing row.
    std::optional<SupabaseIdentity> want;
    const ErrorIdentity* err;
  } cases[] = {
      {R"({"aud":"authenticated","sub":"u-1","email":"a@b.c"})", SupabaseIdentity{"u-1", "a@b.c"}, nullptr},
      {R"({"aud":"authenticated","sub":"u-1","email":7})", SupabaseIdentity{"u-1", ""}, nullptr},
      {R"({"aud":"authenticated","sub":"u-1"})", SupabaseIdentity{"u-1", ""}, nullptr},
      {R"({"aud":["authenticated"],"sub":"u-1"})", std::nullopt, &ErrWrongAudience},
      {R"({"aud":"anon","sub":"u-1"})", std::nullopt, &ErrWrongAudience},
      {R"({"aud":"Authenticated","sub":"u-1"})", std::nullopt, &ErrWrongAudience},
      {R"({"sub":"u-1"})", std::nullopt, &ErrWrongAudience},
      {R"({"sub":""})", std::nullopt, &ErrWrongAudience},
      {R"({"aud":"authenticated","sub":""})", std::nullopt, &ErrMissingSub},
      {R"({"aud":"authenticated","sub":12})", std::nullopt, &ErrMissingSub},
      {R"({"aud":"authenticated"})", std::nullopt, &ErrMissingSub},
  };
  for (const auto& c : cases) {
    auto got = CheckSupabaseClaims(Json::parse(c.claims));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.claims << ": " << got.error().text();
      EXPECT_EQ(got->userID, c.want->userID) << c.claims;
      EXPECT_EQ(got->userEmail, c.want->userEmail) << c.claims;
    } else {
      ASSERT_FALSE(got.has_value()) << c.claims;
      // The text must be the identity's own, without a prefix such as the "token has invalid
      // claims: " seen from VerifyHS256.
      EXPECT_EQ(got.error().text(), c.err->text) << c.claims;
      EXPECT_TRUE(is(got.error(), *c.err)) << c.claims;
    }
  }
}

}  // namespace
}  // namespace tw
