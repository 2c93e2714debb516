// GET /v1/vin/decode/:vin — decodes on the worker pool, flattens the result
// and tops it up from the NHTSA web service when it is thin.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "http/reply.hpp"
#include "net/cancel.hpp"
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
};

struct VinHandlerOptions {
  // VIN_NHTSA_FALLBACK_ENABLED
  bool nhtsaFallbackEnabled = true;
  // NHTSA_BASE_URL: the address of the vPIC VIN-decoding operation.
  std::string nhtsaBaseUrl = "https://vpic.nhtsa.dot.gov/api/vehicles/decodevin";
};

class VinHandler {
 public:
  // client may be null: the fallback is then off.
  VinHandler(std::shared_ptr<VinDecoder> service, WorkerPool& pool, net::HttpClient* client, VinHandlerOptions opt);

  Task<http::Reply> DecodeVin(std::string vinPathParam, std::optional<std::string> yearQueryValue,
                              std::shared_ptr<net::CancelSignal> cancel);

 private:
  std::shared_ptr<VinDecoder> service_;
  WorkerPool& pool_;
  net::HttpClient* client_;
  VinHandlerOptions opt_;
};

}  // namespace tw::vin
