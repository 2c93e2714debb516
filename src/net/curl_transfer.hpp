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
#include "net/event.hpp"
#include "net/http_client.hpp"

namespace tw::net::curl {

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
  // The request's header lines, in one buffer, and curl's list over them: two
  // allocations however many lines (curl reads the list, never frees it).
  std::string headerText;
  std::vector<curl_slist> headerList;
  std::string method, url;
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

  // The one reader and the one writer waiting on the transfer; set from the loop.
  Event reader, writer;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The address as logged (no query, no credentials), worked out when first needed.
  const std::string& LogUrl() const;
  Error Fault(std::string_view why) const;
  Error Deadline(std::string_view why) const;
  Error Canceled() const;
  void WakeAll() {
    reader.Set();
    writer.Set();
  }

 private:
  mutable std::optional<std::string> logUrl_;
};

// Loopback never goes through a proxy, on top of the environment's no_proxy.
std::string NoProxyList();

// Checks the request and takes what the exchange keeps of it (req is consumed).
Result<std::shared_ptr<Transfer>> NewTransfer(OutRequest& req, const StreamOptions* so, const TransferSettings& s);

// Sets t's request on a handle, which t then uses. A fresh handle first gets the
// options every exchange of its kind (buffered or streamed) shares; a handle back
// from an earlier exchange of the same kind keeps them, and only what differs per
// exchange is set again (no reset: curl would forget and copy them all anew).
// The caller adds the socket plumbing of the multi that runs it to fresh handles.
Status Configure(Transfer& t, CURL* easy, bool fresh, const TransferSettings& s);

std::string Dur(std::chrono::milliseconds d);

}  // namespace tw::net::curl
