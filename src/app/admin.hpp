// The admin listener: Prometheus metrics, liveness and readiness on an address of
// their own, apart from the public API.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/metrics.hpp"
#include "core/io_pool.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace tw::net {
class OutboundMetrics;
}
namespace tw::vin {
class VinService;
}
namespace tw::llm_gateway {
class Quotas;
}

namespace tw::app {

struct AdminAddress {
  asio::ip::address address;
  unsigned short port = 0;
};

// "host:port" with an IP literal ("[v6]:port" for IPv6) or "localhost". Anything
// but a loopback address is refused unless allowRemote.
Result<AdminAddress> ParseAdminAddress(std::string_view raw, bool allowRemote);

// Ready unless the process is draining or a feature that was configured failed to
// start (full mode only).
class Readiness {
 public:
  Readiness(const Lifecycle& lifecycle, std::vector<std::string> failedFeatures)
      : lifecycle_(lifecycle), failed_(std::move(failedFeatures)) {}
  // Empty when ready.
  std::vector<std::string> Reasons() const;

 private:
  const Lifecycle& lifecycle_;
  std::vector<std::string> failed_;
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// GET /metrics, /livez and /readyz; everything else is the router's 404. Both
// arguments must outlive the router.
void RegisterAdminRoutes(http::Router& r, const metrics::Registry& registry, const Readiness& readiness);

// Outbound calls told apart by the configured base addresses of the services.
std::shared_ptr<net::OutboundMetrics> NewOutboundMetrics(const Config& cfg);

// What the metrics are read from; absent parts are left out of the output.
struct AdminSources {
  const metrics::HttpMetrics* http = nullptr;
  const metrics::PoolMetrics* pool = nullptr;
  std::shared_ptr<const net::OutboundMetrics> outbound;
  std::shared_ptr<const vin::VinService> vin;
  std::shared_ptr<llm_gateway::Quotas> quotas;  // with the gateway only
  std::int64_t quotaGlobalLimit = 0;
  std::int64_t quotaUserLimit = 0;
};

// Adds the process's collectors, in a fixed order, to the registry.
void AddCollectors(metrics::Registry& r, AdminSources s, const Readiness& readiness);

// The listener with its own router and server on the process's contexts.
class AdminListener {
 public:
  AdminListener(IoPool& io, AdminAddress addr, const Lifecycle& lifecycle, std::vector<std::string> failedFeatures);
  metrics::Registry& registry() { return registry_; }
  const Readiness& readiness() const { return readiness_; }
  Status Listen();
  void Start() { server_.Start(); }
  unsigned short port() const { return server_.port(); }

 private:
  AdminAddress addr_;
  metrics::Registry registry_;
  Readiness readiness_;
  http::Router router_;
  http::Server server_;
};

}  // namespace tw::app
