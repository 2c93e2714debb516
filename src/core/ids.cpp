/*
 * Turns 16 bytes into UUID text and draws single random characters. The bytes come from OpenSSL's
 * generator or a SHA-1 digest. All UUID paths end in one formatter, which stamps version and
 * variant into the caller's buffer before printing.
 */
#include "core/ids.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace tw::ids {
namespace {

// Sets the version nibble and the RFC 4122 variant, then writes 8-4-4-4-12.
std::string uuidText(unsigned char* b, unsigned version) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(36, '-');
  std::size_t o = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    s[o++] = kHex[b[i] >> 4];
    s[o++] = kHex[b[i] & 15];
  }
  return s;
}

}  // namespace

std::optional<std::string> RandomUUIDv4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return uuidText(b, 4);
}

std::string UUIDv4Batch::Next() {
  // The buffer starts out used up, so the first call fills it; one fill serves 4096 / 16 = 256
  // ids.
  if (pos_ + 16 > sizeof buf_) {
    if (RAND_bytes(buf_, sizeof buf_) != 1) throw std::runtime_error("crypto/rand: random source failed");
    pos_ = 0;
  }
  unsigned char* b = buf_ + pos_;
  pos_ += 16;
  return uuidText(b, 4);
}

std::string UUIDFromName(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return uuidText(d, 5);
}

std::optional<char> RandomChar(std::string_view alphabet) {
  // A 62-character alphabet gives 256 - 8 = 248, so bytes 248 to 255 are redrawn.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  for (;;) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return std::nullopt;
    if (b < limit) return alphabet[b % alphabet.size()];
  }
}

}  // namespace tw::ids
