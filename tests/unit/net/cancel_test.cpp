#include "net/cancel.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tw::net {
namespace {

using namespace std::chrono_literals;

// A linked scope carries its own id, ends with its parent (even one that already
// ended), never by itself, and lets go of its parent when it goes.
TEST(RequestScope, LinkedScopeFollowsItsParent) {
  auto parent = std::make_shared<CancelSignal>();
  parent->SetRequestId("outer");
  auto child = CancelSignal::Linked(parent, "req-7");
  EXPECT_EQ(child->RequestId(), "req-7");
  EXPECT_EQ(parent->RequestId(), "outer");
  bool ran = false;
  child->Connect([&] { ran = true; });
  child.reset();  // gone: emitting the parent no longer reaches it
  parent->Emit();
  EXPECT_FALSE(ran);

  auto second = CancelSignal::Linked(parent, "req-8");  // parent already emitted
  EXPECT_TRUE(second->Emitted());

  auto live = std::make_shared<CancelSignal>();
  auto third = CancelSignal::Linked(live, "req-9");
  EXPECT_FALSE(third->Emitted());
  live->Emit();
  EXPECT_TRUE(third->Emitted());

  auto alone = CancelSignal::Linked(nullptr, "req-10");
  EXPECT_FALSE(alone->Emitted());
  EXPECT_EQ(alone->RequestId(), "req-10");
}

TEST(RequestScope, DeadlineBoundsCallLimits) {
  using ms = std::chrono::milliseconds;
  const auto now = CancelSignal::Clock::now();
  struct Case {
    const char* name;
    std::optional<CancelSignal::Clock::time_point> deadline;
    ms limit;
    ms atLeast, atMost;
  } cases[] = {
      {"no deadline keeps the limit", std::nullopt, 200ms, 200ms, 200ms},
      {"no deadline, no limit", std::nullopt, 0ms, 0ms, 0ms},
      {"a later deadline keeps the limit", now + 10s, 200ms, 200ms, 200ms},
      {"an earlier deadline shortens it", now + 2s, 60s, 1500ms, 2000ms},
      {"a deadline gives an unlimited call one", now + 2s, 0ms, 1500ms, 2000ms},
      {"a passed deadline leaves 1 ms", now - 1s, 60s, 1ms, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSignal s;
    if (c.deadline) s.SetDeadline(*c.deadline);
    auto got = s.Bound(c.limit);
    EXPECT_GE(got, c.atLeast);
    EXPECT_LE(got, c.atMost);
  }
}

}  // namespace
}  // namespace tw::net
