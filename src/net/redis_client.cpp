#include "net/redis_client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "net/redis_adapter.hpp"

namespace tw::net {
namespace {

using std::chrono::steady_clock;

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::Nil;
  }
  return out;
}

}  // namespace

// One command: the timer is its time limit and the signal that wakes its caller
// (a reply, a place in the pipeline or the caller going away cancels it).
class RedisConnection;
struct PendingCall {
  PendingCall(asio::io_context& io, RedisConnection* c) : timer(io), conn(c) {}
  asio::steady_timer timer;
  RedisConnection* conn;  // outlives its pending calls (freeing the context ends them)
  bool granted = false;    // given a place in the pipeline while waiting for one
  bool done = false;
  bool lost = false;       // the connection went away before a reply
  bool abandoned = false;  // the caller went away; the reply is read and dropped
  RedisReply reply;
};

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  RedisConnection(asio::io_context& io, const RedisEndpoint& ep, int maxInFlight)
      : io_(io), ep_(ep), maxInFlight_(std::max(maxInFlight, 1)) {}
  ~RedisConnection() {
    waiting_.clear();
    drop();
  }

  void Start() { ensureConnected(); }

  // args must outlive the call (the callers keep them in their own frames).
  Task<Result<RedisReply>> Call(const std::vector<std::string>& args, steady_clock::time_point deadline,
                                const std::shared_ptr<CancelSignal>& gone) {
    if (gone && gone->Emitted()) co_return Fail("cancelled");
    if (!ensureConnected()) co_return Fail(failureText("not connected"));
    auto st = std::make_shared<PendingCall>(io_, this);
    st->timer.expires_at(deadline);
    std::size_t slot = 0;
    if (gone) {
      // Emit may run on another thread; the call is marked on its own.
      slot = gone->Connect([w = std::weak_ptr<PendingCall>(st), &io = io_] {
        asio::post(io, [w] {
          if (auto s = w.lock()) {
            s->abandoned = true;
            s->timer.cancel();
          }
        });
      });
    }
    auto r = co_await call(args, deadline, st);
    if (gone && slot) gone->Disconnect(slot);
    co_return r;
  }

 private:
  Task<Result<RedisReply>> call(const std::vector<std::string>& args, steady_clock::time_point deadline,
                                std::shared_ptr<PendingCall> st) {
    boost::system::error_code ec;
    if (inFlight_ < maxInFlight_ && waiting_.empty()) {
      ++inFlight_;
    } else {
      // The pipeline is full: wait for a reply to make room, in turn.
      waiting_.push_back(st);
      co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!st->granted) {
        std::erase(waiting_, st);
        co_return Fail(st->abandoned ? "cancelled" : "time-out");
      }
      if (st->abandoned || steady_clock::now() >= deadline) {
        release();
        co_return Fail(st->abandoned ? "cancelled" : "time-out");
      }
      // The connection may have gone while this call waited.
      if (!ensureConnected()) {
        release();
        co_return Fail(failureText("not connected"));
      }
      st->timer.expires_at(deadline);
    }
    if (!send(args, st)) {
      release();
      co_return Fail("could not queue the command");
    }
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A reply that is already on the socket came in time; this thread was just
    // late to look (a busy machine runs the expired timer first).
    if (!st->done && !st->abandoned && ac_ && connected_) {
      int pending = 0;
      if (::ioctl(ac_->c.fd, FIONREAD, &pending) == 0 && pending > 0) redisAsyncHandleRead(ac_);
    }
    if (!st->done) {
      // Its reply, when it comes, is read and dropped by onReply.
      if (st->abandoned) co_return Fail("cancelled");
      if (!stalledSince_) stalledSince_ = steady_clock::now();
      co_return Fail("time-out");
    }
    if (st->lost) co_return Fail(failureText("connection lost"));
    co_return std::move(st->reply);
  }

  std::string failureText(const char* otherwise) const { return lastError_.empty() ? otherwise : lastError_; }

  // A reply came (or the connection went): its place in the pipeline is free
  // for the longest waiting call.
  void release() {
    --inFlight_;
    while (inFlight_ < maxInFlight_ && !waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      next->granted = true;
      ++inFlight_;
      next->timer.cancel();
    }
  }

  static void onReply(redisAsyncContext*, void* r, void* priv) {
    std::unique_ptr<std::shared_ptr<PendingCall>> holder(static_cast<std::shared_ptr<PendingCall>*>(priv));
    PendingCall& st = **holder;
    st.done = true;
    if (r) {
      if (!st.abandoned) st.reply = convert(static_cast<redisReply*>(r));
      st.conn->stalledSince_.reset();  // answering again, even if late
    } else {
      st.lost = true;
    }
    st.timer.cancel();
    st.conn->release();
  }

  static void onConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisConnection*>(ac->data);
    if (!self) return;
    if (status != REDIS_OK) self->noteFailure(ac->errstr);
    else self->connected_ = true;
  }

  static void onDisconnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisConnection*>(ac->data);
    if (!self) return;
    if (status != REDIS_OK) self->noteFailure(ac->errstr);
  }

  void noteFailure(const char* why) {
    lastError_ = why && *why ? why : "connection failed";
    retryAt_ = steady_clock::now() + kRetryPause;
  }

  // Queues one command on the current context; hiredis writes it with the others
  // queued in the same turn, and the reply arrives through onReply.
  bool send(const std::vector<std::string>& args, const std::shared_ptr<PendingCall>& st) {
    constexpr std::size_t kInline = 16;
    const char* argvInline[kInline];
    std::size_t lensInline[kInline];
    std::vector<const char*> argvMore;
    std::vector<std::size_t> lensMore;
    const char** argv = argvInline;
    std::size_t* lens = lensInline;
    if (args.size() > kInline) {
      argvMore.resize(args.size());
      lensMore.resize(args.size());
      argv = argvMore.data();
      lens = lensMore.data();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    auto* holder = st ? new std::shared_ptr<PendingCall>(st) : nullptr;
    int rc = redisAsyncCommandArgv(ac_, st ? &onReply : nullptr, holder, static_cast<int>(args.size()), argv, lens);
    if (rc != REDIS_OK) {
      delete holder;
      return false;
    }
    return true;
  }

  // A connection, or a new attempt when the last one failed long enough ago.
  bool ensureConnected() {
    const auto now = steady_clock::now();
    // An answer that is long overdue, or a connect that never completes: the
    // connection is stuck; drop it and start again.
    if (ac_ && ((stalledSince_ && now - *stalledSince_ > kStallLimit) ||
                (!connected_ && now - connectStarted_ > kStallLimit))) {
      noteFailure(connected_ ? "no answer" : "connect time-out");
      drop();
    }
    if (ac_) return true;
    if (now < retryAt_) return false;
    stalledSince_.reset();
    connected_ = false;
    connectStarted_ = now;
    redisAsyncContext* ac = redisAsyncConnect(ep_.Host.c_str(), ep_.Port);
    if (!ac) {
      noteFailure("out of memory");
      return false;
    }
    if (ac->err) {
      noteFailure(ac->errstr);
      redisAsyncFree(ac);
      return false;
    }
    ac->data = this;
    HiredisAsioAdapter::Attach(io_, ac, [this] {
      ac_ = nullptr;
      connected_ = false;
    });
    redisAsyncSetConnectCallback(ac, &RedisConnection::onConnect);
    redisAsyncSetDisconnectCallback(ac, &RedisConnection::onDisconnect);
    ac_ = ac;
    // Log-in and database first; commands queued behind them run in order, and a
    // refused log-in shows as an error reply to them.
    if (!ep_.Password.empty()) {
      std::vector<std::string> auth{"AUTH"};
      if (!ep_.User.empty()) auth.push_back(ep_.User);
      auth.push_back(ep_.Password);
      send(auth, nullptr);
    }
    if (ep_.Database != 0) send({"SELECT", std::to_string(ep_.Database)}, nullptr);
    return ac_ != nullptr;
  }

  void drop() {
    if (!ac_) return;
    redisAsyncContext* ac = ac_;
    ac->data = nullptr;  // no connect/disconnect callbacks into a dying owner
    redisAsyncFree(ac);  // every command in flight gets its lost-connection reply
    ac_ = nullptr;
    connected_ = false;
  }

  static constexpr auto kRetryPause = std::chrono::milliseconds(250);
  static constexpr auto kStallLimit = std::chrono::seconds(1);

  asio::io_context& io_;
  RedisEndpoint ep_;
  const int maxInFlight_;
  redisAsyncContext* ac_ = nullptr;
  bool connected_ = false;
  int inFlight_ = 0;                                   // sent, reply not read yet
  std::deque<std::shared_ptr<PendingCall>> waiting_;  // for a place in the pipeline
  steady_clock::time_point connectStarted_{};
  steady_clock::time_point retryAt_{};
  std::optional<steady_clock::time_point> stalledSince_;
  std::string lastError_;
};

RedisScript::RedisScript(std::string text) : Text(std::move(text)), SHA1(ScriptSHA1(Text)) {}

RedisClient::RedisClient(RedisEndpoint ep, const std::vector<asio::io_context*>& contexts,
                         std::chrono::milliseconds callLimit, int maxInFlight)
    : limit_(callLimit) {
  for (auto* io : contexts) {
    auto c = std::make_shared<RedisConnection>(*io, ep, maxInFlight);
    conns_.Add(*io, c);
    asio::post(*io, [w = std::weak_ptr<RedisConnection>(c)] {
      if (auto c = w.lock()) c->Start();
    });
  }
}

RedisClient::~RedisClient() = default;

RedisConnection* RedisClient::connectionFor(const asio::any_io_executor& ex) const {
  const auto* c = conns_.Of(ex);
  return c ? c->get() : nullptr;
}

Task<Result<RedisReply>> RedisClient::Call(std::vector<std::string> args, std::shared_ptr<CancelSignal> gone) {
  auto ex = co_await asio::this_coro::executor;
  RedisConnection* c = connectionFor(ex);
  if (!c) co_return Fail("no connection on this thread");
  auto deadline = steady_clock::now() + (gone ? gone->Bound(limit_) : limit_);
  co_return co_await c->Call(args, deadline, gone);
}

Task<Result<RedisReply>> RedisClient::Eval(const RedisScript& script, std::vector<std::string> keys,
                                           std::vector<std::string> args, std::shared_ptr<CancelSignal> gone) {
  auto ex = co_await asio::this_coro::executor;
  RedisConnection* c = connectionFor(ex);
  if (!c) co_return Fail("no connection on this thread");
  auto deadline = steady_clock::now() + (gone ? gone->Bound(limit_) : limit_);
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.push_back("EVALSHA");
  cmd.push_back(script.SHA1);
  cmd.push_back(std::to_string(keys.size()));
  for (auto& k : keys) cmd.push_back(std::move(k));
  for (auto& a : args) cmd.push_back(std::move(a));
  auto r = co_await c->Call(cmd, deadline, gone);
  if (r && r->kind == RedisReply::Kind::Error && r->str.starts_with("NOSCRIPT")) {
    cmd[0] = "EVAL";
    cmd[1] = script.Text;
    r = co_await c->Call(cmd, deadline, gone);
  }
  co_return r;
}

}  // namespace tw::net
