// The LLM gateway's local token check, one thread: verifications per second of an
// HS256 token under the secret beside an ES256 (and RS256) token under a public key
// already in the cache (the key set is parsed once, outside the loop). Each
// iteration is the whole check: split and decode, signature, time claims, aud/sub.
//
//   cmake -S . -B build-bench -G Ninja -DTW_BUILD_BENCH=ON && ninja -C build-bench identity_bench
//   ./build-bench/identity_bench
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "support/fake_connection.hpp"
#include "identity/jwks.hpp"
#include "identity/jwt.hpp"
#include "identity/supabase_jwt.hpp"
#include "identity/token_cache.hpp"
#include "token_support.hpp"

using namespace tw;

namespace {

// Signs one claim set with a secret, a new P-256 key or a new RSA key, then times how fast the
// resulting token is accepted. The three token benchmarks share check(), which aborts on a
// rejected token, so a short failure path never passes for a fast result. The guard benchmark
// sends one token through the middleware again and again on a single io_context. The clock is
// fixed at 1700000000, one second after the claims' iat and 3600 before their exp, so the token
// stays valid however long a run takes.
constexpr std::int64_t kNow = 1700000000;
// Signs the HS256 token and is also what the verifier receives, so both sides must keep using this
// constant.
constexpr std::string_view kSecret = "super-secret-jwt-token-with-at-least-32-characters";
// A claim set of the size the auth service issues.
const std::string kClaims =
    R"({"iss":"https://ref.supabase.co/auth/v1","sub":"7a1c0000-0000-4000-8000-00000000a001","aud":"authenticated",)"
    R"("exp":1700003600,"iat":1699999999,"email":"owner@demo.tarnwick.test","phone":"","app_metadata":{"provider":)"
    R"("email","providers":["email"]},"user_metadata":{},"role":"authenticated","aal":"aal1","amr":[{"method":)"
    R"("password","timestamp":1699999999}],"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","is_anonymous":false})";

using identity::test_support::b64url;

// Signs with SHA-256 for either key type. The first EVP_DigestSign call, with no output buffer,
// only reports the largest possible length; the second writes the signature and sets the real one.
// The caller keeps ownership of k.
std::string digestSign(EVP_PKEY* k, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k);
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    std::abort();
  // An ECDSA signature in DER form varies in length and can be shorter than the reported maximum,
  // so the unused tail is cut off.
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return sig;
}

// Returns the number as big-endian bytes without leading zeros, the form a JWK needs for n and e.
// An exponent of 65537 becomes the three bytes 01 00 01. OpenSSL allocates the BIGNUM because bn
// starts as null, so it is freed here.
std::string bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) std::abort();
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The key stays null for HS256, where check() takes the branch that does not read it.
struct Signed {
  std::string token;
  std::shared_ptr<const PublicJwk> key;
};

Signed es256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  // An uncompressed P-256 point has 65 bytes: one prefix byte, 32 for x and 32 for y. That is why
  // x is cut from offset 1 and y from offset 33.
  unsigned char pt[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
  std::string p(reinterpret_cast<char*>(pt), len);
  Json jwk = {{"kty", "EC"}, {"crv", "P-256"}, {"kid", "k"}, {"x", b64url(p.substr(1, 32))}, {"y", b64url(p.substr(33))}};
  auto set = ParseJwkSet(Json{{"keys", {jwk}}}.dump());
  if (!set || !set->contains("k")) std::abort();
  std::string input = b64url(R"({"alg":"ES256","kid":"k","typ":"JWT"})") + "." + b64url(kClaims);
  std::string der = digestSign(k, input);
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets this separate one.
  const auto* d = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &d, static_cast<long>(der.size()));
  // JWS wants r and s side by side in 32 bytes each, not DER. BN_bn2binpad pads on the left, so a
  // 31-byte r gets one zero byte in front and s still begins at offset 32.
  std::string raw(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(k);
  return {input + "." + b64url(raw), set->at("k")};
}

// Takes the same path as es256(), but the RSA signature goes into the token as it is, 256 bytes
// for a 2048-bit key.
Signed rs256() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  Json jwk = {{"kty", "RSA"}, {"kid", "r"}, {"n", b64url(bnParam(k, OSSL_PKEY_PARAM_RSA_N))},
              {"e", b64url(bnParam(k, OSSL_PKEY_PARAM_RSA_E))}};
  auto set = ParseJwkSet(Json{{"keys", {jwk}}}.dump());
  if (!set || !set->contains("r")) std::abort();
  std::string input = b64url(R"({"alg":"RS256","kid":"r","typ":"JWT"})") + "." + b64url(kClaims);
  std::string sig = digestSign(k, input);
  EVP_PKEY_free(k);
  return {input + "." + b64url(sig), set->at("r")};
}

void check(benchmark::State& state, const Signed& s) {
  for (auto _ : state) {
    // Parsed anew in each iteration, because the verifier takes the parts by move and because
    // splitting and decoding belong to the measured check.
    auto parts = ParseJws(s.token);
    if (!parts) std::abort();
    auto claims = parts->asymmetricKid.empty() ? VerifyHS256(std::move(*parts), kSecret, kNow)
                                               : VerifyWithPublicKey(std::move(*parts), s.key.get(), kNow);
    if (!claims || !CheckSupabaseClaims(*claims)) std::abort();
    benchmark::DoNotOptimize(claims->size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TokenCheck_HS256(benchmark::State& state) {
  std::string input = b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(kClaims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  Signed s{input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), len)), nullptr};
  check(state, s);
  state.SetLabel("HS256, secret; verifications/s on one core");
}
BENCHMARK(BM_TokenCheck_HS256)->MinTime(2.0);

void BM_TokenCheck_ES256(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static makes the key and token only once.
  static const Signed s = es256();
  check(state, s);
  state.SetLabel("ES256, P-256 key from the cache; verifications/s on one core (goal >= 20000)");
}
BENCHMARK(BM_TokenCheck_ES256)->MinTime(2.0);

void BM_TokenCheck_RS256(benchmark::State& state) {
  static const Signed s = rs256();
  check(state, s);
  state.SetLabel("RS256, 2048-bit key from the cache; verifications/s on one core");
}
BENCHMARK(BM_TokenCheck_RS256)->MinTime(2.0);

// The whole guard stage on a request that repeats a token it has seen: the header
// read, the cache lookup and the identity set on the request (no signature check).
void BM_GuardRepeatedToken(benchmark::State& state) {
  static const Signed s = es256();
  // Answers any key id with the one key, without waiting for anything.
  struct OneKey : JwkSource {
    std::shared_ptr<const PublicJwk> key;
    Task<std::shared_ptr<const PublicJwk>> Find(std::string) override { co_return key; }
  };
  auto keys = std::make_shared<OneKey>();
  keys->key = s.key;
  // The guard and its token cache live outside the loop. The first request meets an empty cache,
  // and later ones can find the token there.
  auto guard = RequireSupabaseJWT(std::string(kSecret), keys, std::make_shared<VerifiedTokens>(4096),
                                  [] { return kNow; });
  http::bhttp::request_header<> head;
  head.method(http::bhttp::verb::post);
  head.target("/v1/ai/openrouter/chat/completions");
  head.version(11);
  head.insert("Authorization", "Bearer " + s.token);
  asio::io_context ioc;
  std::int64_t passed = 0;
  // The closure has a name because the coroutine reaches its captures through it, so it must live
  // until ioc.run() returns.
  auto loop = [&]() -> Task<void> {
    for (auto _ : state) {
      // A new connection and context for each request keep the user set by one pass from being
      // counted in the next.
      http::testing::FakeConnection conn;
      http::Context ctx(head, conn);
      co_await guard(ctx);
      passed += ctx.facts.user.set;
    }
  };
  asio::co_spawn(ioc, loop(), asio::detached);
  ioc.run();
  // Each request must have set a user. A refused one, or a loop that ended early, would make the
  // rate meaningless.
  if (passed != static_cast<std::int64_t>(state.iterations())) std::abort();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ES256 token seen before; guard checks/s on one core (goal >= 200000)");
}
BENCHMARK(BM_GuardRepeatedToken)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
