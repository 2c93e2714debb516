/*
 * Builds a presign service from configuration, then issues signed PUT URLs and public addresses
 * from it. NewMinioPresignService strips the endpoint, validates it as a host with an optional
 * port and derives the scheme, signed host and public base, which stay fixed afterwards.
 * PresignPut reads the clock and hands over to PresignPutAt, which checks the lifetime and key
 * before calling the signer. Public addresses bypass the signer and use the public base, which may
 * name a different host from the signed one.
 */
#include "photos/minio_presign.hpp"
#include "core/text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tw::photos {
namespace {

// Removes a single slash, so "base//" keeps one. PublicURL adds its own separator and relies on
// this to avoid doubling it.
std::string_view dropOneTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Error endpointError(std::string text) { return Error(ErrInvalidEndpoint, std::move(text)); }

// inet_pton returns 1 only when the whole text is a valid address; 0 means malformed text. It
// needs a terminated string, hence std::string and not a view.
bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Host names as DNS allows them (underscores tolerated, as object stores do).
bool isDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  bool allNumeric = true;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test also refuses a leading dot, a double dot and a trailing dot: "minio."
    // ends in an empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The unsigned type matters: passing a negative char to isalnum or isdigit is undefined.
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
      if (!std::isdigit(c)) allNumeric = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Digits and dots only would be an address, and not a valid one.
  return !allNumeric;
}

bool validPort(std::string_view p) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check; 65536 is refused there.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (unsigned char c : p) {
    if (!std::isdigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

struct ClientHost {
  std::string hostname;  // lower case; IPv6 in brackets
  std::string port;      // "" when none
};

// The endpoint rules of the S3 client: a bare host or address with an optional port.
Result<ClientHost> parseClientHost(std::string_view text) {
  // Trailing slashes are already gone, so a slash left here belongs to a path, as in
  // "store.local/files", or to a scheme that was not stripped because it was in upper case.
  if (text.find('/') != std::string_view::npos)
    return Fail(endpointError("Endpoint url cannot have fully qualified paths."));
  auto badHost = [&] {
    return Fail(endpointError(fmt::format("Endpoint: {} does not follow ip address or domain name standards.", text)));
  };
  ClientHost out;
  std::string_view rest;
  // Brackets are handled first because the colons of an IPv6 address would otherwise be taken for
  // the port separator. "[::1]:9000" gives the hostname "[::1]" and leaves ":9000" as the rest.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return badHost();
    std::string addr(text.substr(1, close - 1));
    if (!isIPv6(addr)) return badHost();
    out.hostname = "[" + addr + "]";
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    // Without a colon, substr takes the whole text and rest stays empty.
    std::string name(text.substr(0, colon));
    if (!isIPv4(name) && !isDomain(name)) return badHost();
    out.hostname = std::move(name);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) {
    // rest still has its colon, so "host:" fails on an empty port and "[::1]x" fails on the
    // missing colon.
    if (rest.front() != ':' || !validPort(rest.substr(1)))
      return Fail(endpointError(fmt::format("Endpoint: {} has an invalid port.", text)));
    out.port = std::string(rest.substr(1));
  }
  out.hostname = text::ToLowerAscii(out.hostname);
  return out;
}

}  // namespace

StrippedEndpoint StripMinIOEndpoint(std::string_view raw) {
  StrippedEndpoint out;
  std::string_view s = text::TrimAsciiSpace(raw);
  if (s.empty()) return out;
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
    out.https = true;
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  }
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  out.host = std::string(s);
  out.origin = (out.https ? "https://" : "http://") + out.host;
  return out;
}

MinioPresignService::MinioPresignService(std::string accessKey, std::string secretKey, std::string region,
                                         std::string scheme, std::string host, std::string bucket,
                                         std::string publicBase)
    : client_(std::move(accessKey), std::move(secretKey), std::move(region)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      bucket_(std::move(bucket)),
      publicBase_(std::move(publicBase)) {}

Result<std::shared_ptr<MinioPresignService>> NewMinioPresignService(PresignConfig cfg) {
  StrippedEndpoint ep = StripMinIOEndpoint(cfg.Endpoint);
  if (ep.host.empty()) return Fail(ErrEmptyEndpoint);
  if (cfg.AccessKey.empty() || cfg.SecretKey.empty()) return Fail(ErrMissingKeys);
  if (cfg.Bucket.empty()) return Fail(ErrMissingBucket);

  auto ch = parseClientHost(ep.host);
  if (!ch) return Fail(ch.error());
  // UseSSL alone decides the signing scheme. A scheme typed into the endpoint only affects
  // ep.origin.
  std::string scheme = cfg.UseSSL ? "https" : "http";
  // The Host header leaves out the scheme's default port; the signature must match it.
  std::string host = ch->hostname;
  // With UseSSL, port 443 is dropped, while 9000 and even 80 are kept.
  if (!ch->port.empty() && ch->port != (cfg.UseSSL ? "443" : "80")) host += ":" + ch->port;
  std::string region = cfg.Region.empty() ? "us-east-1" : cfg.Region;

  std::string publicBase(dropOneTrailingSlash(cfg.PublicBase));
  // The fallback keeps the endpoint's own scheme, letter case and port, not the normalised host
  // used for signing.
  if (publicBase.empty()) publicBase = ep.origin;
  // make_shared cannot reach the private constructor; this function can, as a friend.
  return std::shared_ptr<MinioPresignService>(new MinioPresignService(
      std::move(cfg.AccessKey), std::move(cfg.SecretKey), std::move(region), std::move(scheme), std::move(host),
      std::move(cfg.Bucket), std::move(publicBase)));
}

Result<std::string> MinioPresignService::PresignPutAt(std::string_view key, std::chrono::seconds ttl,
                                                      std::chrono::system_clock::time_point now) const {
  // Zero and negative lifetimes become 600 seconds. Exactly 7 days, 604800 seconds, still passes
  // the next check.
  if (ttl <= std::chrono::seconds::zero()) ttl = kDefaultPresignTTL;
  if (ttl > std::chrono::hours(24 * 7)) return Fail("Expires cannot be greater than 7 days.");
  if (key.empty()) return Fail("Object name cannot be empty.");
  std::string path;
  path.reserve(bucket_.size() + key.size() + 2);
  // Bucket "photos" and key "t1/a.jpg" give "/photos/t1/a.jpg". The key is not encoded at this
  // point, unlike in PublicURL.
  path.append("/").append(bucket_).append("/").append(key);
  return client_.Presign(PresignInput{"PUT", scheme_, host_, path, now, ttl});
}

Result<std::string> MinioPresignService::PresignPut(const std::shared_ptr<net::CancelSignal>&, std::string_view key,
                                                    std::string_view, std::chrono::seconds ttl) const {
  return PresignPutAt(key, ttl, std::chrono::system_clock::now());
}

std::string MinioPresignService::PublicURL(std::string_view key) const {
  // The key is percent-encoded segment by segment: ordinary keys read the same,
  // and a "?" or "#" from a client's file name cannot cut the address short.
  std::string out(dropOneTrailingSlash(publicBase_));
  out += '/';
  out += SigV4Encode(bucket_, false);
  out += '/';
  // The true flag keeps the slashes between segments: "t1/a b.jpg" becomes "t1/a%20b.jpg".
  out += SigV4Encode(key, true);
  return out;
}

}  // namespace tw::photos
