/*
 * Lets a caller push request body pieces, read the answer head and pull the answer body as it
 * arrives. The body and head operations are static coroutines that hold their own references to
 * the engine and transfer, so they do not depend on the stream object staying alive. Those that
 * wait recheck the transfer's state after each wake-up, writers on one event and readers on
 * another.
 */
#include "net/curl_stream.hpp"

#include <fmt/format.h>

namespace tw::net::curl {
namespace {

// Each operation runs on the engine's loop (OnEngine hops there for a caller on
// another one), so the transfer is only ever touched by that loop.
class CurlStream final : public Stream {
 public:
  CurlStream(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> t) : e_(std::move(e)), t_(std::move(t)) {}
  ~CurlStream() override { Cancel(); }

  Task<Status> WriteBody(std::string_view piece) override {
    // The piece is copied because the task may still need it after the caller's view has gone.
    auto task = writeBody(e_, t_, std::string(piece));
    return OnEngine(e_, std::move(task));
  }
  Task<Status> FinishBody() override {
    auto task = finishBody(e_, t_);
    return OnEngine(e_, std::move(task));
  }
  Task<Result<OutResponse>> Head() override {
    auto task = head(t_);
    return OnEngine(e_, std::move(task));
  }
  Task<Result<std::string>> Next() override {
    auto task = next(e_, t_);
    return OnEngine(e_, std::move(task));
  }
  void Cancel() override {
    // The done flag belongs to the loop, so other threads skip this check; Abort does nothing on a
    // finished transfer.
    if (e_->OnLoop()) {
      if (t_->done) return;
      // Posted even here: Cancel may come from inside the transfer's own wake-ups.
    }
    asio::post(e_->Executor(), [e = e_, t = t_] { e->Abort(t, t->Canceled()); });
  }

 private:
  static Task<Status> writeBody(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tp, std::string piece);
  static Task<Status> finishBody(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tp);
  static Task<Result<OutResponse>> head(std::shared_ptr<Transfer> tp);
  static Task<Result<std::string>> next(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tp);

  std::shared_ptr<Engine> e_;
  std::shared_ptr<Transfer> t_;
};

Task<Status> CurlStream::writeBody(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tp, std::string piece) {
  auto& t = *tp;
  if (piece.empty()) co_return Status{};
  if (t.done) co_return Fail(t.error ? *t.error : t.Fault("exchange already ended"));
  if (!t.upload) co_return Fail(t.Fault("no request body was declared"));
  if (t.bodyFinished) co_return Fail(t.Fault("request body already finished"));
  // With 10 bytes declared and 8 accepted, a piece of 3 is refused (11 > 10) and the count stays
  // at 8.
  if (t.bodyLength && t.bodyBytes + piece.size() > *t.bodyLength)
    co_return Fail(t.Fault("request body longer than its declared length"));
  t.bodyBytes += piece.size();
  t.pieces.push_back(std::move(piece));
  // This piece's place in the queue: if pushed was 2, seq is 3 and the call returns once taken
  // reaches 3. The wait holds a fast sender to the upstream's pace.
  const std::uint64_t seq = ++t.pushed;
  e->ResumeSend(tp);
  for (;;) {
    // Checked before done, so a piece already taken succeeds even if the exchange has since ended.
    if (t.taken >= seq) co_return Status{};
    if (t.done)
      co_return Fail(t.error ? *t.error : t.Fault("upstream ended the exchange before taking the whole request body"));
    co_await t.writer.Wait();
  }
}

Task<Status> CurlStream::finishBody(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tp) {
  auto& t = *tp;
  // An exchange that ended without error before the body was finished counts as success here.
  if (t.done) co_return t.error ? Status(Fail(*t.error)) : Status{};
  if (!t.upload || t.bodyFinished) co_return Status{};
  if (t.bodyLength && t.bodyBytes != *t.bodyLength) {
    auto err = t.Fault(fmt::format("request body of {} bytes, {} declared", t.bodyBytes, *t.bodyLength));
    // Aborting ends the whole exchange, so a Head or Next still waiting on it wakes up too.
    e->Abort(tp, err);
    co_return Fail(err);
  }
  // Set before BodyFinished resumes a paused send, so the body already counts as complete during
  // that call.
  t.bodyFinished = true;
  e->BodyFinished(tp);
  co_return Status{};
}

Task<Result<OutResponse>> CurlStream::head(std::shared_ptr<Transfer> tp) {
  auto& t = *tp;
  for (;;) {
    // Checked before done, so a head that arrived is still returned after a later failure. The
    // headers are copied, which lets Head be called again.
    if (t.headReady) {
      OutResponse r;
      r.status = t.head.status;
      r.headers = t.head.headers;
      co_return r;
    }
    if (t.done) co_return Fail(t.error ? *t.error : t.Fault("exchange ended without an answer"));
    co_await t.reader.Wait();
  }
}

Task<Result<std::string>> CurlStream::next(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> tp) {
  auto& t = *tp;
  for (;;) {
    // Buffered bytes go out before an end or error is reported; an abort has already dropped them.
    if (!t.chunks.empty()) {
      std::string out;
      if (t.chunks.size() == 1) {
        out = std::move(t.chunks.front());
      } else {
        out.reserve(t.buffered);
        for (const auto& c : t.chunks) out += c;
      }
      // Both resets must precede ResumeRecv: it does nothing while buffered is at the limit, and
      // clearing afterwards would lose a piece delivered during the call.
      t.chunks.clear();
      t.buffered = 0;
      // Unpausing may hand over the held piece at once; it waits for the next call.
      e->ResumeRecv(tp);
      co_return out;
    }
    if (t.done) {
      if (t.error) co_return Fail(*t.error);
      // The empty string tells the reader that the body ended without error.
      co_return std::string();
    }
    co_await t.reader.Wait();
  }
}

}  // namespace

std::unique_ptr<Stream> NewStream(std::shared_ptr<Engine> e, std::shared_ptr<Transfer> t) {
  return std::make_unique<CurlStream>(std::move(e), std::move(t));
}

}  // namespace tw::net::curl
