/*
 * Keeps a list of callbacks, runs each at most once, and guards the list, the request id and the
 * deadline with one mutex. A callback connected before the emit waits in the list; a later one
 * runs immediately. Callbacks run with the mutex released, so they may call back into the same
 * signal.
 */
#include "net/cancel.hpp"

#include <algorithm>

namespace tw::net {

CancelSignal::~CancelSignal() {
  if (auto p = parent_.lock(); p && parentSlot_) p->Disconnect(parentSlot_);
}

std::shared_ptr<CancelSignal> CancelSignal::Linked(const std::shared_ptr<CancelSignal>& parent,
                                                   std::string requestId) {
  auto s = std::make_shared<CancelSignal>();
  s->requestId_ = std::move(requestId);
  if (parent) {
    s->parent_ = parent;
    // The parent refers to the child only weakly, so its slot does not keep the child alive. A
    // parent that has already emitted runs this at once and returns 0, which the destructor skips.
    s->parentSlot_ = parent->Connect([w = std::weak_ptr<CancelSignal>(s)] {
      if (auto c = w.lock()) c->Emit();
    });
  }
  return s;
}

std::size_t CancelSignal::Connect(Slot fn) {
  {
    std::lock_guard lk(mu_);
    if (!emitted_) {
      slots_.emplace_back(next_, std::move(fn));
      return next_++;
    }
  }
  fn();
  return 0;
}

void CancelSignal::Disconnect(std::size_t id) {
  std::lock_guard lk(mu_);
  // Finds nothing once Emit has taken the list, so a callback can still run after this returns.
  std::erase_if(slots_, [id](const auto& s) { return s.first == id; });
}

void CancelSignal::Emit() {
  std::vector<std::pair<std::size_t, Slot>> run;
  {
    std::lock_guard lk(mu_);
    if (emitted_) return;
    emitted_ = true;
    run.swap(slots_);
  }
  for (auto& s : run) s.second();
}

bool CancelSignal::Emitted() const {
  std::lock_guard lk(mu_);
  return emitted_;
}

void CancelSignal::SetRequestId(std::string id) {
  std::lock_guard lk(mu_);
  requestId_ = std::move(id);
}

std::string CancelSignal::RequestId() const {
  std::lock_guard lk(mu_);
  return requestId_;
}

void CancelSignal::SetDeadline(Clock::time_point at) {
  std::lock_guard lk(mu_);
  deadline_ = at;
}

CancelSignal::Clock::time_point CancelSignal::Deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

std::chrono::milliseconds CancelSignal::Bound(std::chrono::milliseconds limit) const {
  const auto at = Deadline();
  if (at == Clock::time_point::max()) return limit;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  // Zero would mean no limit to the caller, hence the floor of 1 ms. With 1200 ms left, a limit of
  // 5000 gives 1200, 800 stays 800, and 0 gives 1200.
  if (left.count() < 1) left = std::chrono::milliseconds(1);
  return limit.count() > 0 && limit < left ? limit : left;
}

}  // namespace tw::net
