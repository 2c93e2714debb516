// Raw relays: a request body passed on unread (pulled piece by piece, cut at a
// limit) and an upstream's answer written on as it arrives. The relaying handler
// keeps direct access to the connection; these are its body-side pieces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "http/context.hpp"

namespace tw::http {

// A request body as an outbound exchange pulls it: the next piece into buf, 0 at
// its end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<Result<std::size_t>> Read(char* buf, std::size_t n) = 0;
};

// The request body cut at limit bytes: reading past it fails with ErrBodyTooLarge.
class LimitedBody final : public BodySource {
 public:
  LimitedBody(Context& ctx, std::int64_t limit);
  Task<Result<std::size_t>> Read(char* buf, std::size_t n) override;

 private:
  Context& ctx_;
  std::int64_t remaining_;
};

// Writes data as stream chunks of at most maxChunk bytes, each flushed, adding
// what was written to copied; false once a write fails. data must stay alive
// until this completes (it is awaited at once).
Task<bool> WriteChunks(Context& ctx, std::string_view data, std::size_t maxChunk, std::int64_t& copied);

// Whether an answer with this status to this request has no body (HEAD, 1xx,
// 204, 304).
bool AnswerHasNoBody(const Context& ctx, int status);

}  // namespace tw::http
