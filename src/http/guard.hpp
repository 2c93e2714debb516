// Guards: the checks a route runs before its handler. A guard reads the request
// and gives what it learnt (its fact) or an error; it never answers or stops the
// chain itself. RunGuard is the one place that turns a guard's outcome into the
// chain's: an error stops the chain and is answered by the error function
// (SendErrorAnswer, by the error's identity), a fact is attached for the stages
// and the handler after it.
#pragma once
#include <functional>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "http/body.hpp"
#include "http/context.hpp"

namespace tw::http {

// A guard giving Fact; Fact void: one that only checks (its outcome is a Status).
template <class Fact>
using Guard = std::function<Task<Result<Fact>>(Context&)>;

// Where a guard's fact goes: the caller in its own slot, any other type by its type.
inline void Attach(Facts& facts, UserFact fact) { facts.user = std::move(fact); }
template <class T>
void Attach(Facts& facts, T fact) {
  facts.Set(std::move(fact));
}

template <class Fact>
Task<void> RunGuard(Context& ctx, Task<Result<Fact>> check) {
  auto out = co_await std::move(check);
  if (!out) {
    ctx.StopChain();
    co_await SendErrorAnswer(ctx, out.error());
    co_return;
  }
  if constexpr (!std::is_void_v<Fact>) Attach(ctx.facts, std::move(*out));
}

template <class T>
struct GuardOutcome;
template <class Fact>
struct GuardOutcome<Task<Result<Fact>>> {
  using type = Fact;
};

// The chain stage of a guard (a Guard, a function or a lambda of its shape). The
// guard is kept by the stage, so the coroutine it returns may refer to it.
template <class G>
Handler GuardStage(G guard) {
  using Fact = typename GuardOutcome<std::invoke_result_t<const G&, Context&>>::type;
  return [guard = std::move(guard)](Context& ctx) { return RunGuard<Fact>(ctx, guard(ctx)); };
}

}  // namespace tw::http
