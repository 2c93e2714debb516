#include "http/body.hpp"

#include <atomic>

namespace tw::http {
namespace {
std::atomic<WorkerPool*> decodePool{nullptr};
}  // namespace

void SetBodyDecodePool(WorkerPool* pool) { decodePool.store(pool, std::memory_order_release); }
WorkerPool* BodyDecodePool() { return decodePool.load(std::memory_order_acquire); }

Task<Result<std::string>> ReadLimitedBody(Context& ctx, std::size_t limit) {
  auto body = co_await ctx.ReadBody(limit);
  if (!body) {
    if (is(body.error(), ErrBodyTooLarge)) co_return Fail(body.error());
    co_return Fail(body.error().Mark(ErrBadBody));
  }
  co_return std::move(*body);
}

Reply ErrorAnswer(const Error& e, int fallback) { return ErrorReply(e.HttpStatus(fallback), e.text()); }

Task<void> Answer(Context& ctx, Result<Reply> outcome) {
  if (!outcome) co_return co_await SendErrorAnswer(ctx, outcome.error());
  co_await ctx.Send(std::move(*outcome));
}

}  // namespace tw::http
