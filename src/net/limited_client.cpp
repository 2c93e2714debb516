/*
 * Lowers the timeout of requests to matching addresses before handing them to the wrapped client.
 */
#include "net/limited_client.hpp"

namespace tw::net {

void LimitedClient::limit(OutRequest& req) const {
  if (limit_.count() <= 0 || !req.url.starts_with(prefix_)) return;
  // With a 30s limit, 0 (none) and 60s become 30s; 10s stays.
  if (req.timeout.count() <= 0 || req.timeout > limit_) req.timeout = limit_;
}

Task<Result<OutResponse>> LimitedClient::Do(OutRequest req) {
  limit(req);
  co_return co_await inner_->Do(std::move(req));
}

Task<Result<std::unique_ptr<Stream>>> LimitedClient::Open(OutRequest req, StreamOptions opt) {
  limit(req);
  co_return co_await inner_->Open(std::move(req), opt);
}

}  // namespace tw::net
