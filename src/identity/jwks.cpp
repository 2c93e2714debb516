/*
 * Turns a JSON Web Key Set into checked OpenSSL public keys, verifies ES256 and RS256 signatures
 * with them, and caches the set fetched over HTTP. A find that meets a stale set or an unknown kid
 * starts a fetch or joins the one running, then looks again once the fetch has stored its result
 * and woken the waiters. The mutex guards the key map, its expiry and the fetch state, and is
 * released before any co_await. Keys are handed out as shared pointers, so replacing the set does
 * not invalidate one in use.
 */
#include "identity/jwks.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <optional>

#include "core/json_writer.hpp"
#include "identity/jwt.hpp"
#include "net/event.hpp"
#include "core/text.hpp"

namespace tw {
namespace {

// Work is bounded however large a set the service sends.
constexpr std::size_t kMaxKeysRead = 64;
constexpr int kMinRSABits = 2048;
constexpr int kMaxRSABits = 8192;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

const EVP_MD* sha256() {
  // Fetched once: the implicit fetch behind EVP_sha256() costs a lookup per call.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A member of another JSON type counts as absent, so get never meets a type it would throw on.
std::optional<std::string> member(const Json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> bytesMember(const Json& jwk, const char* name) {
  auto v = member(jwk, name);
  if (!v || v->empty()) return std::nullopt;
  return DecodeBase64URL(*v);
}

// Builds the key from parameters, then runs OpenSSL's own public-key check (an
// EC point must lie on the curve).
std::shared_ptr<EVP_PKEY> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  // fromdata hands over ownership through raw; the shared_ptr takes it at once, so a failed check
  // below still frees the key.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::shared_ptr<EVP_PKEY> ecKey(const Json& jwk) {
  // A missing crv is nullopt, which compares unequal to the name and is refused too.
  if (member(jwk, "crv") != "P-256") return nullptr;
  auto x = bytesMember(jwk, "x");
  auto y = bytesMember(jwk, "y");
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  // Both halves are exactly 32 bytes, so the point is 1 + 32 + 32 = 65 bytes and the x/y boundary
  // is fixed. The builder keeps only a pointer to these bytes until fromParams converts it, so
  // point must live until then.
  std::string point = "\x04" + *x + *y;  // uncompressed form
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  return fromParams("EC", bld.get());
}

std::shared_ptr<EVP_PKEY> rsaKey(const Json& jwk) {
  auto n = bytesMember(jwk, "n");
  auto e = bytesMember(jwk, "e");
  // Bounds the sizes before any big-number work: 8192 / 8 + 1 = 1025 bytes allows the largest
  // modulus one leading zero byte. The exact limit is the bit count below.
  if (!n || !e || n->size() > kMaxRSABits / 8 + 1 || e->size() > 8) return nullptr;
  auto bn = [](const std::string& b) {
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
  };
  BnPtr bnN = bn(*n), bnE = bn(*e);
  if (!bnN || !bnE) return nullptr;
  // Leading zero bytes do not count: 257 bytes made of a zero and then a byte with its high bit
  // set are 2048 bits.
  int bits = BN_num_bits(bnN.get());
  if (bits < kMinRSABits || bits > kMaxRSABits) return nullptr;
  // The builder refers to bnN and bnE until it is converted, so both must stay alive through
  // fromParams.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1)
    return nullptr;
  return fromParams("RSA", bld.get());
}

// The key type alone picks the algorithm. use and alg may be missing, but when present they must
// agree with it: an RSA key marked RS512 is skipped, not used as RS256. The key is built last,
// after the cheap checks.
std::shared_ptr<const PublicJwk> usableKey(const Json& jwk) {
  auto kty = member(jwk, "kty");
  if (!kty) return nullptr;
  auto k = std::make_shared<PublicJwk>();
  if (*kty == "EC") k->alg = JwsAlg::ES256;
  else if (*kty == "RSA") k->alg = JwsAlg::RS256;
  else return nullptr;  // oct, OKP and anything else never verify a token here
  if (auto use = jwk.find("use"); use != jwk.end() && *use != "sig") return nullptr;
  if (auto alg = jwk.find("alg"); alg != jwk.end() && *alg != AlgName(k->alg)) return nullptr;
  k->key = k->alg == JwsAlg::ES256 ? ecKey(jwk) : rsaKey(jwk);
  if (!k->key) return nullptr;
  return k;
}

}  // namespace

std::string_view AlgName(JwsAlg alg) { return alg == JwsAlg::ES256 ? "ES256" : "RS256"; }

// Only a wrong outer shape is an error. Unusable entries are skipped one by one, so success can
// also mean an empty set.
Result<JwkSet> ParseJwkSet(std::string_view body) {
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("key set is not a JSON object");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return Fail("key set has no keys array");
  JwkSet set;
  std::size_t read = 0;
  for (const auto& jwk : *keys) {
    // Counts every entry, usable or not, so the 65th ends the loop.
    if (++read > kMaxKeysRead) break;
    if (!jwk.is_object()) continue;
    auto kid = member(jwk, "kid");
    // The first usable key with a given kid wins; an unusable one before it does not claim the
    // kid.
    if (!kid || kid->empty() || set.contains(*kid)) continue;
    if (auto k = usableKey(jwk)) set.emplace(std::move(*kid), std::move(k));
  }
  return set;
}

namespace {

// A P-256 signature in JOSE form (r||s, 32 bytes each) as the DER SEQUENCE of two
// INTEGERs OpenSSL verifies: minimal length, a zero byte before a set high bit.
std::size_t es256Der(const unsigned char* rs, unsigned char (&out)[72]) {
  // Leaves room for the SEQUENCE header, filled in last when the length is known. The worst case
  // is 2 + 2 * (2 + 33) = 72 bytes, the size of out.
  std::size_t n = 2;
  for (int half = 0; half < 2; ++half) {
    const unsigned char* v = rs + 32 * half;
    std::size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    // DER integers are signed, so a set high bit would read as negative. A half starting 00 80 has
    // skip 1 and pad set, giving length 32 - 1 + 1 = 32. The skip stops at 31, so an all-zero half
    // still encodes as one zero byte.
    bool pad = (v[skip] & 0x80) != 0;
    std::size_t len = 32 - skip + (pad ? 1 : 0);
    out[n++] = 0x02;
    out[n++] = static_cast<unsigned char>(len);
    if (pad) out[n++] = 0;
    std::memcpy(out + n, v + skip, 32 - skip);
    n += 32 - skip;
  }
  out[0] = 0x30;
  // At most 70, so the one-byte length form is enough.
  out[1] = static_cast<unsigned char>(n - 2);
  return n;
}

// Verify contexts prepared once per key and thread (a context is not shared between
// threads). A context holds a reference to its key, so a pointer here cannot be
// reused by another key while it is listed; a handful of keys are live at once.
EVP_PKEY_CTX* es256Context(EVP_PKEY* key) {
  thread_local std::vector<std::pair<EVP_PKEY*, std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>>> prepared;
  for (auto& [k, ctx] : prepared)
    if (k == key) return ctx.get();
  // Clearing also drops the references that keep replaced keys alive. The returned pointer
  // therefore holds only until a later call on this thread; the verifier uses it up without
  // suspending in between.
  if (prepared.size() >= 8) prepared.clear();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return nullptr;
  prepared.emplace_back(key, std::move(ctx));
  return prepared.back().second.get();
}

}  // namespace

std::string EcdsaDerFromJose(std::string_view rs) {
  if (rs.size() != 64) return {};
  unsigned char der[72];
  std::size_t n = es256Der(reinterpret_cast<const unsigned char*>(rs.data()), der);
  return std::string(reinterpret_cast<const char*>(der), n);
}

// The algorithm comes from the key, not from the caller. Any OpenSSL error counts as a failed
// verification, hence the comparisons with 1 rather than a test for non-zero, which a negative
// error code would pass.
bool VerifyJwsSignature(const PublicJwk& key, std::string_view signingInput, std::string_view signature) {
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  const auto* input = reinterpret_cast<const unsigned char*>(signingInput.data());
  if (key.alg == JwsAlg::ES256) {
    if (signature.size() != 64) return false;
    EVP_PKEY_CTX* ctx = es256Context(key.key.get());
    if (!ctx) return false;
    unsigned char der[72];
    std::size_t derLen = es256Der(sig, der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // EVP_PKEY_verify takes a finished digest, so the input is hashed here first; the RSA path
    // below hashes and verifies in one call.
    if (EVP_Digest(input, signingInput.size(), digest, &digestLen, sha256(), nullptr) != 1) return false;
    return EVP_PKEY_verify(ctx, der, derLen, digest, digestLen) == 1;
  }
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  if (static_cast<int>(signature.size()) != EVP_PKEY_get_size(key.key.get())) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, sha256(), nullptr, key.key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig, signature.size(), input, signingInput.size()) == 1;
}

// Requires minimum <= maximum, as std::clamp does. no-store or no-cache gives the minimum wherever
// it stands in the header; otherwise the last well-formed max-age counts, and without one the
// fallback.
std::chrono::seconds JwksLifetime(const std::string* cacheControl, std::chrono::seconds minimum,
                                  std::chrono::seconds maximum, std::chrono::seconds fallback) {
  auto clamp = [&](std::chrono::seconds s) { return std::clamp(s, minimum, maximum); };
  if (!cacheControl) return clamp(fallback);
  std::optional<std::int64_t> maxAge;
  std::string_view rest = *cacheControl;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string d = text::ToLowerAscii(text::TrimOWS(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (d == "no-store" || d == "no-cache") return minimum;
    if (d.starts_with("max-age=")) {
      std::string_view v = std::string_view(d).substr(8);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.empty()) continue;
      std::int64_t n = 0;
      bool ok = true;
      for (char c : v) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        // With a maximum of 3600, "99999" grows to 9999 and then stays there, so a long digit
        // string cannot overflow; the final clamp makes it 3600.
        n = n > maximum.count() ? n : n * 10 + (c - '0');  // saturates past the maximum
      }
      if (ok) maxAge = n;
    }
  }
  return clamp(maxAge ? std::chrono::seconds(*maxAge) : fallback);
}

JwksCache::JwksCache(std::shared_ptr<net::HttpClient> http, JwksOptions opt, SteadyNow now)
    : http_(std::move(http)), opt_(std::move(opt)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

JwksCache::~JwksCache() = default;

std::shared_ptr<const PublicJwk> JwksCache::lookup(const std::string& kid) const {
  auto it = keys_.find(kid);
  return it == keys_.end() ? nullptr : it->second;
}

// Returns null when the kid is still unknown after a fetch, or when the last fetch began too
// recently to start another. kid is taken by value because the coroutine needs it after
// suspending. The cache must be owned by a shared_ptr, for shared_from_this.
Task<std::shared_ptr<const PublicJwk>> JwksCache::Find(std::string kid) {
  bool mayFetch = true;
  for (;;) {
    auto wake = std::make_shared<net::Event>();
    bool start = false;
    {
      std::lock_guard lk(mu_);
      auto t = now_();
      // Past its expiry the set is not consulted, even if refreshing it fails.
      if (t < freshUntil_)
        if (auto k = lookup(kid)) co_return k;
      if (!inFlight_) {
        // The interval runs from the start of the last fetch, failed ones included, so a run of
        // unknown kids or an unreachable service does not cause a request per find.
        if (!mayFetch || (fetchedOnce_ && t - lastFetch_ < opt_.refetchInterval)) co_return nullptr;
        inFlight_ = true;
        fetchedOnce_ = true;
        lastFetch_ = t;
        start = true;
      }
      // Queued under the same lock that saw or set inFlight_, so the fetch cannot finish in
      // between and miss this waiter.
      waiters_.push_back(wake);
    }
    if (start) {
      auto ex = co_await asio::this_coro::executor;
      auto task = runFetch(shared_from_this());
      asio::co_spawn(ex, std::move(task), asio::detached);
    }
    // One look after the fetch this find waited for; never a second fetch.
    mayFetch = false;
    co_await wake->Wait();
  }
}

// The coroutine frame holds self, so the cache outlives the fetch even if its other owners let go
// meanwhile.
Task<void> JwksCache::runFetch(std::shared_ptr<JwksCache> self) { co_await self->fetch(); }

Task<void> JwksCache::fetch() {
  net::OutRequest req;
  req.url = opt_.url;
  req.headers = {{"Accept", "application/json"}};
  if (!opt_.apiKey.empty()) req.headers.push_back({"apikey", opt_.apiKey});
  req.timeout = opt_.fetchTimeout;
  req.maxResponseBody = opt_.maxBodyBytes;
  auto res = co_await http_->Do(std::move(req));
  std::optional<JwkSet> got;
  std::chrono::seconds life{};
  // Any failure leaves got empty: the old keys and their expiry stay as they were.
  if (res && res->status == 200 && res->body.size() <= opt_.maxBodyBytes) {
    if (auto set = ParseJwkSet(res->body)) {
      got = std::move(*set);
      life = JwksLifetime(res->Find("Cache-Control"), opt_.minLifetime, opt_.maxLifetime, opt_.defaultLifetime);
    }
  }
  std::vector<std::shared_ptr<net::Event>> wake;
  {
    std::lock_guard lk(mu_);
    if (got) {
      keys_ = std::move(*got);
      freshUntil_ = now_() + life;
    }
    // Done on failure too, or later finds would queue behind a fetch that has already ended.
    inFlight_ = false;
    wake.swap(waiters_);
  }
  // Set after the lock is released, because each woken find takes the mutex again to look up its
  // key.
  for (auto& w : wake) w->Set();
}

}  // namespace tw
