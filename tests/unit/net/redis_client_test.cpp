// The pipelined connection against a real redis-server started by the test. A
// BLPOP first on the connection holds every reply behind it, so the server's
// CLIENT LIST shows what the client has sent without waiting.
#include "net/redis_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "llm_gateway/redis_server.hpp"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
using tw::testing::RedisServer;

// One context on its own thread, one connection.
struct Rig {
  Rig(const std::string& url, int maxInFlight) {
    auto ep = ParseRedisURL(url);
    EXPECT_TRUE(ep.has_value());
    redis = std::make_shared<RedisClient>(*ep, std::vector<asio::io_context*>{&io}, 5s, maxInFlight);
    thread = std::thread([this] { io.run(); });
  }
  ~Rig() {
    io.stop();
    thread.join();
  }
  std::future<Result<RedisReply>> call(std::vector<std::string> args, std::shared_ptr<CancelSignal> gone = nullptr) {
    return asio::co_spawn(io, redis->Call(std::move(args), std::move(gone)), asio::use_future);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<RedisClient> redis;
  std::thread thread;
};

std::string echoBytes(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    auto v = std::to_string(i);
    out += "*2\r\n$4\r\nECHO\r\n$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
  }
  return out;
}

// A field of the server's entry for the client blocked in BLPOP; "" while there is none.
std::string blockedField(RedisServer& server, const std::string& field) {
  std::istringstream list(server.Command({"CLIENT", "LIST"}));
  for (std::string line; std::getline(list, line);) {
    if (line.find(" cmd=blpop") == std::string::npos) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (w.starts_with(field + "=")) return w.substr(field.size() + 1);
  }
  return "";
}

// Waits (boundedly) until the blocked client's unread input is want bytes long.
::testing::AssertionResult waitForQueued(RedisServer& server, std::size_t want) {
  std::string got;
  for (int i = 0; i < 250; ++i) {
    got = blockedField(server, "qbuf");
    if (got == std::to_string(want)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionFailure() << "queued " << got << " bytes, expected " << want;
}

std::vector<std::future<Result<RedisReply>>> echoes(Rig& rig, int n,
                                                   const std::map<int, std::shared_ptr<CancelSignal>>& gone = {}) {
  std::vector<std::future<Result<RedisReply>>> out;
  for (int i = 1; i <= n; ++i) {
    auto g = gone.contains(i) ? gone.at(i) : nullptr;
    out.push_back(rig.call({"ECHO", std::to_string(i)}, g));
  }
  return out;
}

class RedisPipelineTest : public ::testing::Test {
 protected:
  RedisServer server;
};

TEST_F(RedisPipelineTest, CallsAreSentWithoutWaitingUpToTheBoundAndAnsweredInOrder) {
  Rig rig(server.url(), 8);
  auto gate = rig.call({"BLPOP", "tw:gate", "0"});
  auto replies = echoes(rig, 40);
  // Seven more commands behind the blocked one, the rest wait for room.
  ASSERT_TRUE(waitForQueued(server, echoBytes(1, 7).size()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(blockedField(server, "qbuf"), std::to_string(echoBytes(1, 7).size()));

  server.Command({"LPUSH", "tw:gate", "open"});
  auto g = gate.get();
  ASSERT_TRUE(g.has_value()) << g.error().text();
  ASSERT_EQ(g->kind, RedisReply::Kind::Array);
  EXPECT_EQ(g->elements.at(1).str, "open");
  for (int i = 1; i <= 40; ++i) {
    auto r = replies[i - 1].get();
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
    EXPECT_EQ(r->str, std::to_string(i));
  }
}

TEST_F(RedisPipelineTest, BrokenConnectionFailsEveryCallInFlightAndTheNextCallConnectsAgain) {
  struct Case {
    const char* name;
    std::function<void(RedisServer&)> breakIt;
  };
  const Case cases[] = {
      {"killed by the server",
       [](RedisServer& s) { s.Command({"CLIENT", "KILL", "ID", blockedField(s, "id")}); }},
      {"server stopped and started again",
       [](RedisServer& s) {
         s.Stop();
         s.Start();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(server.url(), 8);
    auto gate = rig.call({"BLPOP", "tw:gate", "0"});
    auto replies = echoes(rig, 12);  // seven sent, five waiting for room
    ASSERT_TRUE(waitForQueued(server, echoBytes(1, 7).size()));
    c.breakIt(server);
    auto g = gate.get();
    ASSERT_FALSE(g.has_value());
    EXPECT_NE(g.error().text(), "time-out");
    for (auto& f : replies) {
      auto r = f.get();
      ASSERT_FALSE(r.has_value()) << r->str;
      EXPECT_NE(r.error().text(), "time-out");
    }
    std::this_thread::sleep_for(300ms);  // past the pause between connection attempts
    auto next = rig.call({"ECHO", "again"}).get();
    ASSERT_TRUE(next.has_value()) << next.error().text();
    EXPECT_EQ(next->str, "again");
  }
}

TEST_F(RedisPipelineTest, CallerGoingAwayDoesNotShiftTheOthersReplies) {
  Rig rig(server.url(), 8);
  auto gate = rig.call({"BLPOP", "tw:gate", "0"});
  // 3 is on the wire when its caller goes away, 9 still waits for room.
  std::map<int, std::shared_ptr<CancelSignal>> gone{{3, std::make_shared<CancelSignal>()},
                                                    {9, std::make_shared<CancelSignal>()}};
  auto replies = echoes(rig, 10, gone);
  ASSERT_TRUE(waitForQueued(server, echoBytes(1, 7).size()));
  for (auto& [i, signal] : gone) {
    signal->Emit();
    auto r = replies[i - 1].get();  // at once, though the server has not answered
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().text(), "cancelled");
  }
  server.Command({"LPUSH", "tw:gate", "open"});
  ASSERT_TRUE(gate.get().has_value());
  for (int i = 1; i <= 10; ++i) {
    if (gone.contains(i)) continue;
    auto r = replies[i - 1].get();
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
    EXPECT_EQ(r->str, std::to_string(i));
  }
  auto after = rig.call({"ECHO", "after"}).get();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->str, "after");
  // A signal emitted before the call is made fails it without sending it.
  auto early = std::make_shared<CancelSignal>();
  early->Emit();
  auto r = rig.call({"ECHO", "never"}, early).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cancelled");
}

}  // namespace
}  // namespace tw::net
