// The project's JWK set: public keys that verify ES256/RS256 access tokens,
// fetched from the authentication service and cached in memory.
#pragma once
#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace tw::net {
class Event;
}

namespace tw {

enum class JwsAlg { ES256, RS256 };
std::string_view AlgName(JwsAlg alg);

// One usable key. Its type pins the algorithm: EC P-256 only with ES256, RSA of
// at least 2048 bits only with RS256.
struct PublicJwk {
  JwsAlg alg = JwsAlg::ES256;
  std::shared_ptr<EVP_PKEY> key;
};

using JwkSet = std::unordered_map<std::string, std::shared_ptr<const PublicJwk>>;

// Reads {"keys":[...]}. Keys that cannot verify tokens here are left out: no
// string kid, a symmetric or other type, another curve, RSA below 2048 bits, a
// "use" other than "sig", an "alg" other than the one the type pins, or a
// malformed or off-curve point. A body that is not such an object is an error.
Result<JwkSet> ParseJwkSet(std::string_view body);

// The signature of a compact JWS (ES256: raw r||s, 64 bytes; RS256: PKCS#1 v1.5
// over SHA-256) under key.
bool VerifyJwsSignature(const PublicJwk& key, std::string_view signingInput, std::string_view signature);

// The DER form (SEQUENCE of two INTEGERs) of an ES256 signature in JOSE form (r||s,
// 64 bytes); empty for another length.
std::string EcdsaDerFromJose(std::string_view rs);

// How long a fetched set stays fresh: Cache-Control max-age clamped to
// [minimum, maximum]; no-store/no-cache give the minimum, no max-age the fallback.
std::chrono::seconds JwksLifetime(const std::string* cacheControl, std::chrono::seconds minimum,
                                  std::chrono::seconds maximum, std::chrono::seconds fallback);

// Finds the public key for a kid; null when there is none (unknown kid, key set
// unreachable or malformed).
class JwkSource {
 public:
  virtual ~JwkSource() = default;
  virtual Task<std::shared_ptr<const PublicJwk>> Find(std::string kid) = 0;
};

struct JwksOptions {
  std::string url;
  // Sent as apikey when set (the project's public key), in case the project's
  // gateway wants one in front of the auth service.
  std::string apiKey;
  std::chrono::milliseconds fetchTimeout{3000};
  std::chrono::seconds minLifetime{30};
  std::chrono::seconds maxLifetime{3600};
  // Without a max-age.
  std::chrono::seconds defaultLifetime{600};
  // Fetches (answered or not) are at least this far apart.
  std::chrono::seconds refetchInterval{30};
  // A key set is a few hundred bytes; anything far larger is refused unread.
  std::size_t maxBodyBytes = 256 * 1024;
};

// The set is fetched on the first token that needs it, again when it goes stale,
// and early when an unknown kid arrives (a rotation), but never twice within
// refetchInterval. Concurrent finds that need a fetch share one. A failed fetch
// keeps the keys that are still fresh. Safe to use from every I/O thread. Owned by
// a shared_ptr: a fetch runs on its own, so a request that goes away mid-fetch
// cannot leave the others waiting.
class JwksCache final : public JwkSource, public std::enable_shared_from_this<JwksCache> {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  JwksCache(std::shared_ptr<net::HttpClient> http, JwksOptions opt, SteadyNow now = {});
  ~JwksCache() override;

  Task<std::shared_ptr<const PublicJwk>> Find(std::string kid) override;

 private:
  std::shared_ptr<const PublicJwk> lookup(const std::string& kid) const;  // under mu_
  Task<void> fetch();
  static Task<void> runFetch(std::shared_ptr<JwksCache> self);

  std::shared_ptr<net::HttpClient> http_;
  JwksOptions opt_;
  SteadyNow now_;

  std::mutex mu_;
  JwkSet keys_;
  std::chrono::steady_clock::time_point freshUntil_{};
  std::chrono::steady_clock::time_point lastFetch_{};
  bool fetchedOnce_ = false;
  bool inFlight_ = false;
  std::vector<std::shared_ptr<net::Event>> waiters_;
};

}  // namespace tw
