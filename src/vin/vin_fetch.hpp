// The NHTSA web decode of one VIN through the shared outbound client.
#pragma once
#include <memory>
#include <string_view>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/cancel.hpp"
#include "vin/vin_batch.hpp"
#include "vin/vin_flat.hpp"

namespace tw::net {
class HttpClient;
}

namespace tw::vin {

// GET {baseUrl}/{vin}?format=json, limited to five
// seconds; a status of 500 or more, a transport failure or an unreadable body fails.
Task<Result<NhtsaData>> FetchNHTSA(net::HttpClient& client, std::string_view baseUrl, std::string_view vin,
                                   std::shared_ptr<net::CancelSignal> cancel);

// POST the batch form to batchUrl, same limits and failures as the one-VIN
// call; the data per VIN (upper case) of the flat answer.
Task<Result<std::map<std::string, NhtsaData>>> FetchNHTSABatch(net::HttpClient& client, std::string batchUrl,
                                                                std::vector<NhtsaBatchEntry> entries,
                                                                std::shared_ptr<net::CancelSignal> cancel);

}  // namespace tw::vin
