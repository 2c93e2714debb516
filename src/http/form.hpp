// Streamed multipart forms: the adapter between the chain and a handler that reads
// the form's parts as they arrive.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body.hpp"
#include "http/multipart.hpp"

namespace tw::http {

template <class H>
using FormOperation = Task<Result<Reply>> (H::*)(MultipartReader&, const Facts&, ClientGone) const;

// Refuses, before reading anything, a declared length past limit (413) and a
// request that is not a multipart form (400 with notAForm, the route's own text);
// then the operation reads the form (past limit: ErrBodyTooLarge) and its outcome
// is answered.
template <class H>
Task<void> ServeMultipart(Context& ctx, std::uint64_t limit, std::string_view notAForm, const H* handler,
                          FormOperation<H> op) {
  if (auto len = ctx.BodyLength(); len && *len > limit)
    co_return co_await Answer(ctx, Result<Reply>(Fail(ErrBodyTooLarge)));
  auto boundary = MultipartBoundary(ctx.Header("Content-Type"));
  if (!boundary) co_return co_await Answer(ctx, Result<Reply>(Fail(Error(std::string(notAForm)).Mark(ErrBadRequest))));
  MultipartReader form(ctx, std::move(*boundary), limit);
  auto out = co_await (handler->*op)(form, ctx.facts, ctx.CancelSignal());
  co_await Answer(ctx, std::move(out));
}

}  // namespace tw::http
