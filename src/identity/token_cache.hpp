// Access tokens the local guard has already verified, so that a client sending the
// same token again costs a lookup instead of a signature check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json_writer.hpp"

namespace tw {

struct PublicJwk;

// What the guard needs of a verified token.
struct VerifiedToken {
  std::string userID;
  std::string userEmail;
  Json claims;
  std::int64_t exp = 0;  // whole seconds; the entry is dead from this second on
  // The key that verified it and its kid; null for an HS256 token.
  std::string kid;
  std::shared_ptr<const PublicJwk> key;
};

// Bounded, keyed by the token's exact bytes. An entry is returned only while now is
// before its exp (the verifier's own rule); when the cache is full the oldest entry
// goes. Safe to use from every I/O thread.
class VerifiedTokens {
 public:
  explicit VerifiedTokens(std::size_t capacity);

  std::shared_ptr<const VerifiedToken> Find(std::string_view token, std::int64_t now);
  void Put(std::string_view token, std::shared_ptr<const VerifiedToken> entry);
  void Erase(std::string_view token);
  std::size_t Size();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const VerifiedToken>, Hash, std::equal_to<>> map_;
  std::deque<std::string> order_;  // insertion order, for eviction; may hold erased keys
};

// The exp claim in whole seconds (fractions truncated, as the verifier compares it);
// nullopt when absent, not a number or out of range: such a token is not kept.
std::optional<std::int64_t> ExpiryOf(const Json& claims);

}  // namespace tw
