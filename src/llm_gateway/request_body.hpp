// What the gateway reads in a request body when its settings ask it to: the model
// named (for the model allowlist) and whether a completion streams without asking
// for its usage (so the gateway asks for it).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tw::llm_gateway {

struct BodyFacts {
  bool IsObject = false;  // the body is one JSON object
  bool HasModel = false;  // "model" is a string
  std::string Model;
  std::vector<std::string> Models;  // the strings of a "models" list (fallback models)
  bool Stream = false;              // "stream": true
  bool HasUsage = false;            // a "usage" member, whatever its value
  bool HasStreamOptions = false;    // a "stream_options" member
};

// Top-level members only, without building the document; anything but one JSON
// object gives IsObject false.
BodyFacts InspectRequestBody(std::string_view body);

// The body with "usage":{"include":true} and "stream_options":{"include_usage":true}
// put first in the object, each only when the body lacks that member; every other
// byte stays as it came. The body must be an object (IsObject).
std::string AskForUsage(std::string_view body, const BodyFacts& facts);

// OPENROUTER_ALLOWED_MODELS: comma-separated model ids, an entry ending in "*"
// matching by prefix. Empty: every model.
class ModelAllowlist {
 public:
  ModelAllowlist() = default;
  explicit ModelAllowlist(std::string_view list);
  bool Empty() const { return exact_.empty() && prefixes_.empty(); }
  bool Allows(std::string_view model) const;
  // Whether the body names only allowed models (a body without any is allowed:
  // the provider decides).
  bool AllowsBody(const BodyFacts& facts) const;

 private:
  std::vector<std::string> exact_, prefixes_;
};

}  // namespace tw::llm_gateway
