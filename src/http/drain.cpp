/*
 * Winds a server down in steps on one io_context: stop accepting, close idle connections, wait,
 * cut off the rest, wait once more, report. Start posts begin there; after that the hub's onEmpty
 * callback and the overrun timer compete to call finish, and finished_ lets the first one win. The
 * drain must be owned by a shared_ptr, because Start takes shared_from_this.
 */
#include "http/drain.hpp"

#include <boost/asio/post.hpp>

#include "core/lifecycle.hpp"
#include "core/log.hpp"

namespace tw::http {

using boost::system::error_code;

Drain::Drain(asio::io_context& ioc, std::shared_ptr<SessionHub> hub, std::shared_ptr<Listener> listener)
    : ioc_(ioc), hub_(std::move(hub)), listener_(std::move(listener)) {}

void Drain::Start(std::string reason, std::function<void(bool)> done) {
  if (begun_.exchange(true)) return;
  asio::post(ioc_, [self = shared_from_this(), reason = std::move(reason), done = std::move(done)]() mutable {
    self->reason_ = std::move(reason);
    self->done_ = std::move(done);
    self->begin();
  });
}

// The timers' and the last session's callbacks hold the drain weakly: a server
// torn down mid-drain ends it silently.
void Drain::begin() {
  const auto& opt = hub_->opt;
  start_ = std::chrono::steady_clock::now();
  listener_->Close();
  std::size_t open = 0;
  {
    // The flag, the callback and the count belong to one critical section, so whoever holds the
    // mutex sees none or all of the change.
    std::lock_guard lk(hub_->mu);
    hub_->draining.store(true, std::memory_order_release);
    hub_->onEmpty = [weak = weak_from_this(), ex = ioc_.get_executor()] {
      // Posted rather than called, so finish runs on ioc_ and never inside the hub's own call.
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->finish(true);
      });
    };
    open = hub_->live.size();
  }
  if (opt.lifecycle) opt.lifecycle->BeginDrain();
  Logf("shutdown: {}: draining; connections: {} open, {} with a request in flight; grace {}s", reason_, open,
       hub_->busy.load(), opt.shutdownGrace.count());
  // Nothing to wait for: neither timer is created.
  if (open == 0) {
    finish(true);
    return;
  }
  hub_->CloseIdle();
  grace_.emplace(ioc_, opt.shutdownGrace);
  grace_->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->graceOver();
  });
}

void Drain::graceOver() {
  // Cancelling a timer does not recall a handler already queued with success; this flag stops it.
  if (finished_) return;
  const auto& opt = hub_->opt;
  if (opt.lifecycle) opt.lifecycle->ExpireGrace();
  hub_->CutOffAll();
  overrun_.emplace(ioc_, opt.shutdownOverrun);
  overrun_->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->finished_) return;
    Logf("shutdown: {} connections still open {}s after the grace period; giving up on them", self->hub_->LiveCount(),
         self->hub_->opt.shutdownOverrun.count());
    self->finish(false);
  });
}

void Drain::finish(bool clean) {
  if (finished_) return;
  finished_ = true;
  if (grace_) grace_->cancel();
  if (overrun_) overrun_->cancel();
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  Logf("shutdown: drained in {:.1f}s: {} requests finished, {} cut off at the deadline, {} idle connections closed",
       took, hub_->finished.load(), hub_->cut.load(), hub_->idleClosed.load());
  if (done_) done_(clean);
}

}  // namespace tw::http
