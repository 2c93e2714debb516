/*
 * Routes each outbound request to a curl engine, preferring the one on the caller's own context.
 * Do and Open both prepare the transfer first, so a request that cannot be prepared fails before
 * an engine is picked. Do then waits for the whole answer on the engine's loop, while Open only
 * starts the transfer and returns a stream over it. All engines share one settings object.
 */
#include "net/curl_client.hpp"

#include "net/curl_engine.hpp"
#include "net/curl_stream.hpp"

namespace tw::net {
namespace {

std::shared_ptr<curl::TransferSettings> Settings(const CurlClientOptions& opt) {
  auto s = std::make_shared<curl::TransferSettings>();
  s->noproxy = curl::NoProxyList();
  s->streamBuffer = opt.streamBuffer;
  s->relayReceiveBuffer = opt.streamReceiveBuffer;
  s->onEnd = opt.onEnd;
  return s;
}

curl::EngineOptions EngineOpts(const CurlClientOptions& opt) {
  curl::EngineOptions o;
  o.maxIdleConnections = opt.maxIdleConnections;
  o.idleHandles = opt.idleHandles;
  return o;
}

// A buffered exchange, on its engine's loop from start to end.
Task<Result<OutResponse>> Exchange(std::shared_ptr<curl::Engine> e, std::shared_ptr<curl::Transfer> t) {
  // Start can finish the transfer before it returns, for example when setup fails, so done is
  // checked ahead of the first wait.
  e->Start(t);
  while (!t->done) co_await t->reader.Wait();
  if (t->error) co_return Fail(*t->error);
  OutResponse r;
  r.status = t->head.status;
  r.headers = std::move(t->head.headers);
  r.body = std::move(t->body);
  co_return r;
}

}  // namespace

CurlClient::CurlClient(asio::io_context& io, CurlClientOptions opt) : settings_(Settings(opt)) {
  engines_.Add(io, std::make_shared<curl::Engine>(io, EngineOpts(opt), settings_));
}

CurlClient::CurlClient(IoPool& pool, CurlClientOptions opt) : settings_(Settings(opt)) {
  for (std::size_t i = 0; i < pool.size(); ++i)
    engines_.Add(pool.context(i), std::make_shared<curl::Engine>(pool.context(i), EngineOpts(opt), settings_));
}

CurlClient::~CurlClient() {
  for (const auto& entry : engines_) {
    const std::shared_ptr<curl::Engine>& e = entry.second;
    // A stopped context would not run a posted handler, so the shutdown runs directly there.
    // Otherwise the posted copy of e keeps the engine alive until its own loop has shut it down.
    if (e->OnLoop() || e->Stopped()) e->Shutdown();
    else asio::post(e->Executor(), [e] { e->Shutdown(); });
  }
}

std::size_t CurlClient::PeakStreamBuffered() const { return settings_->peak.load(); }

// The engine of the caller's own context, else any (round robin).
const std::shared_ptr<curl::Engine>& CurlClient::pick(const asio::any_io_executor& caller) {
  if (const auto* own = engines_.Of(caller)) return *own;
  // With 3 engines, a counter at 4 picks index 1.
  return engines_[next_.fetch_add(1, std::memory_order_relaxed) % engines_.size()];
}

Task<Result<OutResponse>> CurlClient::Do(OutRequest req) {
  auto prepared = curl::NewTransfer(req, nullptr, *settings_);
  if (!prepared) co_return Fail(prepared.error());
  auto caller = co_await asio::this_coro::executor;
  std::shared_ptr<curl::Engine> e = pick(caller);
  // Built before the call below, because moving e in the same argument list could leave Exchange
  // with an empty pointer.
  auto task = Exchange(e, std::move(*prepared));
  co_return co_await curl::OnEngine(std::move(e), std::move(task));
}

Task<Result<std::unique_ptr<Stream>>> CurlClient::Open(OutRequest req, StreamOptions opt) {
  auto prepared = curl::NewTransfer(req, &opt, *settings_);
  if (!prepared) co_return Fail(prepared.error());
  auto caller = co_await asio::this_coro::executor;
  std::shared_ptr<curl::Engine> e = pick(caller);
  std::shared_ptr<curl::Transfer> t = std::move(*prepared);
  // Nothing waits for the start here: a failure to start shows up when the stream is used.
  if (e->Serves(caller)) e->Start(t);
  else asio::post(e->Executor(), [e, t] { e->Start(t); });
  co_return curl::NewStream(std::move(e), std::move(t));
}

}  // namespace tw::net
