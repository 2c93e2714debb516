// What the provider bills, read from its answers as they are relayed: the `usage`
// member of a JSON answer, or of the data events of a streamed one. The scanners
// look at each piece once and keep at most one bounded line (or member) of it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::llm_gateway {

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;  // total_tokens, or prompt + completion without it
  double Cost = 0;               // in the provider's currency; 0 when not given
  bool HasCost = false;
  std::string Model;             // the answer's "model", when it names one
};

// The longest event line (or usage/model member of a JSON answer) looked at; a
// longer one is skipped.
inline constexpr std::size_t kMaxUsageLine = 64 * 1024;

// usage from a `usage` object (prompt_tokens, completion_tokens, total_tokens,
// cost); nullopt when it is not an object or holds no token count.
std::optional<Usage> UsageFromMember(std::string_view usageJson);

class UsageScanner {
 public:
  enum class Kind { Json, EventStream };
  explicit UsageScanner(Kind k) : kind_(k) {}

  // The next relayed piece, in order.
  void Feed(std::string_view piece);
  // The answer ended: a last event line without its line end still counts.
  void Finish();
  // The last usage seen (a stream may report it more than once).
  const std::optional<Usage>& Found() const { return found_; }

 private:
  void feedEvents(std::string_view piece);
  void eventLine(std::string_view line);
  void feedJson(std::string_view piece);
  void jsonMemberDone();

  Kind kind_;
  std::optional<Usage> found_;
  // Event stream: the unfinished line, or skipping one past the bound.
  std::string line_;
  bool skipping_ = false;
  // JSON: a small tokenizer of the top-level object.
  enum class Member { None, Usage, Model, Other };
  int depth_ = 0;
  bool started_ = false, done_ = false, inString_ = false, escape_ = false;
  bool expectKey_ = false, afterKey_ = false, capturing_ = false, overflow_ = false;
  std::string key_;  // the current top-level key, up to a few bytes
  bool keyLong_ = false;
  Member member_ = Member::None;
  std::string value_;  // the captured member value
  std::string model_;
};

}  // namespace tw::llm_gateway
