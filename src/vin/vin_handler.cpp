#include "vin/vin_handler.hpp"

#include "core/worker_pool.hpp"
#include "vin/vin_fetch.hpp"
#include "vin/vin_flat.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {

VinHandler::VinHandler(std::shared_ptr<VinDecoder> service, WorkerPool& pool, net::HttpClient* client,
                       VinHandlerOptions opt)
    : service_(std::move(service)), pool_(pool), client_(client), opt_(std::move(opt)) {}

Task<http::Reply> VinHandler::DecodeVin(std::string vin, std::optional<std::string> yearText,
                                        std::shared_ptr<net::CancelSignal> cancel) {
  std::optional<int64_t> year;
  if (yearText && !yearText->empty()) year = parseDecimalInt(*yearText);  // not a number: no year

  auto decoded = co_await RunOnPool(pool_, [&] { return service_->DecodeVin(vin, year); });
  if (!decoded) co_return http::ErrorReply(400, decoded.error().text());

  VinFlatResult flat = flattenVinResponse(vin, *decoded);
  if (client_ && opt_.nhtsaFallbackEnabled && IsSparse(flat)) {
    auto web = co_await FetchNHTSA(*client_, opt_.nhtsaBaseUrl, vin, std::move(cancel));
    if (web) flat.Source = MergeNHTSA(flat, *web);
  }
  co_return http::JsonReply(200, ToJson(flat));
}

}  // namespace tw::vin
