// Identifiers: UUIDs in their 36-character lower-case text and short random
// codes, all drawn from the OS's cryptographic source.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::ids {

// A random version-4 UUID; nothing when the random source fails (the OpenSSL
// error queue is cleared).
std::optional<std::string> RandomUUIDv4();

// Version-4 UUIDs for bulk work (one per imported row): random bytes are read a
// few kilobytes at a time. Not thread-safe; Next throws std::runtime_error when
// the random source fails.
class UUIDv4Batch {
 public:
  std::string Next();

 private:
  unsigned char buf_[4096];
  std::size_t pos_ = sizeof buf_;
};

// A name-based UUID: SHA-1 of text (no namespace) with the version-5 and
// variant bits set, so the same text always gives the same id.
std::string UUIDFromName(std::string_view text);

// One character of alphabet drawn uniformly (by rejection, so no character is
// favoured); nothing when the random source fails. alphabet holds 1-256 bytes.
std::optional<char> RandomChar(std::string_view alphabet);

}  // namespace tw::ids
