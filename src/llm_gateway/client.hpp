// The outbound half of the gateway: forwards one vetted request to the OpenRouter
// API with the server's key and title, and hands back the status, the allowed
// response headers and the body as a stream.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "net/cancel.hpp"
#include "http/relay.hpp"
#include "net/http_client.hpp"

namespace tw::llm_gateway {

using HeaderList = std::vector<net::Header>;

struct ProxyConfig {
  std::string APIKey;           // must not be blank
  std::string Title;            // X-Title; "Tarnwick AI" when empty
  std::string UpstreamBaseURL;  // kDefaultUpstreamBaseURL when empty
  std::chrono::milliseconds NonStreamTimeout{0};     // 60 s when zero or negative
  std::chrono::milliseconds StreamHeaderTimeout{0};  // 30 s when zero or negative
  // A streamed answer whose upstream sends nothing this long is ended as if the
  // provider had closed; zero: no limit.
  std::chrono::milliseconds StreamIdleTimeout{0};
};

inline constexpr std::string_view kDefaultUpstreamBaseURL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kDefaultTitle = "Tarnwick AI";

inline constexpr ErrorIdentity errAPIKeyRequired{"openrouter api key required"};
inline constexpr ErrorIdentity ErrInvalidUpstreamURL{"invalid upstream url"};

using http::BodySource;

struct ProxyInput {
  std::shared_ptr<net::CancelSignal> ClientGone;  // emitted when the client goes away
  std::string Method;
  std::string SanitizedPath;
  std::string Query;  // raw, without "?"
  HeaderList Header;
  // None: no body. Otherwise what follows the peek; must outlive Forward.
  BodySource* Body = nullptr;
  std::string BodyPeek;
};

struct UpstreamResult {
  int StatusCode = 0;
  HeaderList Header;  // filtered
  // The body, pulled with Next(); releasing it (or Cancel) ends the exchange
  // and its deadline.
  std::shared_ptr<net::Stream> Body;
  bool Stream = false;
};

// What the endpoint needs of the client.
class OpenRouterForwarder {
 public:
  virtual ~OpenRouterForwarder() = default;
  virtual Task<Result<UpstreamResult>> Forward(ProxyInput in) = 0;
};

class OpenRouterProxy final : public OpenRouterForwarder {
 public:
  // cfg must already hold the effective settings (NewOpenRouterProxy makes them).
  OpenRouterProxy(ProxyConfig cfg, std::shared_ptr<net::HttpClient> client);
  Task<Result<UpstreamResult>> Forward(ProxyInput in) override;
  const ProxyConfig& Config() const { return cfg; }

 private:
  ProxyConfig cfg;
  std::shared_ptr<net::HttpClient> client;
};

// Checks the key and the base URL and fills in the defaults. client is the
// shared outbound client (connection reuse, proxy from the environment, no
// automatic decompression).
Result<std::shared_ptr<OpenRouterProxy>> NewOpenRouterProxy(ProxyConfig cfg, std::shared_ptr<net::HttpClient> client);

// "content-type" -> "Content-Type", "openai-project" -> "Openai-Project"; a name
// with a character that cannot be in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
void copyAllowlistedRequestHeaders(HeaderList& dst, const HeaderList& src);
HeaderList filterResponseHeaders(const HeaderList& h);
// Textual: "stream":true anywhere in the peek, also with white space removed.
bool requestWantsStream(std::string_view peek);

}  // namespace tw::llm_gateway
