/*
 * Turns body-read failures and handler outcomes into answers. ReadLimitedBody gives a read error
 * its 4xx identity; Answer sends a reply as it is and passes an error to SendErrorAnswer, which
 * looks in the error for an AnswerDetail. The decode pool pointer is the one piece of state here
 * that requests share.
 */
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
    // Passed on unmarked, so it keeps its own 413 and gains no 400 identity.
    if (is(body.error(), ErrBodyTooLarge)) co_return Fail(body.error());
    co_return Fail(body.error().Mark(ErrBadBody));
  }
  co_return std::move(*body);
}

Reply ErrorAnswer(const Error& e, int fallback) { return ErrorReply(e.HttpStatus(fallback), e.text()); }

Error WithAnswerDetail(Error e, AnswerDetail detail) {
  return e.WithDetail(std::make_shared<const AnswerDetail>(std::move(detail)));
}

Task<void> SendErrorAnswer(Context& ctx, const Error& e) {
  Reply r = ErrorAnswer(e);
  const auto* extra = e.Detail<AnswerDetail>();
  // Set before Send, which writes the headers gathered so far.
  if (extra)
    for (const auto& [name, value] : extra->headers) ctx.SetHeader(name, value);
  if (r.status >= 500) {
    if (!extra) ctx.NoteFailure(e.text());
    else if (!extra->designed) ctx.NoteFailure(extra->cause.empty() ? e.text() : extra->cause);
  }
  return ctx.Send(std::move(r));
}

Task<void> Answer(Context& ctx, Result<Reply> outcome) {
  if (!outcome) co_return co_await SendErrorAnswer(ctx, outcome.error());
  co_await ctx.Send(std::move(*outcome));
}

}  // namespace tw::http
