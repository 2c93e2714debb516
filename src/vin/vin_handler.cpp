/*
 * Answers the single and the batch VIN decode. Both run the blocking decoder on the worker pool,
 * flatten its result and ask the NHTSA web service only about records that came out thin. The
 * single call tries the decoder's memo first to avoid the pool. The batch folds its items into
 * distinct keys, decodes them in ranges, completes the thin ones in chunks and then writes one
 * entry per item in request order. Its jobs share a BatchState that lives in the DecodeBatch
 * coroutine, so every phase must finish before that coroutine goes on.
 */
#include "vin/vin_handler.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "core/worker_pool.hpp"
#include "net/event.hpp"
#include "net/http_client.hpp"
#include "vin/vin_fetch.hpp"
#include "vin/vin_flat.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {

VinHandler::VinHandler(std::shared_ptr<VinDecoder> service, WorkerPool& pool, net::HttpClient* client,
                       VinHandlerOptions opt)
    : service_(std::move(service)), pool_(pool), client_(client), opt_(std::move(opt)) {}

Result<VinRequest> VinRoute(const http::Context& ctx) {
  std::string_view vin = ctx.Param("vin");
  // A percent-encoded control character (%00, %09, ...) is never part of a VIN,
  // and trimming must not turn it into one.
  for (unsigned char c : vin)
    if (c < 0x20 || c == 0x7f) return Fail(Error("VIN must be 17 characters").Mark(http::ErrBadRequest));
  return VinRequest{std::string(vin), ctx.Query("year")};
}

Task<Result<http::Reply>> VinHandler::Decode(VinRequest in, const http::Facts&, http::ClientGone gone) const {
  std::optional<int64_t> year;
  if (in.year && !in.year->empty()) year = parseDecimalInt(*in.year);  // not a number: no year

  const std::string& vin = in.vin;
  auto decoded = service_->DecodeFromMemo(vin, year);
  // The lambda refers to locals of this coroutine, which stay alive because the coroutine is
  // suspended until the job ends.
  if (!decoded) decoded = co_await RunOnPool(pool_, [&] { return service_->DecodeVin(vin, year); });
  if (!*decoded) co_return Fail(decoded->error().Mark(http::ErrBadRequest));

  VinFlatResult flat = flattenVinResponse(vin, **decoded);
  if (client_ && opt_.nhtsaFallbackEnabled && IsSparse(flat)) {
    auto web = co_await FetchNHTSA(*client_, opt_.nhtsaBaseUrl, vin, std::move(gone));
    // A failed web call is not an error of the request: the local record is answered as it stands.
    if (web) flat.Source = MergeNHTSA(flat, *web);
  }
  co_return http::JsonReply(200, ToJson(flat));
}

// ---- batch ----

namespace {

struct BatchKey {
  std::string vin;  // as the decoder reads it
  std::optional<int64_t> year;
};

struct BatchOutcome {
  bool ok = false;
  VinFlatResult flat;  // its VIN is replaced by each item's text when written
  std::string error;
};

// Holds plain pointers to locals of DecodeBatch. They stay valid because runAll returns only after
// its last task has ended.
struct BatchState {
  VinDecoder* service = nullptr;
  const std::vector<BatchKey>* keys = nullptr;
  std::vector<BatchOutcome>* out = nullptr;
  // Shared with the callback connected to the client's signal, which therefore needs nothing else
  // of this state.
  std::shared_ptr<std::atomic<bool>> stop;
  // web phase
  net::HttpClient* client = nullptr;
  std::string batchUrl;
  std::vector<std::vector<std::size_t>> webChunks;  // indexes into keys
  // A plain counter without a lock: the web workers must not run in parallel with each other.
  // Taking a chunk has no suspension between the check and the increment, so no two workers get
  // the same one.
  std::size_t nextChunk = 0;
  http::ClientGone gone;
};

// One pool job: the keys [begin, end), until the client goes away.
void decodeRange(BatchState* st, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    // Checked before each key, so a decode already running is finished but no further one starts.
    // Relaxed order is enough, as the flag publishes no other data.
    if (st->stop->load(std::memory_order_relaxed)) return;
    const BatchKey& k = (*st->keys)[i];
    // Ranges do not overlap and the vector is never resized meanwhile, so jobs on different
    // threads write their outcomes without a lock.
    BatchOutcome& o = (*st->out)[i];
    auto decoded = st->service->DecodeVin(k.vin, k.year);
    if (!decoded) {
      o.error = decoded.error().text();
      continue;
    }
    o.ok = true;
    o.flat = flattenVinResponse({}, *decoded);
  }
}

// Takes chunks of thin records until none is left; a failed call leaves its
// records local.
Task<void> webWorker(BatchState* st) {
  for (;;) {
    if (st->stop->load() || st->nextChunk >= st->webChunks.size()) co_return;
    // The reference survives the await below because webChunks is complete before the first worker
    // starts.
    const std::vector<std::size_t>& chunk = st->webChunks[st->nextChunk++];
    std::vector<NhtsaBatchEntry> entries;
    entries.reserve(chunk.size());
    for (std::size_t i : chunk) entries.push_back({(*st->keys)[i].vin, (*st->keys)[i].year});
    // A copy, since the other chunks need the same address.
    std::string url = st->batchUrl;
    http::ClientGone cancel = st->gone;
    auto web = co_await FetchNHTSABatch(*st->client, std::move(url), std::move(entries), std::move(cancel));
    if (!web) continue;
    for (std::size_t i : chunk) {
      auto it = web->find((*st->keys)[i].vin);
      if (it == web->end()) continue;
      VinFlatResult& flat = (*st->out)[i].flat;
      flat.Source = MergeNHTSA(flat, it->second);
    }
  }
}

// Runs `count` tasks made by make(i) at once on this executor and waits for all
// of them; the first exception among them is rethrown after.
template <class Make>
Task<void> runAll(std::size_t count, Make make) {
  auto ex = co_await asio::this_coro::executor;
  net::Event done;
  // Set to the full count before anything is spawned, so an early finisher cannot bring it to zero
  // too soon. The completion handlers change it without a lock and must not run in parallel.
  std::size_t pending = count;
  std::exception_ptr first;
  for (std::size_t i = 0; i < count; ++i)
    asio::co_spawn(ex, make(i), [&pending, &done, &first](std::exception_ptr e) {
      if (e && !first) first = e;
      if (--pending == 0) done.Set();
    });
  while (pending > 0) co_await done.Wait();
  // Rethrown only now because tasks still running would otherwise use locals of this frame and of
  // the caller after they are gone. With a count of 0 nothing is awaited.
  if (first) std::rethrow_exception(first);
}

}  // namespace

Task<Result<http::Reply>> VinHandler::DecodeBatch(VinBatchRequest req, const http::Facts&,
                                                  http::ClientGone gone) const {
  const std::vector<VinBatchItem>& in = req.Vins;
  // Distinct VIN and year -> one decode.
  std::vector<BatchKey> keys;
  // Maps each item to its key: (A, 2015), (A, no year), (A, 2015) give two keys and the slots 0,
  // 1, 0.
  std::vector<std::size_t> slot(in.size());
  {
    std::unordered_map<std::string, std::size_t> seen;
    seen.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      BatchKey k{vinBatchKey(in[i].vin), in[i].year};
      std::string id = k.vin;
      id += '\n';
      // Without a year the id ends at the line break, so it differs from the same VIN with any
      // year.
      if (k.year) id += std::to_string(*k.year);
      // keys.size() is the index the new key is about to get; for a repeat, emplace keeps the old
      // entry and its index.
      auto [it, fresh] = seen.emplace(std::move(id), keys.size());
      if (fresh) keys.push_back(std::move(k));
      slot[i] = it->second;
    }
  }
  std::vector<BatchOutcome> outcomes(keys.size());

  BatchState st;
  st.service = service_.get();
  st.keys = &keys;
  st.out = &outcomes;
  st.stop = std::make_shared<std::atomic<bool>>(false);
  st.gone = gone;
  std::size_t slotId = 0;
  if (gone) slotId = gone->Connect([stop = st.stop] { stop->store(true); });

  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
  std::size_t jobs = opt_.batchJobs ? opt_.batchJobs : 4 * std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min(jobs, keys.size());
  // Rounded up, after which the job count is worked out again so that no job starts past the end.
  // For 9 keys and 8 jobs, per is 2 and 5 jobs remain, the last with one key. No keys give per 1
  // and 0 jobs.
  const std::size_t per = jobs ? (keys.size() + jobs - 1) / jobs : 1;
  jobs = (keys.size() + per - 1) / per;
  BatchState* stp = &st;
  WorkerPool* pool = &pool_;
  // Named, not temporaries of the co_await expression (see RunOnPool).
  auto decodeJob = [stp, pool, per](std::size_t j) {
    std::size_t begin = j * per, end = std::min(begin + per, stp->keys->size());
    return pool->Run([stp, begin, end] { decodeRange(stp, begin, end); });
  };
  co_await runAll(jobs, decodeJob);

  if (!st.stop->load() && client_ && opt_.nhtsaFallbackEnabled) {
    std::vector<std::size_t> thin;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (outcomes[i].ok && IsSparse(outcomes[i].flat) && nhtsaBatchSafe(keys[i].vin)) thin.push_back(i);
    // Chunks hold indexes into keys, and the last one takes whatever remains.
    for (std::size_t b = 0; b < thin.size(); b += kNhtsaBatchSize)
      st.webChunks.emplace_back(thin.begin() + static_cast<std::ptrdiff_t>(b),
                                thin.begin() + static_cast<std::ptrdiff_t>(std::min(thin.size(), b + kNhtsaBatchSize)));
    st.client = client_;
    st.batchUrl = nhtsaBatchUrl(opt_.nhtsaBaseUrl);
    auto webJob = [stp](std::size_t) { return webWorker(stp); };
    // Starts no more workers than there are chunks; each goes on to the next free chunk after its
    // call, so the number of workers bounds the calls in flight.
    co_await runAll(std::min(kNhtsaBatchCalls, st.webChunks.size()), webJob);
  }
  if (gone) gone->Disconnect(slotId);
  if (st.stop->load()) co_return Fail(Error(net::ErrCanceled));

  // Written once, item by item, straight into the answer's body.
  std::string body;
  // Only an estimate to save reallocations; the text grows past it if needed.
  body.reserve(16 + in.size() * 400);
  body += "{\"results\":[";
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i) body += ',';
    // Several items may share this outcome, so the VIN written comes from the item and not from
    // the record.
    const BatchOutcome& o = outcomes[slot[i]];
    if (o.ok) {
      AppendJson(body, o.flat, in[i].vin);
    } else {
      body += "{\"vin\":";
      AppendJsonString(body, in[i].vin);
      body += ",\"error\":";
      AppendJsonString(body, o.error);
      body += '}';
    }
  }
  body += "]}";
  co_return http::Reply{200, std::move(body), std::string(http::kJsonType)};
}

}  // namespace tw::vin
