// A small Redis client on hiredis's asynchronous API, driven by the server's own
// io_contexts: one connection per context, used only from that context's thread,
// so no call blocks a thread and nothing needs a lock. The connection is
// pipelined: callers' commands go out without waiting for earlier replies, which
// come back in the order sent, up to a bound in flight. Every call has a time
// limit; a lost connection fails every command still waiting on it and is made
// again by a later call.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/cancel.hpp"
#include "net/per_context.hpp"

namespace tw::net {

// Where the server is and how to log in, from a redis:// URL.
struct RedisEndpoint {
  std::string Host;
  int Port = 6379;
  std::string User;      // empty: the default user
  std::string Password;  // empty: no AUTH
  int Database = 0;
};

// redis://[[user]:password@]host[:port][/db]. rediss:// (TLS) is refused: Debian's
// hiredis 0.14 has no TLS. Error texts never repeat the password.
Result<RedisEndpoint> ParseRedisURL(std::string_view url);

// One reply, as far as callers of this client need it.
struct RedisReply {
  enum class Kind { Nil, Integer, String, Status, Array, Error };
  Kind kind = Kind::Nil;
  std::int64_t integer = 0;
  std::string str;  // String, Status and Error
  std::vector<RedisReply> elements;
};

inline constexpr std::chrono::milliseconds kRedisCallLimit{200};
// Commands sent on one connection whose replies have not come back yet; more
// wait (within their time limit) until replies make room.
inline constexpr int kRedisMaxInFlight = 128;

class RedisConnection;

// A Lua script and its SHA-1 (lower-case hex), the name Redis caches it under.
struct RedisScript {
  explicit RedisScript(std::string text);
  std::string Text;
  std::string SHA1;
};

class RedisClient {
 public:
  // One connection per context; each connects when its context starts running.
  RedisClient(RedisEndpoint ep, const std::vector<asio::io_context*>& contexts,
              std::chrono::milliseconds callLimit = kRedisCallLimit, int maxInFlight = kRedisMaxInFlight);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command on the calling coroutine's context's connection. Fails on a
  // transport problem, a time-out or when the calling context has no connection;
  // a Redis error answer is a reply of Kind::Error, not a failure. When gone is
  // emitted the call fails at once ("cancelled"); a command already sent still
  // has its reply read, and dropped, so the replies behind it stay in order.
  Task<Result<RedisReply>> Call(std::vector<std::string> args, std::shared_ptr<CancelSignal> gone = nullptr);

  // EVALSHA of the script, and EVAL when the server does not know it yet
  // (NOSCRIPT); both within one time limit.
  Task<Result<RedisReply>> Eval(const RedisScript& script, std::vector<std::string> keys,
                                std::vector<std::string> args, std::shared_ptr<CancelSignal> gone = nullptr);

 private:
  RedisConnection* connectionFor(const asio::any_io_executor& ex) const;
  PerContext<RedisConnection> conns_;
  std::chrono::milliseconds limit_;
};

// Lower-case hex SHA-1, the name Redis gives a script.
std::string ScriptSHA1(std::string_view script);

}  // namespace tw::net
