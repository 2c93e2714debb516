/*
 * Builds presigned URLs by composing a canonical request, hashing it, and signing the hash with a
 * key derived from the secret, date, region and service. Presign drives the steps: it encodes path
 * and query once, uses those same strings for the signature and for the URL, and appends the
 * signature last. The crypto helpers report failure as false, which Presign turns into
 * ErrSigV4Crypto. The OpenSSL contexts are per thread; the derived key is shared between threads
 * and guarded by the presigner's mutex.
 */
#include "photos/sigv4.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <ctime>
#include <memory>

namespace tw::photos {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Explicit ranges rather than isalnum, whose answer depends on the locale; a byte of 0x80 or above
// never passes and is percent-encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works on bytes, not characters, so a UTF-8 letter of two bytes becomes two escapes. A space
// (0x20) gives "%20", and "/" gives "%2F" unless keepSlash is set. The loop variable is unsigned
// so that c >> 4 stays within 0 to 15 for high bytes.
void appendEncoded(std::string& out, std::string_view s, bool keepSlash) {
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
}

// Lower-case digits, unlike the percent escapes: SigV4 wants its hashes and signature this way. A
// 32-byte digest adds 64 characters.
void appendHex(std::string& out, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexLower[p[i] >> 4]);
    out.push_back(kHexLower[p[i] & 15]);
  }
}

// OpenSSL 3 fetches algorithms by name on every implicit use; the contexts are
// fetched once per thread and re-initialised, which keeps a presign in the
// microsecond range.
struct MacCtx {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  // True once an init with the digest name has succeeded; the context keeps that setting, so later
  // inits pass only a key.
  bool digestSet = false;
  MacCtx() {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) ctx = EVP_MAC_CTX_new(mac);
  }
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

struct MdCtx {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  MdCtx() {
    md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ctx = EVP_MD_CTX_new();
  }
  ~MdCtx() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

using Digest = std::array<unsigned char, 32>;

// Returns false when the context could not be created or any step fails, and out is then not to be
// used.
bool hmacSha256(const unsigned char* key, std::size_t keyLen, std::string_view data, Digest& out) {
  thread_local MacCtx m;
  if (!m.ctx) return false;
  int ok;
  if (!m.digestSet) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    ok = EVP_MAC_init(m.ctx, key, keyLen, params);
    // Set only on success, so after a failed first init the next call names the digest again.
    m.digestSet = ok == 1;
  } else {
    ok = EVP_MAC_init(m.ctx, key, keyLen, nullptr);
  }
  std::size_t outLen = 0;
  return ok == 1 && EVP_MAC_update(m.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
         EVP_MAC_final(m.ctx, out.data(), &outLen, out.size()) == 1 && outLen == out.size();
}

bool hmacSha256(const Digest& key, std::string_view data, Digest& out) {
  return hmacSha256(key.data(), key.size(), data, out);
}

bool sha256(std::string_view data, Digest& out) {
  thread_local MdCtx m;
  unsigned int outLen = 0;
  return m.md && m.ctx && EVP_DigestInit_ex2(m.ctx, m.md, nullptr) == 1 &&
         EVP_DigestUpdate(m.ctx, data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(m.ctx, out.data(), &outLen) == 1 && outLen == out.size();
}

// Only the value is encoded; the key is copied as it stands and so must need no encoding. The
// separator depends on out being empty, so the first pair gets no "&".
void appendQueryPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out += key;
  out.push_back('=');
  appendEncoded(out, value, false);
}

}  // namespace

std::string SigV4Encode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  appendEncoded(out, s, keepSlash);
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC, as the "Z" in the format states. The reentrant variant fills the local tm, so concurrent
  // presigns do not share a buffer.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

SigV4Presigner::SigV4Presigner(std::string accessKey, std::string secretKey, std::string region,
                               std::string service)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secretKey)),
      region_(std::move(region)),
      service_(std::move(service)) {}

// The mutex covers only the cache lookup and the update, not the HMAC chain. Two threads that miss
// at the same time both derive the key, which is harmless because equal inputs give the same key.
bool SigV4Presigner::signingKey(std::string_view date, Key& out) const {
  {
    std::lock_guard lk(mu_);
    // keyDate_ starts empty and so cannot match an eight-digit date; the zeroed initial key is
    // never handed out.
    if (keyDate_ == date) {
      out = key_;
      return true;
    }
  }
  std::string seed = "AWS4" + secretKey_;
  // Each HMAC result keys the next one, in the fixed order date, region, service, "aws4_request".
  // a and b take turns as key and output, so no call reads and writes the same buffer.
  Digest a{}, b{};
  if (!hmacSha256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), date, a) ||
      !hmacSha256(a, region_, b) || !hmacSha256(b, service_, a) || !hmacSha256(a, "aws4_request", out))
    return false;
  std::lock_guard lk(mu_);
  // Date and key change under one lock, so a reader cannot get the key of another day.
  keyDate_.assign(date);
  key_ = out;
  return true;
}

Result<std::string> SigV4Presigner::Presign(const PresignInput& in) const {
  const std::string amzDate = AmzDate(in.when);
  // A view of the first eight characters of amzDate, "20130524" in "20130524T000000Z". Scope, key
  // and timestamp thus come from one instant and cannot disagree around midnight.
  const std::string_view date = std::string_view(amzDate).substr(0, 8);

  std::string scope;
  scope.reserve(64);
  scope.append(date).append("/").append(region_).append("/").append(service_).append("/aws4_request");

  std::string credential;
  credential.reserve(accessKey_.size() + scope.size() + 1);
  credential.append(accessKey_).append("/").append(scope);

  // Already in the sorted order the canonical query needs.
  std::string query;
  query.reserve(256);
  appendQueryPair(query, "X-Amz-Algorithm", kAlgorithm);
  // The slashes of the scope become "%2F" here, while the string to sign further down uses the
  // scope unencoded.
  appendQueryPair(query, "X-Amz-Credential", credential);
  appendQueryPair(query, "X-Amz-Date", amzDate);
  appendQueryPair(query, "X-Amz-Expires", std::to_string(in.expires.count()));
  appendQueryPair(query, "X-Amz-SignedHeaders", "host");

  std::string path;
  path.reserve(in.path.size() + 16);
  appendEncoded(path, in.path, true);
  if (path.empty()) path = "/";

  std::string canonical;
  canonical.reserve(in.method.size() + path.size() + query.size() + in.host.size() + 48);
  canonical.append(in.method).append("\n");
  canonical.append(path).append("\n");
  canonical.append(query).append("\n");
  // The first newline ends the host header line, the second is the empty line that closes the
  // header block. The host must equal the Host header the client sends, port included, or the
  // signature does not match.
  canonical.append("host:").append(in.host).append("\n\n");
  canonical.append("host\n");
  canonical.append(kUnsignedPayload);

  Digest crHash{}, key{}, sig{};
  if (!sha256(canonical, crHash)) return Fail(ErrSigV4Crypto);
  std::string toSign;
  toSign.reserve(kAlgorithm.size() + amzDate.size() + scope.size() + 68);
  toSign.append(kAlgorithm).append("\n").append(amzDate).append("\n").append(scope).append("\n");
  appendHex(toSign, crHash.data(), crHash.size());

  if (!signingKey(date, key) || !hmacSha256(key, toSign, sig)) return Fail(ErrSigV4Crypto);

  std::string url;
  url.reserve(in.scheme.size() + in.host.size() + path.size() + query.size() + 100);
  // The already encoded path and query are reused unchanged; encoding them again would turn "%2F"
  // into "%252F" and invalidate the signature.
  url.append(in.scheme).append("://").append(in.host).append(path).append("?").append(query);
  // The signature cannot cover itself, so it is added only after signing and is absent from the
  // canonical query.
  url.append("&X-Amz-Signature=");
  appendHex(url, sig.data(), sig.size());
  return url;
}

}  // namespace tw::photos
