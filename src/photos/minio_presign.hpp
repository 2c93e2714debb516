// Presigned uploads to an S3-compatible store (MinIO): a short-lived PUT URL the
// client uploads to directly, and the object's permanent public address. Local
// signing only; nothing is sent to the store.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/cancel.hpp"
#include "photos/sigv4.hpp"

namespace tw::photos {

inline constexpr ErrorIdentity ErrEmptyEndpoint{"minio: empty endpoint"};
inline constexpr ErrorIdentity ErrMissingKeys{"minio: access key and secret key required"};
inline constexpr ErrorIdentity ErrMissingBucket{"minio: bucket required"};
// The S3 client refuses the endpoint (a path, a bad host name or port).
inline constexpr ErrorIdentity ErrInvalidEndpoint{"minio: invalid endpoint"};

inline constexpr std::chrono::seconds kDefaultPresignTTL{600};

struct StrippedEndpoint {
  std::string host;    // host[:port] for the client
  bool https = false;  // the text named the https scheme
  std::string origin;  // "http(s)://" + host
};

// Trims, removes one lower-case "https://" or "http://" prefix and every
// trailing "/".
StrippedEndpoint StripMinIOEndpoint(std::string_view raw);

struct PresignConfig {
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
  std::string Bucket;
  std::string Region;
  bool UseSSL = false;
  std::string PublicBase;
};

// What the photo handlers need of the presign service.
class PresignPutIssuer {
 public:
  virtual ~PresignPutIssuer() = default;
  // cancel: the request's signal (presigning is local and does not wait on it).
  // The content type is not signed: the uploader may send any.
  virtual Result<std::string> PresignPut(const std::shared_ptr<net::CancelSignal>& cancel, std::string_view key,
                                         std::string_view contentType, std::chrono::seconds ttl) const = 0;
  virtual std::string PublicURL(std::string_view key) const = 0;
};

class MinioPresignService final : public PresignPutIssuer {
 public:
  Result<std::string> PresignPut(const std::shared_ptr<net::CancelSignal>& cancel, std::string_view key,
                                 std::string_view contentType, std::chrono::seconds ttl) const override;
  std::string PublicURL(std::string_view key) const override;

  // PresignPut at a given instant (tests, benchmarks).
  Result<std::string> PresignPutAt(std::string_view key, std::chrono::seconds ttl,
                                   std::chrono::system_clock::time_point now) const;

  const std::string& bucket() const { return bucket_; }
  const std::string& publicBase() const { return publicBase_; }
  // host[:port] the URLs are signed for (lower case, default port dropped).
  const std::string& clientHost() const { return host_; }

 private:
  friend Result<std::shared_ptr<MinioPresignService>> NewMinioPresignService(PresignConfig cfg);
  MinioPresignService(std::string accessKey, std::string secretKey, std::string region, std::string scheme,
                      std::string host, std::string bucket, std::string publicBase);

  SigV4Presigner client_;
  std::string scheme_;
  std::string host_;
  std::string bucket_;
  std::string publicBase_;
};

// Checks, in order: endpoint, keys, bucket, then the client's own endpoint rules.
Result<std::shared_ptr<MinioPresignService>> NewMinioPresignService(PresignConfig cfg);

}  // namespace tw::photos
