// The gateway's usage scanners and request-body reader on arbitrary bytes: an
// answer fed whole and fed in pieces (sizes from the first byte) must give the same
// usage, and asking a streamed body for usage must leave a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "llm_gateway/request_body.hpp"
#include "llm_gateway/usage.hpp"

namespace {

using tw::llm_gateway::UsageScanner;

std::string scan(UsageScanner::Kind kind, std::string_view text, std::size_t piece) {
  UsageScanner s(kind);
  for (std::size_t i = 0; i < text.size(); i += piece) s.Feed(text.substr(i, piece));
  s.Finish();
  const auto& u = s.Found();
  if (!u) return "none";
  if (u->PromptTokens < 0 || u->CompletionTokens < 0 || u->TotalTokens < 0 || u->Cost < 0) std::abort();
  return std::to_string(u->PromptTokens) + "/" + std::to_string(u->CompletionTokens) + "/" +
         std::to_string(u->TotalTokens) + "/" + std::to_string(u->Cost) + "/" + u->Model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 23;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (auto kind : {UsageScanner::Kind::Json, UsageScanner::Kind::EventStream})
    if (scan(kind, text, text.size() + 1) != scan(kind, text, piece)) std::abort();
  auto facts = tw::llm_gateway::InspectRequestBody(text);
  if (facts.IsObject && facts.Stream) {
    auto asked = tw::llm_gateway::AskForUsage(text, facts);
    if (!tw::llm_gateway::InspectRequestBody(asked).IsObject) std::abort();
  }
  return 0;
}
