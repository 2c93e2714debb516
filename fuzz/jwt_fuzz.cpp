// VerifyHS256 on arbitrary tokens. The first byte picks one of two secrets so that
// both the empty-secret path and real HMAC checks are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/jwt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view secret = (data[0] & 1) ? std::string_view("fuzz-secret") : std::string_view();
  std::string_view token(reinterpret_cast<const char*>(data + 1), size - 1);
  auto claims = tw::VerifyHS256(token, secret, 1700000000);
  if (!claims) {
    const auto& e = claims.error();
    if (!is(e, tw::ErrTokenMalformed) && !is(e, tw::ErrTokenSignatureInvalid) && !is(e, tw::ErrTokenInvalidClaims))
      std::abort();
    return 0;
  }
  if (secret.empty() || !claims->is_object()) std::abort();
  (void)tw::CheckSupabaseClaims(*claims);
  return 0;
}
