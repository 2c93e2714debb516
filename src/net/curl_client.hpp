// The outbound client: one libcurl multi per io_context, each driven by its own
// context. An exchange runs on the engine of the context its caller runs on, so
// a request's outbound calls never leave its core; a caller on no engine's
// context hops to one and resumes on its own executor.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/asio.hpp"
#include "core/io_pool.hpp"
#include "net/http_client.hpp"
#include "net/per_context.hpp"

namespace tw::net {

namespace curl {
class Engine;
struct TransferSettings;
}  // namespace curl

struct CurlClientOptions {
  // Idle connections kept for reuse per context, across all hosts.
  long maxIdleConnections = 64;
  // Answer body bytes a stream holds for a reader that does not keep up; past
  // this the upstream read pauses.
  std::size_t streamBuffer = 64 * 1024;
  // curl's receive buffer for a stream (the buffered exchanges keep curl's 16 KiB).
  long streamReceiveBuffer = 4 * 1024;
  // Handles kept per context and kind (buffered, streamed) for the next exchange.
  std::size_t idleHandles = 32;
  // Called once per exchange as it ends, on the thread of the engine that ran it.
  std::function<void(const ExchangeEnd&)> onEnd;
};

class CurlClient final : public HttpClient {
 public:
  // One engine for io, which exactly one thread runs (a tool's or a test's own loop).
  explicit CurlClient(asio::io_context& io, CurlClientOptions opt = {});
  // One engine per context of the pool; each context is run by one thread.
  explicit CurlClient(IoPool& pool, CurlClientOptions opt = {});
  // Destroy the client while its contexts still run (the shutdown runs on them).
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Task<Result<OutResponse>> Do(OutRequest req) override;
  Task<Result<std::unique_ptr<Stream>>> Open(OutRequest req, StreamOptions opt) override;

  // The most answer bytes any one stream has held for its reader at once.
  std::size_t PeakStreamBuffered() const;

 private:
  const std::shared_ptr<curl::Engine>& pick(const asio::any_io_executor& caller);

  std::shared_ptr<curl::TransferSettings> settings_;
  PerContext<curl::Engine> engines_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tw::net
