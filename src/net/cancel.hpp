// A one-shot cancellation signal: emitted when the incoming client goes away,
// so outbound work started for it can stop early. Every outbound call a request
// makes gets it, so it also carries the request's id to those calls.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::net {

class CancelSignal {
 public:
  using Slot = std::function<void()>;
  // Returns an id for Disconnect; runs fn at once when already emitted.
  std::size_t Connect(Slot fn);
  void Disconnect(std::size_t id);
  void Emit();
  bool Emitted() const;

  // The id sent as X-Request-Id on the outbound calls; empty: none is sent.
  void SetRequestId(std::string id);
  std::string RequestId() const;

 private:
  mutable std::mutex mu_;
  bool emitted_ = false;
  std::size_t next_ = 1;
  std::vector<std::pair<std::size_t, Slot>> slots_;
  std::string requestId_;
};

}  // namespace tw::net
