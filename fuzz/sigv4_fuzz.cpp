// Endpoint stripping, the presign service's endpoint rules and presigning on
// arbitrary text. Input: endpoint, then a 0x00 byte, then the object key (and a
// first byte choosing TLS). A service that builds must presign any non-empty key
// into a URL on its own host, and its public address must stay one path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "photos/minio_presign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool tls = data[0] & 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view endpoint = in.substr(0, in.find('\0'));
  std::string_view key = endpoint.size() < in.size() ? in.substr(endpoint.size() + 1) : std::string_view();

  auto ep = tw::photos::StripMinIOEndpoint(endpoint);
  if (ep.host.empty()) {
    if (ep.origin != "" && ep.origin != "http://" && ep.origin != "https://") std::abort();
  } else if (ep.host.back() == '/' || ep.origin != (ep.https ? "https://" : "http://") + ep.host) {
    std::abort();
  }

  auto svc = tw::photos::NewMinioPresignService({std::string(endpoint), "AKIDEXAMPLE", "secret", "photos", "", tls, ""});
  if (!svc) return 0;
  const std::string scheme = tls ? "https://" : "http://";
  auto url = (*svc)->PresignPutAt(key, std::chrono::seconds{600}, std::chrono::system_clock::time_point{});
  if (key.empty()) {
    if (url) std::abort();
    return 0;
  }
  if (!url || !url->starts_with(scheme + (*svc)->clientHost() + "/photos/")) std::abort();
  // One "?" only: the key is escaped and cannot add query parameters or a fragment.
  if (url->find('?') != url->rfind('?') || url->find('#') != std::string::npos) std::abort();
  std::string pub = (*svc)->PublicURL(key);
  if (pub.find_first_of("?# ") != std::string::npos) std::abort();
  return 0;
}
