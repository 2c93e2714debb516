#include "vin/vin_handler.hpp"

#include "core/worker_pool.hpp"
#include "vin/vin_fetch.hpp"
#include "vin/vin_flat.hpp"
#include "vin/vin_strings.hpp"

namespace tw::vin {

VinHandler::VinHandler(std::shared_ptr<VinDecoder> service, WorkerPool& pool, net::HttpClient* client,
                       VinHandlerOptions opt)
    : service_(std::move(service)), pool_(pool), client_(client), opt_(std::move(opt)) {}

namespace {

Result<VinRequest> vinRequest(const http::Context& ctx) {
  std::string_view vin = ctx.Param("vin");
  // A percent-encoded control character (%00, %09, ...) is never part of a VIN,
  // and trimming must not turn it into one.
  for (unsigned char c : vin)
    if (c < 0x20 || c == 0x7f) return Fail(Error("VIN must be 17 characters").Mark(http::ErrBadRequest));
  return VinRequest{std::string(vin), ctx.Query("year")};
}

}  // namespace

Task<void> VinHandler::Serve(http::Context& ctx) const { return http::Serve(ctx, vinRequest, this, &VinHandler::Decode); }

Task<Result<http::Reply>> VinHandler::Decode(VinRequest in, const http::Facts&, http::ClientGone gone) const {
  std::optional<int64_t> year;
  if (in.year && !in.year->empty()) year = parseDecimalInt(*in.year);  // not a number: no year

  const std::string& vin = in.vin;
  auto decoded = co_await RunOnPool(pool_, [&] { return service_->DecodeVin(vin, year); });
  if (!decoded) co_return Fail(decoded.error().Mark(http::ErrBadRequest));

  VinFlatResult flat = flattenVinResponse(vin, *decoded);
  if (client_ && opt_.nhtsaFallbackEnabled && IsSparse(flat)) {
    auto web = co_await FetchNHTSA(*client_, opt_.nhtsaBaseUrl, vin, std::move(gone));
    if (web) flat.Source = MergeNHTSA(flat, *web);
  }
  co_return http::JsonReply(200, ToJson(flat));
}

}  // namespace tw::vin
