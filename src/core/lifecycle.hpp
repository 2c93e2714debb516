// Process-wide run state, shared by the server, the admin listener and long jobs
// that must stop at a safe point when the process is asked to end.
#pragma once
#include <atomic>
#include <cstdint>

namespace tw {

class Lifecycle {
 public:
  // Set once a stop signal arrived: no new connections, in-flight work finishes.
  void BeginDrain() noexcept { draining_.store(true, std::memory_order_release); }
  bool Draining() const noexcept { return draining_.load(std::memory_order_acquire); }

  // Set when the grace period ran out: work still running stops at its next safe
  // point (an import between two batches) instead of finishing.
  void ExpireGrace() noexcept { graceExpired_.store(true, std::memory_order_release); }
  bool GraceExpired() const noexcept { return graceExpired_.load(std::memory_order_acquire); }

  // The soft descriptor limit in effect after start-up; 0 when unknown.
  void SetFdLimit(std::uint64_t n) noexcept { fdLimit_.store(n, std::memory_order_relaxed); }
  std::uint64_t FdLimit() const noexcept { return fdLimit_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> draining_{false};
  std::atomic<bool> graceExpired_{false};
  std::atomic<std::uint64_t> fdLimit_{0};
};

// Raises the soft RLIMIT_NOFILE to the hard limit (bounded by the kernel's
// per-process maximum when the hard limit is unlimited) and returns the soft
// limit then in effect; 0 when it cannot be read.
std::uint64_t RaiseFdLimit() noexcept;

}  // namespace tw
