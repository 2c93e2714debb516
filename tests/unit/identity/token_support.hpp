// Test-side token making, independent of the server's own decoder.
#pragma once
#include <openssl/evp.h>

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

}  // namespace tw::identity::test_support
