// Outbound HTTP: one process-wide client (libcurl multi driven by the server's
// io_context), a buffered exchange and a streaming form for relays.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/cancel.hpp"

namespace tw::net {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive header lookup; nullptr when absent.
const std::string* FindHeader(const std::vector<Header>& h, std::string_view name);

struct OutRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as given, with Content-Length (Open with hasBody: pushed as the first piece).
  std::string body;
  // Whole-exchange limit; zero means none.
  std::chrono::milliseconds timeout{0};
  // Do() fails once the answer body grows past this (bounded memory).
  std::size_t maxResponseBody = 64 << 20;
  // Emitted when the incoming client goes away; ends the exchange early.
  std::shared_ptr<CancelSignal> cancel;
};

struct OutResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  const std::string* Find(std::string_view name) const { return FindHeader(headers, name); }
};

// Transport failures: time limit reached, cancelled by the caller, anything else.
inline constexpr ErrorIdentity ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorIdentity ErrCanceled{"context canceled"};

// Streaming exchange (relays): the request body is pushed in pieces, the answer
// head arrives first and the body is pulled chunk by chunk. Back-pressure both
// ways: the upstream is not read faster than the caller pulls. One writer and one
// reader at a time; destroying the stream cancels the exchange.
class Stream {
 public:
  virtual ~Stream() = default;
  // Request body: write pieces, then finish. Each write completes once the piece
  // has been handed to the transport.
  virtual Task<Status> WriteBody(std::string_view piece) = 0;
  virtual Task<Status> FinishBody() = 0;
  // Waits for the answer head (status and headers; body left empty).
  virtual Task<Result<OutResponse>> Head() = 0;
  // The next body chunk; an empty string means the body ended cleanly, an error
  // that it did not (upstream failure, time limit, cancel).
  virtual Task<Result<std::string>> Next() = 0;
  // Ends the exchange now (client gone).
  virtual void Cancel() = 0;
};

struct StreamOptions {
  // Limit for the answer head; zero means none.
  std::chrono::milliseconds headTimeout{0};
  // Limit for the whole exchange; zero means none (OutRequest::timeout also applies).
  std::chrono::milliseconds totalTimeout{0};
  // Request body length when known (sent as Content-Length), else chunked.
  std::optional<std::uint64_t> bodyLength;
  // The body is pushed with WriteBody/FinishBody; without it OutRequest::body is sent.
  bool hasBody = false;
};

// How an exchange ended, as reported to an observer on the thread that ran it.
struct ExchangeEnd {
  std::string_view method;
  std::string_view url;  // as logged: no query, no credentials
  int status = 0;        // 0 when no answer head arrived
  const Error* error = nullptr;  // nullptr when it ended cleanly
  bool streamed = false;
  std::chrono::steady_clock::duration elapsed{};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Task<Result<OutResponse>> Do(OutRequest req) = 0;
  virtual Task<Result<std::unique_ptr<Stream>>> Open(OutRequest req, StreamOptions opt) = 0;
};

}  // namespace tw::net
