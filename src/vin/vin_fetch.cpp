/*
 * Runs the two NHTSA web decodes, a GET for one VIN and a form POST for many. Both build a request
 * with the shared timeout and the caller's cancel signal, await the client and pass the body to a
 * parser.
 */
#include "vin/vin_fetch.hpp"

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace tw::vin {

// The coroutine reads baseUrl and vin when it builds the URL, before its first suspension, so the
// caller's texts must live at least until then.
Task<Result<NhtsaData>> FetchNHTSA(net::HttpClient& client, std::string_view baseUrl, std::string_view vin,
                                   std::shared_ptr<net::CancelSignal> cancel) {
  net::OutRequest req;
  req.method = "GET";
  req.url = nhtsaDecodeUrl(baseUrl, vin);
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNhtsaTimeout);
  req.cancel = std::move(cancel);
  auto resp = co_await client.Do(std::move(req));
  if (!resp) co_return Fail(resp.error().Wrap("nhtsa request failed"));
  // A lower status is not refused here: a 404 goes on to the parser and fails only if its body
  // cannot be read.
  if (resp->status >= 500) co_return Fail(fmt::format("nhtsa returned {}", resp->status));
  co_return parseNhtsaBody(resp->body);
}

Task<Result<std::map<std::string, NhtsaData>>> FetchNHTSABatch(net::HttpClient& client, std::string batchUrl,
                                                                std::vector<NhtsaBatchEntry> entries,
                                                                std::shared_ptr<net::CancelSignal> cancel) {
  net::OutRequest req;
  req.method = "POST";
  req.url = std::move(batchUrl);
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The form is built in full before the call, so entries is not needed once the request has been
  // sent.
  req.body = nhtsaBatchForm(entries);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNhtsaTimeout);
  req.cancel = std::move(cancel);
  auto resp = co_await client.Do(std::move(req));
  if (!resp) co_return Fail(resp.error().Wrap("nhtsa request failed"));
  if (resp->status >= 500) co_return Fail(fmt::format("nhtsa returned {}", resp->status));
  co_return parseNhtsaBatchBody(resp->body);
}

}  // namespace tw::vin
