/*
 * Runs a request's handler chain and moves its body and answer through the Connection. The
 * constructor splits the target, then Next runs the stages, which answer through Send, or through
 * StartStream, WriteChunk and EndStream in that order. A non-zero status_ means an answer has
 * begun: from then on Send does nothing and StartStream fails. A failed write sets closeAfter_.
 */
#include "http/context.hpp"

#include <boost/beast/core/string.hpp>

#include "core/text.hpp"

namespace tw::http {
std::optional<std::string> PathUnescape(std::string_view s) { return text::Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return text::Unescape(s, true); }

Context::Context(const bhttp::request_header<>& head, Connection& conn)
    : head_(head), conn_(conn), started_(std::chrono::steady_clock::now()) {
  // For "/a%20b?x=1" path_ becomes "/a b" and rawQuery_ "x=1". rawQuery_ is a view into the head,
  // which must therefore outlive this object.
  std::string_view target = head_.target();
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) rawQuery_ = target.substr(q + 1);
  // The server has already refused targets whose path does not decode.
  path_ = PathUnescape(rawPath).value_or(std::string(rawPath));
}

std::optional<std::string> Context::Query(std::string_view key) const {
  // Pairs are split while still encoded, so an escaped '&' or '=' stays inside its key or value.
  // With key "a", "a=%zz&a=2" gives "2", and a bare "a" gives an empty string rather than nullopt.
  std::string_view rest = rawQuery_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto dk = QueryUnescape(k);
    if (!dk || *dk != key) continue;
    auto dv = QueryUnescape(v);
    if (!dv) continue;  // a malformed pair is skipped, as if absent
    return dv;
  }
  return std::nullopt;
}

std::string_view Context::Header(std::string_view name) const {
  auto it = head_.find(name);
  if (it == head_.end()) return {};
  return it->value();
}

bool Context::HasHeader(std::string_view name) const { return head_.find(name) != head_.end(); }

std::string_view Context::Param(std::string_view name) const {
  for (const auto& p : params_)
    if (p.name == name) return p.value;
  return {};
}

Task<Result<std::string>> Context::ReadBody(std::size_t limit) {
  if (auto len = conn_.BodyLength(); len && *len > limit) co_return Fail(ErrBodyTooLarge);
  std::string body;
  if (auto len = conn_.BodyLength()) body.reserve(static_cast<std::size_t>(*len));
  char buf[16384];
  for (;;) {
    auto n = co_await conn_.ReadBody(buf, sizeof buf);
    if (!n) co_return Fail(n.error());
    if (*n == 0) break;
    // Counts the bytes that arrived, so a body with no announced length is held to the limit too;
    // exactly limit bytes still pass.
    if (body.size() + *n > limit) co_return Fail(ErrBodyTooLarge);
    body.append(buf, *n);
  }
  co_return body;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  // Names match without regard to ASCII case, so "content-type" replaces an earlier
  // "Content-Type".
  std::erase_if(extraHeaders_, [name](const auto& f) { return text::EqualFoldAscii(f.first, name); });
  extraHeaders_.emplace_back(std::string(name), std::string(value));
}

Task<void> Context::Send(Reply r) { co_await Send(r.status, std::move(r.contentType), std::move(r.body)); }
Task<void> Context::SendJson(int status, Json v) { co_await Send(JsonReply(status, v)); }
Task<void> Context::SendJson(int status, OJson v) { co_await Send(JsonReply(status, v)); }
Task<void> Context::SendError(int status, std::string text) {
  if (status >= 500) NoteFailure(text);
  co_await Send(ErrorReply(status, text));
}

std::shared_ptr<net::CancelSignal> Context::CancelSignal() {
  auto signal = conn_.Disconnected();
  if (signal && !requestId_.empty() && signal->RequestId().empty()) signal->SetRequestId(requestId_);
  return signal;
}

Task<void> Context::Send(int status, std::string contentType, std::string body) {
  if (responded()) co_return;  // the first answer wins, as with any HTTP writer
  // Set before the write is awaited, so even an answer whose write fails counts as given and no
  // second one follows.
  status_ = status;
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  // A status that cannot carry a body goes out without one.
  if (!StatusAllowsBody(status)) body.clear();
  auto st = co_await conn_.WriteResponse(status, extraHeaders_, body, head_.method() == bhttp::verb::head);
  if (!st) {
    closeAfter_ = true;
    answerLost_ = true;
  }
}

Task<Status> Context::StartStream(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (responded()) co_return Fail("http: answer already started");
  status_ = status;
  streaming_ = true;
  extraHeaders_.insert(extraHeaders_.end(), headers.begin(), headers.end());
  auto st = co_await conn_.WriteStreamHead(status, extraHeaders_);
  if (!st) closeAfter_ = true;
  co_return st;
}

Task<Status> Context::WriteChunk(std::string_view data) {
  // In chunked coding a zero-length chunk ends the body, so empty data must not reach the
  // connection.
  if (data.empty()) co_return Status{};
  auto st = co_await conn_.WriteChunk(data);
  if (!st) closeAfter_ = true;
  co_return st;
}

Task<Status> Context::EndStream() {
  auto st = co_await conn_.WriteLastChunk();
  if (!st) closeAfter_ = true;
  co_return st;
}

void Context::AbortStream() {
  closeAfter_ = true;
  conn_.Abort();
}

Task<void> Context::Next() {
  while (chain_ && index_ < chain_->size()) {
    // The index moves on before the stage runs, so a stage may call Next itself to run the later
    // ones inside its own body; the outer loop then finds nothing left. A stage that returns
    // without calling Next does not end the chain: the loop goes on unless StopChain was called.
    const Handler& h = (*chain_)[index_++];
    co_await h(*this);
  }
}

}  // namespace tw::http
