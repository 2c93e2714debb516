// Process-wide run state, shared by the server, the admin listener and long jobs
// that must stop at a safe point when the process is asked to end.
#pragma once
#include <atomic>

namespace tw {

class Lifecycle {
 public:
  void BeginDrain() noexcept { draining_.store(true, std::memory_order_release); }
  bool Draining() const noexcept { return draining_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> draining_{false};
};

}  // namespace tw
