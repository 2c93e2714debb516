// Process-wide run state, shared by the server, the admin listener and long jobs
// that must stop at a safe point when the process is asked to end.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tw {

class Lifecycle {
 public:
  // Set once a stop signal arrived: no new connections, in-flight work finishes.
  void BeginDrain() noexcept { draining_.store(true, std::memory_order_release); }
  bool Draining() const noexcept { return draining_.load(std::memory_order_acquire); }

  // Set when the grace period ran out: work still running stops at its next safe
  // point (an import between two batches) instead of finishing.
  void ExpireGrace() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu_);
      graceExpired_.store(true, std::memory_order_release);
      run.swap(onGraceExpired_);
    }
    for (auto& f : run) f();
  }
  bool GraceExpired() const noexcept { return graceExpired_.load(std::memory_order_acquire); }
  // Runs fn when the grace period runs out (at once when it already has), so work
  // waiting on something that may never answer can be woken.
  void OnGraceExpired(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!graceExpired_.load(std::memory_order_acquire)) {
        onGraceExpired_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // The soft descriptor limit in effect after start-up; 0 when unknown.
  void SetFdLimit(std::uint64_t n) noexcept { fdLimit_.store(n, std::memory_order_relaxed); }
  std::uint64_t FdLimit() const noexcept { return fdLimit_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> draining_{false};
  std::atomic<bool> graceExpired_{false};
  std::atomic<std::uint64_t> fdLimit_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> onGraceExpired_;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (bounded by the kernel's
// per-process maximum when the hard limit is unlimited) and returns the soft
// limit then in effect; 0 when it cannot be read.
std::uint64_t RaiseFdLimit() noexcept;

}  // namespace tw
