// ParseJwkSet on arbitrary key-set answers, then every key it keeps checks a
// signature over the input (which must fail): no crash, no key of another type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/jwks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto set = tw::ParseJwkSet(body);
  if (!set) return 0;
  for (const auto& [kid, key] : *set) {
    if (kid.empty() || !key || !key->key) std::abort();
    if (tw::VerifyJwsSignature(*key, body, body.substr(0, 64))) std::abort();
  }
  return 0;
}
