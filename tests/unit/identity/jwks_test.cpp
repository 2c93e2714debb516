/*
 * Sends signed tokens through a router and the JWT guard, with a real key cache fed by scripted
 * answers and clocks moved by hand. Helpers build keys, key sets and tokens; a Gateway then
 * reports the status with the user id or the error text. Fetch counts matter as much as statuses,
 * since they show when the cache answered. An answer has to be scripted before the call that
 * should fetch it, because a fetch without one fails. Other tests call the DER conversion, the
 * token cache, the lifetime rule, the key cache and the key-set parser directly.
 */
#include "identity/jwks.hpp"

#include <gtest/gtest.h>
#include "identity/token_support.hpp"
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <boost/asio/co_spawn.hpp>

#include "support/fake_connection.hpp"
#include "http/router.hpp"
#include "identity/jwt.hpp"
#include "identity/supabase_jwt.hpp"
#include "identity/token_cache.hpp"
#include "support/scripted_client.hpp"

namespace tw {
namespace {

using FakeHttp = support::ScriptedClient;
using tw::identity::test_support::kNow;
using tw::identity::test_support::kSecret;
// Its exp lies one hour after kNow (1700000000), so the token stays good until a test moves
// unixNow by 3600 seconds.
const std::string kGood = R"({"aud":"authenticated","sub":"u-1","exp":1700003600})";
// What an ES256 token got before public keys were known, and still gets when no
// key verifies it.
const std::string kES256Refused = "token signature is invalid: signing method ES256 is invalid";
const std::string kRS256Refused = "token signature is invalid: signing method RS256 is invalid";

using tw::identity::test_support::b64url;

// Big-endian bytes of one key parameter. With pad 0 the length is the shortest that holds the
// number, the form a JWK wants for n and e: 65537 becomes the three bytes 01 00 01. A larger pad
// fills with zeros on the left.
std::string bnBytes(EVP_PKEY* k, const char* name, int pad = 0) {
  // Has to start as null: OpenSSL then allocates the number, and it is freed below once copied.
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
  std::string out(pad ? pad : BN_num_bytes(bn), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// Keys made once per test binary (RSA generation is slow).
struct TestKeys {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* ec2 = EVP_EC_gen("P-256");
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  // Too short for RS256 on purpose; the table expects a key of this size to be refused although
  // its signature is correct.
  EVP_PKEY* rsa1024 = EVP_RSA_gen(1024);

  static const TestKeys& Get() {
    // Built on the first call and shared by the tests after that, so they must not change the
    // keys.
    static TestKeys k;
    return k;
  }
  static std::string ecPoint(EVP_PKEY* k) {
    // Room to spare: an uncompressed point takes 65 bytes on P-256 and 97 on P-384.
    unsigned char buf[200];
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len), 1);
    return std::string(reinterpret_cast<char*>(buf), len);  // 04 || x || y
  }
  static Json ecJwk(EVP_PKEY* k, std::string kid, std::string crv = "P-256") {
    std::string p = ecPoint(k);
    // Skips the leading 04 byte and halves the rest: (65 - 1) / 2 = 32 bytes per coordinate on
    // P-256, (97 - 1) / 2 = 48 on P-384. Both halves keep their leading zeros, so x and y have the
    // fixed width a JWK requires.
    size_t n = (p.size() - 1) / 2;
    return {{"kty", "EC"}, {"crv", crv}, {"kid", kid}, {"x", b64url(p.substr(1, n))}, {"y", b64url(p.substr(1 + n))},
            {"alg", crv == "P-256" ? "ES256" : "ES384"}, {"use", "sig"}};
  }
  static Json rsaJwk(EVP_PKEY* k, std::string kid) {
    return {{"kty", "RSA"}, {"kid", kid}, {"n", b64url(bnBytes(k, OSSL_PKEY_PARAM_RSA_N))},
            {"e", b64url(bnBytes(k, OSSL_PKEY_PARAM_RSA_E))}, {"alg", "RS256"}};
  }
};

std::string keySet(std::vector<Json> keys) { return Json{{"keys", keys}}.dump(); }

// SHA-256 signature in OpenSSL's own form: DER for an EC key, PKCS#1 v1.5 bytes for an RSA key.
// That is why es256 has to convert the result while rs256 can encode it as it is.
std::string digestSign(EVP_PKEY* k, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k), 1);
  size_t len = 0;
  // With no output buffer this call only reports the largest possible size, which sizes the string
  // for the real call.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  // A DER signature is often shorter than that maximum, since its length depends on r and s, so
  // the unused tail is cut off.
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return sig;
}

// ES256 in the JOSE form: r||s, 32 bytes each.
std::string es256(EVP_PKEY* k, std::string_view header, std::string_view claims) {
  std::string input = b64url(header) + "." + b64url(claims);
  std::string der = digestSign(k, input);
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string raw(64, '\0');
  // Padding to 32 bytes keeps the halves in place. An r that fits in 31 bytes gets a zero in
  // front; without it s would start one byte early and the signature would fail now and then.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  // r and s above still belong to sig, so it can be freed only after both are copied out.
  ECDSA_SIG_free(sig);
  return input + "." + b64url(raw);
}

std::string rs256(EVP_PKEY* k, std::string_view header, std::string_view claims) {
  std::string input = b64url(header) + "." + b64url(claims);
  return input + "." + b64url(digestSign(k, input));
}

// HS256 token under whatever key the caller passes, so the tests can sign with the right secret, a
// wrong one or the bytes of a public key.
std::string hmac(std::string_view header, std::string_view claims, std::string_view key) {
  std::string input = b64url(header) + "." + b64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string header(std::string_view alg, std::string_view kid) {
  return Json{{"alg", alg}, {"kid", kid}, {"typ", "JWT"}}.dump();
}

// The gateway guard with a real key cache over a scripted key-set endpoint and a
// clock the test moves.
struct Gateway {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  // Two separate clocks: t ages the key set and spaces out fetches, while unixNow is compared with
  // exp and nbf. Moving one leaves the other alone, so a test can let the key set go stale without
  // expiring the token.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::int64_t unixNow = kNow;
  std::shared_ptr<JwksCache> cache;
  http::Router router;
  std::string secret;

  explicit Gateway(std::string secretIn = std::string(kSecret), std::shared_ptr<VerifiedTokens> verified = nullptr)
      : secret(std::move(secretIn)) {
    JwksOptions o;
    o.url = "http://auth.test/auth/v1/.well-known/jwks.json";
    // The clock callbacks capture this and read t and unixNow at each use, so a test changes the
    // time by assigning to the members. A Gateway must therefore stay at the same address while
    // its router or cache is in use.
    cache = std::make_shared<JwksCache>(http, o, [this] { return t; });
    router.Root()
        .NewGroup("/v1", {RequireSupabaseJWT(secret, cache, std::move(verified), [this] { return unixNow; })})
        .Any("/ai/openrouter/*proxyPath", [](http::Context& ctx) -> Task<void> {
          // Echoes the user the guard stored in the context, so a 200 also proves which identity
          // reached the handler.
          Json who = {{"userID", ctx.facts.user.id}, {"claims", ctx.facts.user.claims}};
          co_await ctx.SendJson(200, who);
        });
  }
  // Scripts the answer for one fetch. Unless a test passes other headers, the set stays fresh for
  // 600 seconds.
  void Serves(std::string body, std::vector<net::Header> h = {{"Cache-Control", "public, max-age=600"}}) {
    http->Answer(200, std::move(body), std::move(h));
  }
  // (status, error text or the user id)
  std::pair<int, std::string> Call(const std::string& token) {
    // The path matches the /v1 group and its wildcard route, so the request passes the guard
    // before it reaches the handler.
    auto ex = http::testing::Serve(router, http::bhttp::verb::post, "/v1/ai/openrouter/chat/completions",
                                   {{"Authorization", "Bearer " + token}});
    Json body = Json::parse(ex->conn.out);
    return {ex->conn.status, ex->conn.status == 200 ? body["userID"].get<std::string>() : body["error"].get<std::string>()};
  }
  // Counts requests that reached the endpoint, failed ones included.
  std::size_t Fetches() const { return http->requests.size(); }
};

TEST(PublicKeyTokens, Table) {
  const auto& k = TestKeys::Get();
  const std::string ecSet = keySet({TestKeys::ecJwk(k.ec, "ec-1"), TestKeys::rsaJwk(k.rsa, "rsa-1")});
  // The raw public key as an HMAC secret: a classic confusion attack.
  const std::string pubBytes = TestKeys::ecPoint(k.ec);
  // Claim errors such as an expired token appear only once the signature has been accepted.
  // Failures in finding or using a public key all read as "signing method ... is invalid", whether
  // the kid is unknown, the key has the wrong type or the set is malformed, so the case name is
  // what tells them apart.
  struct Case {
    std::string name, keySetBody, token;
    int wantStatus;
    std::string want;  // user id, or the exact error
  } cases[] = {
      {"ES256 valid", ecSet, es256(k.ec, header("ES256", "ec-1"), kGood), 200, "u-1"},
      {"RS256 valid", ecSet, rs256(k.rsa, header("RS256", "rsa-1"), kGood), 200, "u-1"},
      {"ES256 expired", ecSet,
       es256(k.ec, header("ES256", "ec-1"), R"({"aud":"authenticated","sub":"u-1","exp":1699999999})"), 401,
       "token has invalid claims: token is expired"},
      {"ES256 not valid yet", ecSet,
       es256(k.ec, header("ES256", "ec-1"), R"({"aud":"authenticated","sub":"u-1","nbf":1700000001})"), 401,
       "token has invalid claims: token is not valid yet"},
      {"ES256 wrong aud", ecSet, es256(k.ec, header("ES256", "ec-1"), R"({"aud":"anon","sub":"u-1"})"), 401,
       "wrong audience"},
      {"ES256 no sub", ecSet, es256(k.ec, header("ES256", "ec-1"), R"({"aud":"authenticated"})"), 401,
       "missing sub"},
      {"ES256 by another key under the kid", ecSet, es256(k.ec2, header("ES256", "ec-1"), kGood), 401,
       kES256Refused},
      {"ES256 claims changed after signing", ecSet,
       [&] {
         std::string t = es256(k.ec, header("ES256", "ec-1"), kGood);
         // Keeps the header with its dot and the old signature with its dot, and swaps only the
         // claims between them. The signature no longer covers the text, so the new sub must not
         // get through.
         auto d1 = t.find('.'), d2 = t.rfind('.');
         return t.substr(0, d1 + 1) + b64url(R"({"aud":"authenticated","sub":"admin"})") + t.substr(d2);
       }(),
       401, kES256Refused},
      {"RS256 token with an EC key's kid", ecSet, rs256(k.rsa, header("RS256", "ec-1"), kGood), 401, kRS256Refused},
      {"ES256 token with an RSA key's kid", ecSet, es256(k.ec, header("ES256", "rsa-1"), kGood), 401, kES256Refused},
      {"HS256 signed with the public key's bytes", ecSet, hmac(header("HS256", "ec-1"), kGood, pubBytes), 401,
       "token signature is invalid: signature is invalid"},
      {"HS256 with a kid still takes the secret", ecSet, hmac(header("HS256", "ec-1"), kGood, kSecret), 200, "u-1"},
      {"alg none with a kid", ecSet, b64url(header("none", "ec-1")) + "." + b64url(kGood) + ".", 401,
       "token signature is invalid: signing method none is invalid"},
      {"ES256 without a kid takes the HS256 path", ecSet,
       es256(k.ec, R"({"alg":"ES256","typ":"JWT"})", kGood), 401, kES256Refused},
      {"unknown kid", ecSet, es256(k.ec, header("ES256", "nope"), kGood), 401, kES256Refused},
      {"critical header", ecSet,
       es256(k.ec, R"({"alg":"ES256","kid":"ec-1","crit":["b64"],"b64":false})", kGood), 401, kES256Refused},
      {"set holding only an oct key under the kid", keySet({Json{{"kty", "oct"}, {"kid", "ec-1"}, {"k", b64url(kSecret)}}}),
       es256(k.ec, header("ES256", "ec-1"), kGood), 401, kES256Refused},
      {"oct key beside a usable one", keySet({Json{{"kty", "oct"}, {"kid", "o"}, {"k", b64url(kSecret)}}, TestKeys::ecJwk(k.ec, "ec-1")}),
       es256(k.ec, header("ES256", "ec-1"), kGood), 200, "u-1"},
      {"P-384 key", keySet({TestKeys::ecJwk(k.p384, "ec-1", "P-384")}), es256(k.ec, header("ES256", "ec-1"), kGood),
       401, kES256Refused},
      {"RSA below 2048 bits", keySet({TestKeys::rsaJwk(k.rsa1024, "rsa-1")}),
       rs256(k.rsa1024, header("RS256", "rsa-1"), kGood), 401, kRS256Refused},
      {"key declared for encryption",
       keySet({[&] {
         Json j = TestKeys::ecJwk(k.ec, "ec-1");
         // The key itself would verify the token; the declared use alone has to rule it out.
         j["use"] = "enc";
         return j;
       }()}),
       es256(k.ec, header("ES256", "ec-1"), kGood), 401, kES256Refused},
      {"point off the curve",
       keySet({[&] {
         Json j = TestKeys::ecJwk(k.ec, "ec-1");
         // Still 32 well-formed bytes, but x paired with itself does not satisfy the curve
         // equation, so the point has to be rejected when the key is built.
         j["y"] = j["x"];
         return j;
       }()}),
       es256(k.ec, header("ES256", "ec-1"), kGood), 401, kES256Refused},
      {"malformed key set", "{\"keys\":", es256(k.ec, header("ES256", "ec-1"), kGood), 401, kES256Refused},
      {"1 MB key set answer",
       [&] {
         Json big = TestKeys::ecJwk(k.ec, "ec-1");
         // An extra member pushes the answer past 1 MiB while the key inside stays usable, so the
         // size is the only reason to refuse the token.
         big["padding"] = std::string(1 << 20, 'a');
         return keySet({big});
       }(),
       es256(k.ec, header("ES256", "ec-1"), kGood), 401, kES256Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway per case, so that no cached key set, fetch delay or leftover answer carries
    // over to the next one.
    Gateway g;
    g.Serves(c.keySetBody);
    auto [status, got] = g.Call(c.token);
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(got, c.want);
    // An upper bound, because tokens without a kid need no key set at all, and a failed lookup
    // must not ask a second time.
    EXPECT_LE(g.Fetches(), 1u);
  }
}

TEST(PublicKeyTokens, FetchRequest) {
  Gateway g;
  g.Serves(keySet({TestKeys::ecJwk(TestKeys::Get().ec, "ec-1")}));
  EXPECT_EQ(g.Call(es256(TestKeys::Get().ec, header("ES256", "ec-1"), kGood)).first, 200);
  ASSERT_EQ(g.Fetches(), 1u);
  const auto& req = g.http->requests[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "http://auth.test/auth/v1/.well-known/jwks.json");
  EXPECT_EQ(req.timeout, std::chrono::seconds(3));
  // The limit passed to the client has to stay under 1 MiB, which is what makes the oversized
  // answer in the table a refusal.
  EXPECT_LT(req.maxResponseBody, std::size_t(1) << 20);
}

TEST(PublicKeyTokens, HS256UnchangedWithoutSecret) {
  // A project that revoked its secret: ES256 tokens pass, HS256 ones are refused
  // as before, and the key set is never asked for an HS256 token.
  Gateway g("");
  g.Serves(keySet({TestKeys::ecJwk(TestKeys::Get().ec, "ec-1")}));
  // This token has no kid and names HS256, so it is settled by the secret alone. The scripted
  // answer stays unused until the ES256 call below.
  EXPECT_EQ(g.Call(hmac(R"({"alg":"HS256","typ":"JWT"})", kGood, "")),
            (std::pair<int, std::string>{401, "token signature is invalid: signature is invalid"}));
  EXPECT_EQ(g.Fetches(), 0u);
  EXPECT_EQ(g.Call(es256(TestKeys::Get().ec, header("ES256", "ec-1"), kGood)).first, 200);
}

TEST(PublicKeyTokens, RotationFetchesOnceForAnUnknownKid) {
  const auto& k = TestKeys::Get();
  Gateway g;
  g.Serves(keySet({TestKeys::ecJwk(k.ec, "old")}));
  ASSERT_EQ(g.Call(es256(k.ec, header("ES256", "old"), kGood)).first, 200);
  // The project rotates; the cached set is still fresh, but a new kid arrives.
  g.t += std::chrono::seconds(31);
  g.Serves(keySet({TestKeys::ecJwk(k.ec, "old"), TestKeys::ecJwk(k.ec2, "new")}));
  EXPECT_EQ(g.Call(es256(k.ec2, header("ES256", "new"), kGood)).first, 200);
  EXPECT_EQ(g.Fetches(), 2u);
  // Both kids now come from the cache.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(g.Call(es256(k.ec, header("ES256", "old"), kGood)).first, 200);
    EXPECT_EQ(g.Call(es256(k.ec2, header("ES256", "new"), kGood)).first, 200);
  }
  EXPECT_EQ(g.Fetches(), 2u);
}

TEST(PublicKeyTokens, UnknownKidRefetchesAtMostEvery30Seconds) {
  const auto& k = TestKeys::Get();
  Gateway g;
  g.Serves(keySet({TestKeys::ecJwk(k.ec, "a")}));
  ASSERT_EQ(g.Call(es256(k.ec, header("ES256", "a"), kGood)).first, 200);
  // Every kid is different, so remembering missing kids one by one would not help. The clock
  // stands still, so the delay since the first fetch is what holds the count at one.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(g.Call(es256(k.ec, header("ES256", "junk" + std::to_string(i)), kGood)).second, kES256Refused);
  EXPECT_EQ(g.Fetches(), 1u);
  // Known kids keep working meanwhile.
  EXPECT_EQ(g.Call(es256(k.ec, header("ES256", "a"), kGood)).first, 200);
}

TEST(PublicKeyTokens, KeySetDownFetchesOncePer30Seconds) {
  Gateway g;  // no answer scripted: every fetch fails
  const std::string token = es256(TestKeys::Get().ec, header("ES256", "ec-1"), kGood);
  for (int i = 0; i < 1000; ++i) {
    auto [status, text] = g.Call(token);
    ASSERT_EQ(status, 401);
    ASSERT_EQ(text, kES256Refused);
    g.t += std::chrono::milliseconds(29);  // 29 s across the loop
  }
  EXPECT_EQ(g.Fetches(), 1u);
  // 1000 steps of 29 ms put the clock at 29 s; one more second makes exactly 30 s since the failed
  // fetch, the first moment a new one is allowed.
  g.t += std::chrono::seconds(1);
  g.Serves(keySet({TestKeys::ecJwk(TestKeys::Get().ec, "ec-1")}));
  EXPECT_EQ(g.Call(token).first, 200);  // back up: the next allowed fetch finds it
  EXPECT_EQ(g.Fetches(), 2u);
}

TEST(PublicKeyTokens, StaleSetIsFetchedAgainAndAFailedRefreshKeepsFreshKeys) {
  const auto& k = TestKeys::Get();
  Gateway g;
  // A max-age of 60 instead of the default 600 lets the set go stale within the test. It is the
  // only answer scripted, so both later fetches fail.
  g.Serves(keySet({TestKeys::ecJwk(k.ec, "a")}), {{"Cache-Control", "max-age=60"}});
  const std::string token = es256(k.ec, header("ES256", "a"), kGood);
  ASSERT_EQ(g.Call(token).first, 200);
  // An unknown kid after 30 s: the refresh fails, but "a" is still fresh.
  g.t += std::chrono::seconds(40);
  EXPECT_EQ(g.Call(es256(k.ec, header("ES256", "b"), kGood)).second, kES256Refused);
  EXPECT_EQ(g.Call(token).first, 200);
  // The second fetch was made for "b" at 40 s. Its failure must not throw away the set that still
  // holds "a".
  EXPECT_EQ(g.Fetches(), 2u);
  // Past max-age the set is stale: fetched again, and without it the token is refused.
  g.t += std::chrono::seconds(30);
  EXPECT_EQ(g.Call(token).second, kES256Refused);
  // The clock is now at 70 s: past the 60 s lifetime, and 30 s after the failed attempt, so a
  // third fetch is both needed and allowed.
  EXPECT_EQ(g.Fetches(), 3u);
}

TEST(EcdsaDerFromJose, MatchesOpenSSLsEncoding) {
  // Leading zero bytes are dropped and a set high bit gets a zero byte in front,
  // in either half.
  auto half = [](unsigned char first, unsigned char second) {
    std::string h(32, '\x5a');
    h[0] = static_cast<char>(first);
    h[1] = static_cast<char>(second);
    return h;
  };
  // The expected integer lengths are, in order, 32, 33, 31, 32, 30, 1 and 33 bytes. In the fourth,
  // 00 80, one zero is dropped and another put back because the high bit is set. Pairing each with
  // each checks that the outer length is right when the halves differ in size.
  const std::vector<std::string> halves = {half(0x01, 0x00), half(0x80, 0x00), half(0x00, 0x7f), half(0x00, 0x80),
                                           half(0x00, 0x00), std::string(31, '\0') + "\x01", std::string(32, '\xff')};
  for (const auto& r : halves)
    for (const auto& s : halves) {
      ECDSA_SIG* sig = ECDSA_SIG_new();
      // ECDSA_SIG_set0 takes over both numbers, so freeing sig frees them too.
      ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), 32, nullptr),
                     BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), 32, nullptr));
      unsigned char* out = nullptr;
      // Given a null pointer, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free
      // below.
      int n = i2d_ECDSA_SIG(sig, &out);
      std::string want(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
      OPENSSL_free(out);
      ECDSA_SIG_free(sig);
      EXPECT_EQ(EcdsaDerFromJose(r + s), want);
    }
  // An input that is not two 32-byte halves gives an empty string and is not split at a wrong
  // place.
  EXPECT_EQ(EcdsaDerFromJose(std::string(63, 'a')), "");
}

// The guard with a cache of verified tokens: same answers, fewer verifications.
TEST(VerifiedTokens, ACachedTokenIsNotVerifiedAgain) {
  auto verified = std::make_shared<VerifiedTokens>(16);
  Gateway g(std::string(kSecret), verified);
  const std::string token = hmac(R"({"alg":"HS256","typ":"JWT"})", kGood, kSecret);
  ASSERT_EQ(g.Call(token), (std::pair<int, std::string>{200, "u-1"}));
  EXPECT_EQ(verified->Size(), 1u);
  EXPECT_EQ(g.Call(token), (std::pair<int, std::string>{200, "u-1"}));
  // An entry vouches on its own: a token that would fail verification passes once
  // the cache holds it, so the second call above never reached the verifier.
  auto planted = std::make_shared<VerifiedToken>();
  planted->userID = "planted";
  // Has to lie after the gateway's unixNow, which is kNow here; an entry past its exp would not be
  // used.
  planted->exp = kNow + 60;
  verified->Put("not.a.token", planted);
  EXPECT_EQ(g.Call("not.a.token"), (std::pair<int, std::string>{200, "planted"}));
}

TEST(VerifiedTokens, RefusalsAndExpiry) {
  const auto& k = TestKeys::Get();
  const std::string ecSet = keySet({TestKeys::ecJwk(k.ec, "ec-1")});
  const std::string good = hmac(R"({"alg":"HS256","typ":"JWT"})", kGood, kSecret);
  struct Case {
    std::string name, token;
    std::int64_t advance;  // seconds between the first call and the second
    std::pair<int, std::string> first, second;
    // Entries left after the second call. The edge is exact: with exp 3600 s ahead the token
    // passes at 3599 and is refused at 3600. A fractional exp is cut, so 1700000010.9 counts as
    // 1700000010 and is over after 10 s. A token without exp is accepted but verified each time,
    // since nothing would end its entry.
    std::size_t kept;
  } cases[] = {
      {"HS256 kept until exp", good, 3599, {200, "u-1"}, {200, "u-1"}, 1},
      {"refused at exp", good, 3600, {200, "u-1"}, {401, "token has invalid claims: token is expired"}, 0},
      {"fractional exp truncated", hmac(R"({"alg":"HS256","typ":"JWT"})",
                                        R"({"aud":"authenticated","sub":"u-1","exp":1700000010.9})", kSecret),
       10, {200, "u-1"}, {401, "token has invalid claims: token is expired"}, 0},
      {"no exp: never kept", hmac(R"({"alg":"HS256","typ":"JWT"})", R"({"aud":"authenticated","sub":"u-1"})", kSecret),
       0, {200, "u-1"}, {200, "u-1"}, 0},
      {"refusals are not kept", hmac(R"({"alg":"HS256","typ":"JWT"})", kGood, "wrong-secret"), 0,
       {401, "token signature is invalid: signature is invalid"},
       {401, "token signature is invalid: signature is invalid"}, 0},
      {"ES256 kept", es256(k.ec, header("ES256", "ec-1"), kGood), 60, {200, "u-1"}, {200, "u-1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = std::make_shared<VerifiedTokens>(16);
    Gateway g(std::string(kSecret), verified);
    g.Serves(ecSet);
    EXPECT_EQ(g.Call(c.token), c.first);
    // Only the claims clock moves, so in the ES256 case the key set is as fresh as on the first
    // call.
    g.unixNow += c.advance;
    EXPECT_EQ(g.Call(c.token), c.second);
    EXPECT_EQ(verified->Size(), c.kept);
  }
}

TEST(VerifiedTokens, ATokenDifferingByOneByteIsVerifiedOnItsOwn) {
  auto verified = std::make_shared<VerifiedTokens>(16);
  Gateway g(std::string(kSecret), verified);
  const std::string token = hmac(R"({"alg":"HS256","typ":"JWT"})", kGood, kSecret);
  ASSERT_EQ(g.Call(token).first, 200);
  std::string other = token;
  // Picks a character that differs from the present one, so the token really changes.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(g.Call(other).first, 401);
  // The signature grows from 43 to 44 characters and decodes to 33 bytes, one more than an
  // HMAC-SHA256 has. The entry for the shorter token must not match by prefix.
  std::string longer = token + "A";
  EXPECT_EQ(g.Call(longer).first, 401);
  EXPECT_EQ(g.Call(token).first, 200);
}

TEST(VerifiedTokens, AKeyThatLeftTheSetStopsVouchingAfterTheRefresh) {
  const auto& k = TestKeys::Get();
  auto verified = std::make_shared<VerifiedTokens>(16);
  Gateway g(std::string(kSecret), verified);
  g.Serves(keySet({TestKeys::ecJwk(k.ec, "old"), TestKeys::ecJwk(k.ec2, "new")}));
  const std::string oldToken = es256(k.ec, header("ES256", "old"), kGood);
  const std::string newToken = es256(k.ec2, header("ES256", "new"), kGood);
  ASSERT_EQ(g.Call(oldToken).first, 200);
  ASSERT_EQ(g.Call(newToken).first, 200);
  // The project drops the old key; until the set goes stale the cached answer holds,
  // as an uncached check would also find the old key then.
  g.Serves(keySet({TestKeys::ecJwk(k.ec2, "new")}));
  // The new answer is scripted but not yet fetched, as the set is still within its 600 seconds.
  EXPECT_EQ(g.Call(oldToken).first, 200);
  EXPECT_EQ(g.Fetches(), 1u);
  // One second past the lifetime. unixNow stays put, so the refusal that follows comes from the
  // missing key and not from exp.
  g.t += std::chrono::seconds(601);
  EXPECT_EQ(g.Call(oldToken), (std::pair<int, std::string>{401, kES256Refused}));
  EXPECT_EQ(g.Fetches(), 2u);
  EXPECT_EQ(g.Call(newToken), (std::pair<int, std::string>{200, "u-1"}));
  // The old token's entry is gone after its refusal, while the entry for the key that stayed in
  // the set survives.
  EXPECT_EQ(verified->Size(), 1u);
}

TEST(VerifiedTokens, TheOldestEntryGoesWhenFull) {
  VerifiedTokens cache(2);
  auto entry = [](std::string id) {
    auto e = std::make_shared<VerifiedToken>();
    e->userID = std::move(id);
    e->exp = kNow + 60;
    return e;
  };
  cache.Put("a", entry("a"));
  cache.Put("b", entry("b"));
  // Replacing "a" does not make it younger: it is still the oldest entry, so "c" pushes it out and
  // "b" remains.
  cache.Put("a", entry("a2"));  // replacing keeps the size
  EXPECT_EQ(cache.Size(), 2u);
  cache.Put("c", entry("c"));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Find("a", kNow), nullptr);
  ASSERT_NE(cache.Find("b", kNow), nullptr);
  ASSERT_NE(cache.Find("c", kNow), nullptr);
  // Churn through erased names leaves the bound intact.
  for (int i = 0; i < 100; ++i) {
    // Each added name is erased at once. If the record of insertion order kept erased names, the
    // limit of two could go wrong here.
    cache.Put("x" + std::to_string(i), entry("x"));
    cache.Erase("x" + std::to_string(i));
  }
  EXPECT_LE(cache.Size(), 2u);
  EXPECT_EQ(cache.Find("c", kNow + 60), nullptr);  // dead at its exp
}

TEST(JwksLifetime, ClampsMaxAge) {
  using std::chrono::seconds;
  // Called with a minimum of 30, a maximum of 3600 and a default of 600 seconds. A missing header,
  // an unreadable number or s-maxage gives the default; no-store gives the minimum; a number too
  // large to hold counts as large and gives the maximum. The name matches in any letter case, and
  // the value may be quoted.
  struct Case {
    const char* cacheControl;  // nullptr: no header
    long want;
  } cases[] = {
      {nullptr, 600},        {"max-age=120", 120},         {"public, MAX-AGE=45", 45}, {"max-age=5", 30},
      {"max-age=86400", 3600}, {"max-age=99999999999999999999", 3600}, {"no-store", 30},
      {"max-age=abc", 600},  {"s-maxage=10", 600},         {"private, max-age=\"90\"", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheControl ? c.cacheControl : "(none)");
    std::string h = c.cacheControl ? c.cacheControl : "";
    // A null pointer stands for a missing header, so the empty string in h is never passed in its
    // place.
    EXPECT_EQ(JwksLifetime(c.cacheControl ? &h : nullptr, seconds(30), seconds(3600), seconds(600)).count(), c.want);
  }
}

// A key-set endpoint that answers after a delay, so finds overlap.
struct SlowHttp : FakeHttp {
  Task<Result<net::OutResponse>> Do(net::OutRequest req) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await FakeHttp::Do(std::move(req));
  }
};

TEST(JwksCache, ConcurrentMissesShareOneFetch) {
  auto http = std::make_shared<SlowHttp>();
  http->Answer(200, keySet({TestKeys::ecJwk(TestKeys::Get().ec, "a")}));
  JwksOptions o;
  o.url = "http://auth.test/jwks";
  auto cache = std::make_shared<JwksCache>(http, o);
  asio::io_context ioc;
  int found = 0, missing = 0;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> Task<void> {
          auto k = co_await cache->Find(i % 2 ? "a" : "zz");
          ++(k ? found : missing);
        },
        [](std::exception_ptr e) {
          // Rethrowing sends a coroutine's failure out of ioc.run(), so the test fails instead of
          // just counting short.
          if (e) std::rethrow_exception(e);
        });
  }
  ioc.run();
  // The 25 finds of "zz" wait for the same fetch as the 25 finds of "a", and not finding their kid
  // must not start another one.
  EXPECT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(found, 25);
  EXPECT_EQ(missing, 25);
}

TEST(ParseJwkSet, KeepsOnlyUsableKeys) {
  const auto& k = TestKeys::Get();
  Json mislabelled = TestKeys::rsaJwk(k.rsa, "rsa-as-ps");
  // The same usable RSA key under an algorithm that is not supported: the declared alg is enough
  // to drop it.
  mislabelled["alg"] = "PS256";
  auto set = ParseJwkSet(keySet({TestKeys::ecJwk(k.ec, "ec"), TestKeys::rsaJwk(k.rsa, "rsa"), mislabelled,
                                 Json{{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "ed"}, {"x", "AAAA"}},
                                 Json{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AAAA"}, {"y", "AAAA"}},  // no kid
                                 Json("not an object")}));
  ASSERT_TRUE(set.has_value());
  // Unusable members are skipped one by one and do not spoil the set, even one that is not an
  // object.
  EXPECT_EQ(set->size(), 2u);
  EXPECT_EQ(set->at("ec")->alg, JwsAlg::ES256);
  EXPECT_EQ(set->at("rsa")->alg, JwsAlg::RS256);
  // nullopt means the text is not a key set: the top level has to be an object and "keys" an
  // array. An empty array is a valid set with no keys.
  EXPECT_FALSE(ParseJwkSet("[]").has_value());
  EXPECT_FALSE(ParseJwkSet(R"({"keys":{}})").has_value());
  EXPECT_TRUE(ParseJwkSet(R"({"keys":[]})").has_value());
}

}  // namespace
}  // namespace tw
