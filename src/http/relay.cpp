/*
 * Moves body bytes in both directions in bounded steps. Each successful read is taken off a budget
 * kept between calls, while writes go out piece by piece and stop at the first failure.
 */
#include "http/relay.hpp"

#include <algorithm>

namespace tw::http {

LimitedBody::LimitedBody(Context& ctx, std::int64_t limit) : ctx_(ctx), remaining_(std::max<std::int64_t>(limit, 0)) {}

Task<Result<std::size_t>> LimitedBody::Read(char* buf, std::size_t n) {
  if (n == 0) co_return std::size_t{0};
  // One byte beyond what is left tells an overflow from the end.
  std::size_t want = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(remaining_) + 1);
  auto got = co_await ctx_.ReadSome(buf, want);
  if (!got) co_return Fail(got.error());
  // With 10 bytes left and n at 64, up to 11 are asked for: getting 11 fails, getting 10 leaves
  // zero.
  if (static_cast<std::int64_t>(*got) > remaining_) {
    remaining_ = 0;
    co_return Fail(ErrBodyTooLarge);
  }
  remaining_ -= static_cast<std::int64_t>(*got);
  co_return *got;
}

Task<bool> WriteChunks(Context& ctx, std::string_view data, std::size_t maxChunk, std::int64_t& copied) {
  while (!data.empty()) {
    std::string_view piece = data.substr(0, maxChunk);
    auto st = co_await ctx.WriteChunk(piece);
    if (!st) co_return false;
    // Added after the write succeeded, so a failed piece isn't counted.
    copied += static_cast<std::int64_t>(piece.size());
    data.remove_prefix(piece.size());
  }
  co_return true;
}

bool AnswerHasNoBody(const Context& ctx, int status) {
  return ctx.method() == bhttp::verb::head || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace tw::http
