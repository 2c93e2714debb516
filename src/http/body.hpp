// Request bodies: JSON read up to the size limit, then decoded; multipart forms
// read part by part by their declared reader. Failures carry
// their answer's status by identity: 413 past the limit, 400 for anything else
// (a broken read, malformed JSON, a record of the wrong shape).
#pragma once
#include <string>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/worker_pool.hpp"
#include "http/bind.hpp"
#include "http/context.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/shape.hpp"

namespace tw::http {

inline constexpr ErrorIdentity ErrBadBody{"http: bad request body", 400};

// The body, or its read error marked with its status.
Task<Result<std::string>> ReadLimitedBody(Context& ctx, std::size_t limit);

// Bodies longer than this are decoded on the worker pool, once one is set, so
// that no body holds an I/O thread for long.
inline constexpr std::size_t kPoolDecodeBytes = 64 * 1024;
// The pool large bodies are decoded on; null (the default): on the calling thread.
void SetBodyDecodePool(WorkerPool* pool);
WorkerPool* BodyDecodePool();

// The body decoded into In by decode (a function, or a pointer to a BoundInput
// the caller keeps alive); errors keep their text and carry 413 or 400.
template <class In, class D>
Task<Result<In>> DecodeBody(Context& ctx, std::size_t limit, D decode) {
  auto body = co_await ReadLimitedBody(ctx, limit);
  if (!body) co_return Fail(body.error());
  WorkerPool* pool = body->size() > kPoolDecodeBytes ? BodyDecodePool() : nullptr;
  const std::string& text = *body;
  auto in = co_await RunOnPool(pool, [&text, &decode] { return (*decode)(text); });
  if (!in) co_return Fail(in.error().Mark(ErrBadBody));
  co_return std::move(*in);
}

// {"error": text} with the status the error's identities give it (fallback when
// none does).
Reply ErrorAnswer(const Error& e, int fallback = 500);

// What an answered error may carry beyond its text and status (found anywhere in
// its chain): headers for the answer (Retry-After and the like), and how a 5xx
// meets the failure log.
struct AnswerDetail : ErrorDetail {
  HeaderFields headers;
  // A designed answer (a switched-off feature's 503): not a failure, nothing noted.
  bool designed = false;
  // Noted instead of the answer's text when set (the cause behind a fixed text).
  std::string cause;
};
// e with an AnswerDetail.
Error WithAnswerDetail(Error e, AnswerDetail detail);

// ErrorAnswer sent with the detail's headers; a 5xx also notes the error chain
// (or the detail's cause) for the failure log.
Task<void> SendErrorAnswer(Context& ctx, const Error& e);

// The signal a handler passes to its outbound calls: emitted when the client goes away.
using ClientGone = std::shared_ptr<net::CancelSignal>;

// Answers a handler's outcome: its reply, or its error by identity.
Task<void> Answer(Context& ctx, Result<Reply> outcome);

// Route input (path parameters, query) is decoded before the body is read, so a
// request refused on its address is answered without reading the body. A refusal
// carries its status like any error (ErrBadRequest for 400).
inline constexpr ErrorIdentity ErrBadRequest{"http: bad request", 400};
template <class Route>
using RouteDecoder = Result<Route> (*)(const Context&);

// The handler contract: the decoded input (route input, body, both or neither)
// and the guards' facts in; the answer, or an error answered by its identity, out.
template <class H, class In>
using JsonOperation = Task<Result<Reply>> (H::*)(In, const Facts&, ClientGone) const;
template <class H, class Route, class In>
using RouteJsonOperation = Task<Result<Reply>> (H::*)(Route, In, const Facts&, ClientGone) const;
template <class H, class Route>
using RouteOperation = Task<Result<Reply>> (H::*)(Route, const Facts&, ClientGone) const;
template <class H>
using Operation = Task<Result<Reply>> (H::*)(const Facts&, ClientGone) const;

// The adapters between the chain and an operation: input decoded (its refusal
// answered here: 413 or 400 for a body), then the operation's outcome answered.
// A member pointer and the object, never a capturing callable: g++ 12 may destroy
// a coroutine argument's captures twice.
template <class H, class In, class D>
Task<void> ServeJson(Context& ctx, std::size_t limit, D decode, const H* handler, JsonOperation<H, In> op) {
  auto in = co_await DecodeBody<In>(ctx, limit, decode);
  if (!in) co_return co_await Answer(ctx, Result<Reply>(Fail(in.error())));
  auto out = co_await (handler->*op)(std::move(*in), ctx.facts, ctx.CancelSignal());
  co_await Answer(ctx, std::move(out));
}

template <class H, class Route, class In, class D>
Task<void> ServeJson(Context& ctx, RouteDecoder<Route> route, std::size_t limit, D decode, const H* handler,
                     RouteJsonOperation<H, Route, In> op) {
  auto at = route(ctx);
  if (!at) co_return co_await Answer(ctx, Result<Reply>(Fail(at.error())));
  auto in = co_await DecodeBody<In>(ctx, limit, decode);
  if (!in) co_return co_await Answer(ctx, Result<Reply>(Fail(in.error())));
  auto out = co_await (handler->*op)(std::move(*at), std::move(*in), ctx.facts, ctx.CancelSignal());
  co_await Answer(ctx, std::move(out));
}

template <class H, class Route>
Task<void> Serve(Context& ctx, RouteDecoder<Route> route, const H* handler, RouteOperation<H, Route> op) {
  auto at = route(ctx);
  if (!at) co_return co_await Answer(ctx, Result<Reply>(Fail(at.error())));
  auto out = co_await (handler->*op)(std::move(*at), ctx.facts, ctx.CancelSignal());
  co_await Answer(ctx, std::move(out));
}

template <class H>
Task<void> Serve(Context& ctx, const H* handler, Operation<H> op) {
  auto out = co_await (handler->*op)(ctx.facts, ctx.CancelSignal());
  co_await Answer(ctx, std::move(out));
}

// ---- declared multipart inputs ----

// Where a form's reader hands its record: the operation, called while the form
// is still being read, so that a file part may stream into it.
template <class R>
class FormSink {
 public:
  virtual Task<Result<Reply>> Take(R in) const = 0;

 protected:
  ~FormSink() = default;
};

// A route's multipart input, declared once beside its record R (found like a
// JsonInput): the form's file parts and fields (what the document states and
// the names the reader keeps), the setting that limits the whole body (413
// past it, before anything is read when the length is announced), the text
// refusing a request that is not a form (400), and the handler's reader of the
// parts, which refuses what the form lacks and hands R to the sink.
template <class R, class H>
struct MultipartInput {
  const Shape& (*form)();
  std::int64_t Config::*limit;
  std::string_view notAForm;
  Task<Result<Reply>> (H::*read)(MultipartReader& form, const FormSink<R>& sink) const;

  // Whether a field (not a file part) of this name is declared.
  bool Declares(std::string_view field) const {
    for (const auto& m : form().members)
      if (m.type != ShapeType::File && m.json == field) return true;
    return false;
  }
};

template <class D>
struct IsMultipartInput : std::false_type {};
template <class R, class H>
struct IsMultipartInput<MultipartInput<R, H>> : std::true_type {};

// The operation as a form's sink.
template <class H, class In>
class OperationSink final : public FormSink<In> {
 public:
  OperationSink(const H* handler, JsonOperation<H, In> op, const Facts& facts, ClientGone gone)
      : handler_(handler), op_(op), facts_(&facts), gone_(std::move(gone)) {}
  Task<Result<Reply>> Take(In in) const override { return (handler_->*op_)(std::move(in), *facts_, gone_); }

 private:
  const H* handler_;
  JsonOperation<H, In> op_;
  const Facts* facts_;
  ClientGone gone_;
};

template <class H, class In>
Task<void> ServeForm(Context& ctx, std::uint64_t limit, const MultipartInput<In, H>* input, const H* handler,
                     JsonOperation<H, In> op) {
  if (auto len = ctx.BodyLength(); len && *len > limit)
    co_return co_await Answer(ctx, Result<Reply>(Fail(ErrBodyTooLarge)));
  auto boundary = MultipartBoundary(ctx.Header("Content-Type"));
  if (!boundary)
    co_return co_await Answer(ctx, Result<Reply>(Fail(Error(std::string(input->notAForm)).Mark(ErrBadRequest))));
  MultipartReader form(ctx, std::move(*boundary), limit);
  OperationSink<H, In> sink(handler, op, ctx.facts, ctx.CancelSignal());
  auto out = co_await (handler->*(input->read))(form, sink);
  co_await Answer(ctx, std::move(out));
}

// What an operation takes: its handler type and its parameters.
template <class Op>
struct OperationOf;
template <class H, class... A>
struct OperationOf<Task<Result<Reply>> (H::*)(A...) const> {
  using Handler = H;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// What a row's operation takes, read from its signature: (In, Facts, Gone) or
// (Facts, Gone) without a route decoder, (Route, [In,] Facts, Gone) with one.
template <auto Op, auto Route>
struct OperationInput {
  using O = OperationOf<decltype(Op)>;
  static constexpr bool routed = !std::is_same_v<decltype(Route), std::nullptr_t>;
  static constexpr std::size_t bodyAt = routed ? 1 : 0;
  static constexpr bool hasBody = O::arity == bodyAt + 3;
  static_assert(O::arity == bodyAt + 2 || hasBody, "an operation takes [Route,] [In,] Facts and ClientGone");
  // The body's type (void without one).
  using In = std::conditional_t<hasBody, std::tuple_element_t<hasBody ? bodyAt : 0, typename O::Args>, void>;
  // Whether that body is declared as a multipart form rather than JSON.
  static constexpr bool form = [] {
    if constexpr (hasBody) return IsMultipartInput<std::remove_cvref_t<decltype(InputOf<In>())>>::value;
    else return false;
  }();
};

// The handler of one operation, everything it takes from the row's types: the
// route input by Route (a RouteDecoder, or nullptr when the operation takes
// none), the JSON body by its record's declaration (JsonInput) with the limits
// that declaration names read from cfg, then the operation and its outcome answered.
template <auto Op, auto Route = nullptr>
Handler Operate(std::shared_ptr<const typename OperationOf<decltype(Op)>::Handler> h, const Config& cfg) {
  using I = OperationInput<Op, Route>;
  if constexpr (I::form) {
    static_assert(!I::routed, "a form's operation takes no route input");
    const auto* input = &InputOf<typename I::In>();
    const auto limit = static_cast<std::uint64_t>(cfg.*(input->limit));
    return [h = std::move(h), input, limit](Context& ctx) -> Task<void> {
      return ServeForm(ctx, limit, input, h.get(), Op);
    };
  } else if constexpr (I::hasBody) {
    using In = typename I::In;
    // Kept by the handler, so each request's coroutine may point at it.
    auto in = std::make_shared<const BoundInput<In>>(InputOf<In>(), cfg);
    return [h = std::move(h), in = std::move(in)](Context& ctx) -> Task<void> {
      if constexpr (I::routed) return ServeJson(ctx, Route, in->BodyLimit(), in.get(), h.get(), Op);
      else return ServeJson(ctx, in->BodyLimit(), in.get(), h.get(), Op);
    };
  } else {
    return [h = std::move(h)](Context& ctx) -> Task<void> {
      if constexpr (I::routed) return Serve(ctx, Route, h.get(), Op);
      else return Serve(ctx, h.get(), Op);
    };
  }
}

// The record an operation's JSON body is declared as, and a check of a body
// against that record's decoder (for tests and the document); null for an
// operation without a JSON body.
template <auto Op, auto Route = nullptr>
constexpr const RecordSpec& (*OperationRecord())() {
  using I = OperationInput<Op, Route>;
  if constexpr (I::hasBody && !I::form) {
    return []() -> const RecordSpec& { return InputOf<typename I::In>().Record(); };
  } else {
    return nullptr;
  }
}
// The form an operation's multipart body is declared as; null for any other.
template <auto Op, auto Route = nullptr>
constexpr const Shape& (*OperationForm())() {
  using I = OperationInput<Op, Route>;
  if constexpr (I::form) {
    return []() -> const Shape& { return InputOf<typename I::In>().form(); };
  } else {
    return nullptr;
  }
}

template <auto Op, auto Route = nullptr>
constexpr Status (*OperationDecodes())(std::string_view) {
  using I = OperationInput<Op, Route>;
  if constexpr (I::hasBody && !I::form) {
    return [](std::string_view body) -> Status {
      auto in = DecodeInput<typename I::In>(body);
      if (!in) return Fail(in.error());
      return {};
    };
  } else {
    return nullptr;
  }
}

}  // namespace tw::http
