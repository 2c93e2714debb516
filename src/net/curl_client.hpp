// The outbound client: one libcurl multi handle driven by the server's io_context.
// Every curl call runs on one strand; curl's sockets are Asio sockets whose
// readiness drives curl_multi_socket_action. No thread per call.
#pragma once
#include <cstddef>
#include <memory>

#include "core/asio.hpp"
#include "net/http_client.hpp"

namespace tw::net {

struct CurlClientOptions {
  // Idle connections kept for reuse, across all hosts.
  long maxIdleConnections = 64;
  // Answer body bytes a stream holds for a reader that does not keep up; past
  // this the upstream read pauses.
  std::size_t streamBuffer = 64 * 1024;
};

class CurlClient final : public HttpClient {
 public:
  // io must outlive the client; destroy the client while io still runs (the
  // shutdown runs on its strand).
  explicit CurlClient(asio::io_context& io, CurlClientOptions opt = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Task<Result<OutResponse>> Do(OutRequest req) override;
  Task<Result<std::unique_ptr<Stream>>> Open(OutRequest req, StreamOptions opt) override;

  // The most answer bytes any one stream has held for its reader at once.
  std::size_t PeakStreamBuffered() const;

  class Multi;

 private:
  std::shared_ptr<Multi> m_;
};

}  // namespace tw::net
