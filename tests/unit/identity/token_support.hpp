// Test-side token making, independent of the server's own decoder.
#pragma once
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include <string>
#include <string_view>

namespace tw::identity::test_support {

// Unpadded base64url (RFC 7515) through OpenSSL's plain base64.
inline std::string b64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The clock and the HMAC secret the tests sign with.
constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kSecret = "super-secret-jwt-token-with-at-least-32-characters";

// A compact token over the exact header and claim texts given, signed by HMAC.
inline std::string sign(std::string_view header, std::string_view claims, std::string_view key = kSecret,
                        const EVP_MD* md = EVP_sha256()) {
  std::string input = b64url(header) + "." + b64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

inline std::string hs256(std::string_view claims, std::string_view key = kSecret) {
  return sign(R"({"alg":"HS256","typ":"JWT"})", claims, key);
}

}  // namespace tw::identity::test_support
