#include "net/cancel.hpp"

#include <algorithm>

namespace tw::net {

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

}  // namespace tw::net
