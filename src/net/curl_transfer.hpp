// One outbound exchange: what a request may carry and how it is handed to a curl
// handle (the policy), and the callbacks that fill in its answer. Knows nothing
// of the multi handle that runs it.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.hpp"
#include "net/http_client.hpp"

namespace tw::net::curl {

// Wakes the one coroutine waiting on a transfer. Everything touching a transfer
// runs on its engine's loop, so there is no lock: Set() only cancels the timer the
// waiter sleeps on, and the waiter resumes from the loop, never inside curl.
class Waker {
 public:
  Task<void> Wait();
  void Set() {
    set_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  bool set_ = false;
  asio::steady_timer* timer_ = nullptr;
};

// Fixed per client and shared by its engines; only the peak moves.
struct TransferSettings {
  std::string noproxy;
  std::size_t streamBuffer = 64 * 1024;
  long relayReceiveBuffer = 16 * 1024;
  // The most answer bytes any one stream has held for its reader at once.
  mutable std::atomic<std::size_t> peak{0};
  std::function<void(const ExchangeEnd&)> onEnd;
};

struct Transfer {
  // Set up before the transfer starts, then read-only.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string method, url, logUrl;
  std::string postBody;  // curl sends it in place
  bool streaming = false, upload = false;
  std::size_t maxBody = 0, bufferLimit = 0;
  std::optional<std::uint64_t> bodyLength;
  std::chrono::milliseconds total{0}, headLimit{0};
  std::shared_ptr<CancelSignal> cancel;
  std::atomic<std::size_t>* peak = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Progress, on the engine's loop.
  bool added = false, done = false, headSeen = false, headReady = false;
  std::size_t cancelId = 0;
  std::chrono::steady_clock::time_point started{};
  int status = 0;
  std::vector<Header> hdrs;
  OutResponse head;                // status and headers once headReady
  std::string body;                // buffered answers
  std::optional<Error> failure;    // our own reason to stop, preferred over curl's text
  std::optional<Error> error;      // the outcome once done
  std::optional<asio::steady_timer> deadline, headDeadline;

  // Streamed answer body held for a reader that has not pulled it yet (the
  // reader takes all at once). Vectors, not deques: an empty deque still holds
  // a block, and a transfer rarely needs either queue.
  std::vector<std::string> chunks;
  std::size_t buffered = 0;
  bool recvPaused = false;
  // Pushed request body not yet taken by curl.
  std::vector<std::string> pieces;
  std::size_t pieceIdx = 0, pieceOff = 0;  // the next byte curl takes
  std::uint64_t pushed = 0, taken = 0, bodyBytes = 0;
  bool bodyFinished = false, sendPaused = false;

  Waker reader, writer;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
  }

  Error Fault(std::string_view why) const;
  Error Deadline(std::string_view why) const;
  Error Canceled() const;
  void WakeAll() {
    reader.Set();
    writer.Set();
  }
};

// Loopback never goes through a proxy, on top of the environment's no_proxy.
std::string NoProxyList();

// Checks the request and takes what the exchange keeps of it (req is consumed).
Result<std::shared_ptr<Transfer>> NewTransfer(OutRequest& req, const StreamOptions* so, const TransferSettings& s);

// Sets t's request on a fresh or reset handle, which t then uses. The caller adds
// the socket plumbing of the multi that runs it.
Status Configure(Transfer& t, CURL* easy, const TransferSettings& s);

std::string Dur(std::chrono::milliseconds d);

}  // namespace tw::net::curl
