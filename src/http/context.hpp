// One request in flight: the parsed head, the body as a stream the handler pulls,
// the answer (buffered or streamed), route parameters, the caller's identity and
// the middleware chain.
#pragma once
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/answer_head.hpp"
#include "http/reply.hpp"
#include "net/cancel.hpp"

namespace tw::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class Context;
using Handler = std::function<Task<void>(Context&)>;
using HandlerChain = std::vector<Handler>;

inline constexpr ErrorIdentity ErrBodyTooLarge{"http: request body too large", 413};
inline constexpr ErrorIdentity ErrBodyRead{"http: error reading request body"};

// The caller, as the user check or the local token check found them.
struct UserFact {
  std::string id;
  std::string email;
  std::string jwt;  // the bearer token, for calls made on the caller's behalf
  Json claims;
  bool set = false;
};

// What the guard stages learnt about the request, for the stages and the handler
// after them. A feature's guard attaches its own fact type (one value per type)
// without this layer knowing it.
class Facts {
 public:
  UserFact user;

  template <class T>
  void Set(T value) {
    auto v = std::make_shared<T>(std::move(value));
    for (auto& s : extra_)
      if (s.type == &kTypeKey<T>) {
        s.value = std::move(v);
        return;
      }
    extra_.push_back({&kTypeKey<T>, std::move(v)});
  }
  // Null when no stage attached a T.
  template <class T>
  T* Get() const {
    for (const auto& s : extra_)
      if (s.type == &kTypeKey<T>) return static_cast<T*>(s.value.get());
    return nullptr;
  }

 private:
  template <class T>
  static constexpr char kTypeKey = 0;
  struct Slot {
    const void* type;
    std::shared_ptr<void> value;
  };
  std::vector<Slot> extra_;
};

struct RouteParam {
  std::string name;
  std::string value;
};

// The connection-side operations a Context needs; implemented by the server
// (and by tests with a fake).
class Connection {
 public:
  virtual ~Connection() = default;
  // Next piece of the request body into buf; 0 means the body ended.
  virtual Task<Result<std::size_t>> ReadBody(char* buf, std::size_t n) = 0;
  virtual bool BodyDone() const = 0;
  virtual std::optional<std::uint64_t> BodyLength() const = 0;
  // A whole answer, head and body together; its length is the body's, and
  // headOnly leaves the body itself out (an answer to HEAD).
  virtual Task<Status> WriteResponse(int status, const HeaderFields& fields, std::string_view body, bool headOnly) = 0;
  // The head of a chunked answer.
  virtual Task<Status> WriteStreamHead(int status, const HeaderFields& fields) = 0;
  virtual Task<Status> WriteChunk(std::string_view data) = 0;
  virtual Task<Status> WriteLastChunk() = 0;
  // Drops the connection without finishing the answer.
  virtual void Abort() = 0;
  // Emitted when the client goes away while the request is being handled.
  virtual std::shared_ptr<net::CancelSignal> Disconnected() = 0;
  virtual std::string_view RemoteAddress() const = 0;
};

class Context {
 public:
  Context(const bhttp::request_header<>& head, Connection& conn);

  // ---- request ----
  const bhttp::request_header<>& head() const { return head_; }
  bhttp::verb method() const { return head_.method(); }
  std::string_view methodString() const { return head_.method_string(); }
  // Percent-decoded path, without the query.
  const std::string& path() const { return path_; }
  std::string_view rawQuery() const { return rawQuery_; }
  // The first value of a query parameter, decoded.
  std::optional<std::string> Query(std::string_view key) const;
  // The first value of a request header, or "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string_view Param(std::string_view name) const;
  std::string_view ClientAddress() const { return conn_.RemoteAddress(); }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // The whole body, refused with ErrBodyTooLarge beyond limit bytes.
  Task<Result<std::string>> ReadBody(std::size_t limit);
  // The next piece of the body; 0 at its end.
  Task<Result<std::size_t>> ReadSome(char* buf, std::size_t n) { return conn_.ReadBody(buf, n); }
  std::optional<std::uint64_t> BodyLength() const { return conn_.BodyLength(); }

  // Signal emitted when the client goes away; pass it to outbound calls. It
  // carries the request id to them.
  std::shared_ptr<net::CancelSignal> CancelSignal();

  // The request's id: set by the failure-log stage only, so empty means failures
  // of this request are not logged and no id travels.
  const std::string& requestId() const { return requestId_; }
  void SetRequestId(std::string id) { requestId_ = std::move(id); }
  // Why a 5xx answer is given (the error chain), for the failure log; the first
  // one noted wins. SendError notes its text for any 5xx.
  void NoteFailure(std::string_view chain) {
    if (failure_.empty()) failure_ = std::string(chain);
  }
  const std::string& failure() const { return failure_; }

  // ---- what the guard stages attached ----
  Facts facts;

  // ---- answer ----
  // Extra headers for the answer (CORS and the like); a later value for the same
  // name replaces the earlier one.
  void SetHeader(std::string_view name, std::string_view value);
  // Coroutines taking their arguments by value: the frame owns them, so a
  // temporary passed in may end before the answer is written.
  Task<void> Send(int status, std::string contentType, std::string body);
  Task<void> Send(Reply r);
  Task<void> SendJson(int status, Json v);
  Task<void> SendJson(int status, OJson v);
  Task<void> SendError(int status, std::string text);
  // Streaming: head first, then chunks flushed one by one.
  Task<Status> StartStream(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  Task<Status> WriteChunk(std::string_view data);
  Task<Status> EndStream();
  // Ends the answer as incomplete: the connection is closed without the final chunk.
  void AbortStream();

  bool responded() const { return status_ != 0; }
  // The answer could not be written (the connection was closed or cut off).
  bool answerLost() const { return answerLost_; }
  int status() const { return status_; }
  bool streaming() const { return streaming_; }
  // The connection must close after this answer.
  bool closeAfter() const { return closeAfter_; }
  void SetCloseAfter() { closeAfter_ = true; }

  // ---- chain ----
  Task<void> Next();
  // Stops the chain: no later handler runs. The connection stays up (unlike
  // Connection::Abort, which drops it). Only for a stage that ends the request on
  // purpose (a pre-flight, recovery) and for RunGuard: a guard gives an error
  // instead (http/guard.hpp).
  void StopChain() { index_ = chain_ ? chain_->size() : 0; chainStopped_ = true; }
  bool chainStopped() const { return chainStopped_; }

  // Set by the router.
  void SetChain(const HandlerChain* chain) { chain_ = chain; index_ = 0; }
  std::vector<RouteParam>& params() { return params_; }
  // Where a trailing-slash redirect sends the client (raw path and query).
  void SetRedirectTarget(std::string location) { redirectTarget_ = std::move(location); }
  const std::string& redirectTarget() const { return redirectTarget_; }

 private:
  const bhttp::request_header<>& head_;
  Connection& conn_;
  std::string path_;
  std::string_view rawQuery_;
  std::vector<RouteParam> params_;
  std::string redirectTarget_;
  std::string requestId_;
  std::string failure_;
  HeaderFields extraHeaders_;
  const HandlerChain* chain_ = nullptr;
  std::size_t index_ = 0;
  bool chainStopped_ = false;
  bool answerLost_ = false;
  int status_ = 0;
  bool streaming_ = false;
  bool closeAfter_ = false;
  std::chrono::steady_clock::time_point started_;
  friend class Server;
};

// Percent-decoding of a path ('+' stays '+'); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Query-value decoding ('+' is a blank); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace tw::http
