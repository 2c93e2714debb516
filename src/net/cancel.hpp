// A request's scope for its outbound calls: a one-shot cancellation signal,
// emitted when the incoming client goes away so that outbound work started for
// it can stop early; the request's id, which every call given the scope sends;
// and its deadline, past which no call given the scope waits. Work that must not
// stop with the client (the run-list import) takes a linked scope: the request's
// id, cancelled only with its own parent.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::net {

class CancelSignal {
 public:
  using Slot = std::function<void()>;
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  ~CancelSignal();

  // A scope carrying requestId, emitted when parent is (never, without one).
  static std::shared_ptr<CancelSignal> Linked(const std::shared_ptr<CancelSignal>& parent, std::string requestId);

  // Returns an id for Disconnect; runs fn at once when already emitted.
  std::size_t Connect(Slot fn);
  void Disconnect(std::size_t id);
  void Emit();
  bool Emitted() const;

  // The id sent as X-Request-Id on the outbound calls; empty: none is sent.
  void SetRequestId(std::string id);
  std::string RequestId() const;

  // No deadline (time_point::max()) until one is set; a linked scope has its own.
  using Clock = std::chrono::steady_clock;
  void SetDeadline(Clock::time_point at);
  Clock::time_point Deadline() const;
  // limit (zero: none) shortened to what is left before the deadline; at least 1 ms
  // once it has passed, so the call fails as timed out.
  std::chrono::milliseconds Bound(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  bool emitted_ = false;
  std::size_t next_ = 1;
  std::vector<std::pair<std::size_t, Slot>> slots_;
  std::string requestId_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::weak_ptr<CancelSignal> parent_;
  std::size_t parentSlot_ = 0;
};

}  // namespace tw::net
