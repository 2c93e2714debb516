// AWS Signature Version 4 query-string presigning (presigned URLs), on OpenSSL:
// only the host header is signed and the payload is UNSIGNED-PAYLOAD, so the
// uploader may send any body and Content-Type.
#pragma once
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tw::photos {

// OpenSSL refused a digest or MAC computation (never expected in practice).
inline constexpr ErrorIdentity ErrSigV4Crypto{"sigv4: signing failed"};

// SigV4's URI encoding: unreserved characters kept, everything else %XX
// (upper-case hex). keepSlash keeps "/" (object paths).
std::string SigV4Encode(std::string_view s, bool keepSlash);

// 20130524T000000Z
std::string AmzDate(std::chrono::system_clock::time_point t);

struct PresignInput {
  std::string_view method;  // "PUT", "GET"
  std::string_view scheme;  // "http" or "https"
  // host[:port] exactly as it goes into the URL and the Host header.
  std::string_view host;
  // The unencoded path, beginning with "/" (path-style: "/bucket/key").
  std::string_view path;
  std::chrono::system_clock::time_point when;
  std::chrono::seconds expires{600};
};

class SigV4Presigner {
 public:
  SigV4Presigner(std::string accessKey, std::string secretKey, std::string region, std::string service = "s3");

  // The presigned URL: scheme://host/encoded-path?X-Amz-...&X-Amz-Signature=...
  Result<std::string> Presign(const PresignInput& in) const;

  const std::string& region() const { return region_; }

 private:
  using Key = std::array<unsigned char, 32>;
  // The derived signing key changes once a day: kept for the last date seen.
  bool signingKey(std::string_view yyyymmdd, Key& out) const;

  std::string accessKey_;
  std::string secretKey_;
  std::string region_;
  std::string service_;
  mutable std::mutex mu_;
  mutable std::string keyDate_;
  mutable Key key_{};
};

}  // namespace tw::photos
