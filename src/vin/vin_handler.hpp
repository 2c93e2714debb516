// GET /v1/vin/decode/:vin — decodes on the worker pool, flattens the result
// and tops it up from the NHTSA web service when it is thin.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "http/body.hpp"
#include "http/reply.hpp"
#include "net/cancel.hpp"
#include "vin/vin_batch.hpp"
#include "vin/vin_types.hpp"

namespace tw {
class WorkerPool;
}
namespace tw::net {
class HttpClient;
}

namespace tw::vin {

// What the handler needs of the VIN service.
class VinDecoder {
 public:
  virtual ~VinDecoder() = default;
  // Blocking; the handler calls it on the worker pool.
  virtual Result<VinDecodeResponse> DecodeVin(std::string_view vin, std::optional<int64_t> modelYear) = 0;
  // The same decode on the calling thread when it needs no file read (all of
  // it is memoised); nullopt otherwise. Saves the hop to the pool.
  virtual std::optional<Result<VinDecodeResponse>> DecodeFromMemo(std::string_view, std::optional<int64_t>) {
    return std::nullopt;
  }
};

struct VinHandlerOptions {
  // VIN_NHTSA_FALLBACK_ENABLED
  bool nhtsaFallbackEnabled = true;
  // NHTSA_BASE_URL: the address of the vPIC VIN-decoding operation.
  std::string nhtsaBaseUrl = "https://vpic.nhtsa.dot.gov/api/vehicles/decodevin";
  // Pool jobs one batch's decodes are split into; 0: four per core.
  std::size_t batchJobs = 0;
};

// The route's input: the path's VIN as given and the "year" query value, if any.
struct VinRequest {
  std::string vin;
  std::optional<std::string> year;
};
// The route input of GET /v1/vin/decode/:vin; a control character in the VIN is
// refused (400) as a VIN of the wrong length.
Result<VinRequest> VinRoute(const http::Context& ctx);

// The body of POST /v1/vin/decode: {"vins": [...]}, at most VIN_BATCH_MAX items.
struct VinBatchRequest {
  std::vector<VinBatchItem> Vins;
};
inline const http::JsonInput<VinBatchRequest>& Declared(http::Input<VinBatchRequest>) {
  using R = VinBatchRequest;
  static const http::JsonInput<R> in{
      "VinBatchRequest", &Config::MaxJSONBodyBytes,
      {http::Field<&R::Vins, &readVinBatchItems>("Vins", "vins", http::FieldType::Array, kVinBatchItemsSchema,
                                                  http::Need::Required, {&Config::VinBatchMax})}};
  return in;
}

class VinHandler {
 public:
  // client may be null: the fallback is then off.
  VinHandler(std::shared_ptr<VinDecoder> service, WorkerPool& pool, net::HttpClient* client, VinHandlerOptions opt);

  // GET /v1/vin/decode/:vin: 200 with the flattened result; a decoding failure is
  // a 400 with its text.
  Task<Result<http::Reply>> Decode(VinRequest in, const http::Facts&, http::ClientGone gone) const;

  // POST /v1/vin/decode: 200 {"results": [...]}: per item what Decode answers for it (the flat record,
  // or {"vin","error"} in place of its 400). Each distinct VIN and year is decoded
  // once, on the pool; the thin ones are completed by the web batch operation.
  Task<Result<http::Reply>> DecodeBatch(VinBatchRequest req, const http::Facts&, http::ClientGone gone) const;

 private:
  std::shared_ptr<VinDecoder> service_;
  WorkerPool& pool_;
  net::HttpClient* client_;
  VinHandlerOptions opt_;
};

}  // namespace tw::vin
