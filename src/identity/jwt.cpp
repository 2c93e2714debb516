/*
 * Checks a compact JWS locally, without I/O: ParseJws splits the token and decodes header and
 * claims, then VerifyHS256 or VerifyWithPublicKey checks the algorithm, the signature and the time
 * claims, in that order. The parsed parts are passed by value so that the claims can be moved out
 * to the caller. Their views still point into the token text, which has to live until verification
 * ends. CheckSupabaseClaims is a separate last step that verifies nothing itself, so it belongs
 * after a successful verification.
 */
#include "identity/jwt.hpp"

#include "identity/jwks.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace tw {

const ErrorIdentity ErrTokenMalformed{"token is malformed"};
const ErrorIdentity ErrTokenSignatureInvalid{"token signature is invalid"};
const ErrorIdentity ErrTokenInvalidClaims{"token has invalid claims"};
const ErrorIdentity ErrWrongAudience{"wrong audience"};
const ErrorIdentity ErrMissingSub{"missing sub"};

namespace {

// The class stays attached to the error while the text carries both parts, as in "token has
// invalid claims: token is expired".
std::unexpected<Error> fail(const ErrorIdentity& cls, std::string_view detail) {
  return Fail(Error(cls, fmt::format("{}: {}", cls.text, detail)));
}

// The result is the 6-bit value of the character, or -1. '=', '+' and '/' give -1 too, which is
// how padding and the standard base64 alphabet are refused.
int b64urlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict unpadded base64url: one encoding per byte string, so a signature cannot
// be varied in its unused low bits.
std::optional<std::string> decodeSegment(std::string_view in) {
  // A remainder of one character carries 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64urlValue(c);
    if (v < 0) return std::nullopt;
    // acc is not masked: old bits shift out of the top of the unsigned value, and at most 12 low
    // bits are in use at a time. "TQ" gives 19 and 16, so acc is 1232; shifted right by 4 that is
    // 77, the byte 'M', with 4 zero bits left over.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover bits must be zero. "TR" would also yield 'M' but leaves a 1 behind, so it is
  // refused; with no bits left the mask is 0 and the test passes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Parse errors come back as a discarded value instead of an exception; a valid array, string or
// number is refused as well.
std::optional<Json> decodeObject(std::string_view bytes) {
  Json j = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Sign of (claim - now) with the claim truncated to whole seconds; nullopt when the
// claim is not a number.
std::optional<int> compareToNow(const Json& v, std::int64_t now) {
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // Read as signed, a claim of 2^63 or more could turn negative and look long past; here it
  // compares as later than now.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (now < 0 || u > static_cast<std::uint64_t>(now)) return 1;
    return u == static_cast<std::uint64_t>(now) ? 0 : -1;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    return i < now ? -1 : (i > now ? 1 : 0);
  }
  if (v.is_number_float()) {
    // The comparison stays in double, so a huge claim is not forced into an integer that cannot
    // hold it. With now at 100, a claim of 100.9 truncates to 100 and counts as equal.
    double t = std::trunc(v.get<double>());
    auto n = static_cast<double>(now);
    return t < n ? -1 : (t > n ? 1 : 0);
  }
  return std::nullopt;
}

// An absent claim is skipped. The boundaries differ: at now = 100 an exp of 100 is already
// expired, while an nbf of 100 is already valid.
Status checkTimes(const Json& claims, std::int64_t now) {
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    auto c = compareToNow(*exp, now);
    if (!c) return fail(ErrTokenInvalidClaims, "exp is invalid");
    if (*c <= 0) return fail(ErrTokenInvalidClaims, "token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    auto c = compareToNow(*nbf, now);
    if (!c) return fail(ErrTokenInvalidClaims, "nbf is invalid");
    if (*c > 0) return fail(ErrTokenInvalidClaims, "token is not valid yet");
  }
  return {};
}

}  // namespace

std::optional<std::string> DecodeBase64URL(std::string_view in) { return decodeSegment(in); }

Result<JwsParts> ParseJws(std::string_view token) {
  size_t d1 = token.find('.');
  // Without a first dot, npos is passed on as it is; npos + 1 would wrap to 0 and restart the
  // search at the beginning.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return fail(ErrTokenMalformed, "token contains an invalid number of segments");
  std::string_view headerPart = token.substr(0, d1);
  std::string_view claimsPart = token.substr(d1 + 1, d2 - d1 - 1);

  auto headerBytes = decodeSegment(headerPart);
  if (!headerBytes) return fail(ErrTokenMalformed, "could not base64 decode header");
  auto header = decodeObject(*headerBytes);
  if (!header) return fail(ErrTokenMalformed, "could not JSON decode header");
  auto claimBytes = decodeSegment(claimsPart);
  if (!claimBytes) return fail(ErrTokenMalformed, "could not base64 decode claim");
  auto claims = decodeObject(*claimBytes);
  if (!claims) return fail(ErrTokenMalformed, "could not JSON decode claim");

  JwsParts p;
  p.header = std::move(*header);
  p.claims = std::move(*claims);
  // The signature covers the encoded text as received, so the input is cut from the token and not
  // rebuilt from the decoded JSON.
  p.signingInput = token.substr(0, d2);
  // Left encoded on purpose: the verifiers look at alg first, so a wrong alg is reported before a
  // badly encoded signature. An empty signature part also gets through here.
  p.signaturePart = token.substr(d2 + 1);
  auto alg = p.header.find("alg");
  auto kid = p.header.find("kid");
  // An empty kid string leaves asymmetricKid empty, just like a missing one.
  if (alg != p.header.end() && alg->is_string() && kid != p.header.end() && kid->is_string()) {
    const auto& a = alg->get_ref<const std::string&>();
    if (a == "ES256" || a == "RS256") p.asymmetricKid = kid->get<std::string>();
  }
  return p;
}

Result<Json> VerifyHS256(std::string_view token, std::string_view secret, std::int64_t now) {
  auto parts = ParseJws(token);
  if (!parts) return Fail(std::move(parts.error()));
  return VerifyHS256(std::move(*parts), secret, now);
}

// Claim problems are reported only once the signature holds, so a forged token with an old exp is
// answered with the signature error.
Result<Json> VerifyHS256(JwsParts p, std::string_view secret, std::int64_t now) {
  auto alg = p.header.find("alg");
  if (alg == p.header.end() || !alg->is_string()) return fail(ErrTokenMalformed, "signing method (alg) is unspecified");
  // The match is exact and case-sensitive, so a token naming another algorithm never reaches the
  // HMAC with the shared secret.
  if (alg->get_ref<const std::string&>() != "HS256")
    return fail(ErrTokenSignatureInvalid, fmt::format("signing method {} is invalid", alg->get_ref<const std::string&>()));

  auto sig = decodeSegment(p.signaturePart);
  if (!sig) return fail(ErrTokenMalformed, "could not base64 decode signature");
  // An empty key would let anyone sign; refuse it like a wrong signature.
  if (secret.empty() || secret.size() > INT_MAX) return fail(ErrTokenSignatureInvalid, "signature is invalid");
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  // HMAC takes the key length as int; the size limit above keeps this cast from narrowing.
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(p.signingInput.data()), p.signingInput.size(), mac.data(), &macLen))
    return fail(ErrTokenSignatureInvalid, "could not compute the signature");
  // The length test has to come first, since CRYPTO_memcmp reads macLen bytes from both buffers.
  // SHA-256 gives 32 bytes, which is 43 base64url characters.
  if (sig->size() != macLen || CRYPTO_memcmp(sig->data(), mac.data(), macLen) != 0)
    return fail(ErrTokenSignatureInvalid, "signature is invalid");

  if (auto st = checkTimes(p.claims, now); !st) return Fail(std::move(st.error()));
  return std::move(p.claims);
}

// The key is only borrowed for the call, and null stands for no key found. A signature that is not
// valid base64url is malformed, unlike the other signature failures, which share one refusal text.
Result<Json> VerifyWithPublicKey(JwsParts p, const PublicJwk* key, std::int64_t now) {
  auto alg = p.header.find("alg");
  if (alg == p.header.end() || !alg->is_string()) return fail(ErrTokenMalformed, "signing method (alg) is unspecified");
  // name refers into p.header and refused() reads it later, so the header must stay in place until
  // the last refusal.
  const std::string& name = alg->get_ref<const std::string&>();
  auto refused = [&] { return fail(ErrTokenSignatureInvalid, fmt::format("signing method {} is invalid", name)); };
  // The key's type alone decides the algorithm; no extension header is understood.
  if (!key || name != AlgName(key->alg) || p.header.contains("crit")) return refused();
  auto sig = decodeSegment(p.signaturePart);
  if (!sig) return fail(ErrTokenMalformed, "could not base64 decode signature");
  if (!VerifyJwsSignature(*key, p.signingInput, *sig)) return refused();
  if (auto st = checkTimes(p.claims, now); !st) return Fail(std::move(st.error()));
  return std::move(p.claims);
}

// aud has to be a plain string, so an array such as ["authenticated"] is refused. aud is tested
// before sub, and a missing or non-string email is no failure.
Result<SupabaseIdentity> CheckSupabaseClaims(const Json& claims) {
  auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string() || aud->get_ref<const std::string&>() != "authenticated")
    return Fail(ErrWrongAudience);
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty())
    return Fail(ErrMissingSub);
  SupabaseIdentity id;
  id.userID = sub->get<std::string>();
  if (auto email = claims.find("email"); email != claims.end() && email->is_string()) id.userEmail = email->get<std::string>();
  return id;
}

}  // namespace tw
