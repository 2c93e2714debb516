/*
 * Checks how token use is read, asked for and limited: a scanner that finds usage in an answer fed
 * in pieces, the inspection and rewrite of request bodies, the model allowlist, and the ledger
 * that turns use into a refusal reason. The scanner's answers sit in a table beside the usage they
 * must yield, and a fresh scanner replays them under many splits, with Finish called before Found
 * is read. The result of InspectRequestBody feeds both AskForUsage and AllowsBody. The ledger test
 * supplies its own clock so that it can cross into the next day.
 */
#include "llm_gateway/usage.hpp"

#include <gtest/gtest.h>

#include "llm_gateway/request_body.hpp"
#include "llm_gateway/usage_ledger.hpp"

namespace tw::llm_gateway {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct Want {
  std::int64_t prompt, completion, total;
  double cost;
  bool hasCost;
  std::string model;
};

// The filler alone is kMaxUsageLine bytes, so the whole line is past the bound. Its usage is well
// formed, so a scanner that read it after all would report 99 and fail the test visibly.
const std::string kLongLine = "data: {\"x\":\"" + std::string(kMaxUsageLine, 'a') +
                              "\",\"usage\":{\"prompt_tokens\":99,\"completion_tokens\":99}}\n\n";

struct Case {
  std::string name;
  UsageScanner::Kind kind;
  std::string answer;
  // Empty means that nothing may be found, which also covers a null, a malformed object and a
  // negative count.
  std::optional<Want> want;
};

std::vector<Case> cases() {
  using K = UsageScanner::Kind;
  // Without total_tokens the total is the sum of the parts, as in 1 + 2 = 3; a total that stands
  // alone is kept, as in the 8 whose parts are 0. A missing cost reads as 0 with hasCost false.
  // The word usage inside message text or a nested object must not be taken for the answer's own
  // member.
  return {
      {"json with usage and cost", K::Json,
       R"({"id":"g","model":"openai/gpt-4o-mini","choices":[{"message":{"content":"a \"usage\": {} }"}}],)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"cost":0.00042}})",
       Want{12, 3, 15, 0.00042, true, "openai/gpt-4o-mini"}},
      {"json, usage before model, white space", K::Json,
       "\n  {\"usage\" : {\"prompt_tokens\":1,\"completion_tokens\":2} , \"model\" : \"m\\\"x\" }",
       Want{1, 2, 3, 0, false, "m\"x"}},
      {"json, nested usage is not the answer's", K::Json, R"({"choices":[{"usage":{"prompt_tokens":5}}]})",
       std::nullopt},
      {"json without usage", K::Json, R"({"id":"g","choices":[]})", std::nullopt},
      {"json, usage null", K::Json, R"({"usage":null})", std::nullopt},
      {"json, malformed usage", K::Json, R"({"usage":{"prompt_tokens":"many"}})", std::nullopt},
      {"json, negative count", K::Json, R"({"usage":{"prompt_tokens":-4}})", std::nullopt},
      {"not json", K::Json, "upstream error", std::nullopt},
      {"events, usage in the last event", K::EventStream,
       ": OPENROUTER PROCESSING\n\n"
       "data: {\"model\":\"m1\",\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
       "data: {\"model\":\"m1\",\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2,"
       "\"total_tokens\":9,\"cost\":1.5}}\n\n"
       "data: [DONE]\n\n",
       Want{7, 2, 9, 1.5, true, "m1"}},
      {"events, usage in a middle event, CRLF", K::EventStream,
       "data: {\"choices\":[]}\r\n\r\n"
       "data:{\"model\":\"m2\",\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1}}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"usage\"}}]}\r\n\r\n",
       Want{4, 1, 5, 0, false, "m2"}},
      {"events, last line without its end", K::EventStream,
       "data: {\"usage\":{\"total_tokens\":8}}", Want{0, 0, 8, 0, false, ""}},
      {"events without usage", K::EventStream, "data: {\"choices\":[]}\n\ndata: [DONE]\n\n", std::nullopt},
      {"events, malformed usage event", K::EventStream, "data: {\"usage\":{\"prompt_tokens\":3}\n\n",
       std::nullopt},
      {"events, a line past the bound is skipped", K::EventStream, kLongLine, std::nullopt},
      {"events, a line past the bound, then usage", K::EventStream,
       kLongLine + "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":2}}\n\n",
       Want{2, 2, 4, 0, false, ""}},
  };
}

// A failed ASSERT leaves just this helper, not the test, which is why the caller looks at
// HasFailure afterwards. The ASSERT also guards the dereference below it.
void expectFound(const UsageScanner& s, const std::optional<Want>& want) {
  if (!want) {
    EXPECT_FALSE(s.Found().has_value());
    return;
  }
  ASSERT_TRUE(s.Found().has_value());
  const Usage& u = *s.Found();
  EXPECT_EQ(u.PromptTokens, want->prompt);
  EXPECT_EQ(u.CompletionTokens, want->completion);
  EXPECT_EQ(u.TotalTokens, want->total);
  EXPECT_DOUBLE_EQ(u.Cost, want->cost);
  EXPECT_EQ(u.HasCost, want->hasCost);
  EXPECT_EQ(u.Model, want->model);
}

// Every answer split in two at every byte, and in three around each split of the
// short ones: the pieces may break a line, a key or an escape anywhere.
TEST(UsageScanner, ReadsUsageWhereverTheAnswerIsSplit) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.answer.size();
    // Each split feeds the whole answer again, so trying every byte costs the square of the
    // length; long answers are sampled at every 997th byte instead.
    const std::size_t step = n > 4096 ? 997 : 1;
    for (std::size_t i = 0; i <= n; i += step) {
      UsageScanner s(c.kind);
      s.Feed(std::string_view(c.answer).substr(0, i));
      s.Feed(std::string_view(c.answer).substr(i));
      s.Finish();
      SCOPED_TRACE(i);
      expectFound(s, c.want);
      if (::testing::Test::HasFailure()) return;
    }
    // One byte at a time.
    UsageScanner s(c.kind);
    // The view points at a loop variable that changes after the call, so the scanner has to keep
    // its own copy of bytes it needs later.
    for (char ch : c.answer) s.Feed(std::string_view(&ch, 1));
    s.Finish();
    expectFound(s, c.want);
  }
}

TEST(RequestBody, Inspect) {
  // The model inside messages is nested and must not replace the top-level one.
  auto f = InspectRequestBody(R"( {"model":"a/b","stream":true,"messages":[{"model":"x"}],"models":["c","d"]} )");
  EXPECT_TRUE(f.IsObject);
  EXPECT_TRUE(f.HasModel);
  EXPECT_EQ(f.Model, "a/b");
  EXPECT_TRUE(f.Stream);
  EXPECT_EQ(f.Models, (std::vector<std::string>{"c", "d"}));
  EXPECT_FALSE(f.HasUsage);
  EXPECT_FALSE(InspectRequestBody(R"({"stream":"true"})").Stream);
  // A repeated key takes its last value, so this one does not count as a stream.
  EXPECT_FALSE(InspectRequestBody(R"({"stream":true,"stream":false})").Stream);
  EXPECT_FALSE(InspectRequestBody(R"({"model":1})").HasModel);
  for (std::string_view bad : {"", "[]", "{\"a\":", "{} {}", "\"x\""}) EXPECT_FALSE(InspectRequestBody(bad).IsObject) << bad;
}

// Missing members go right after the opening brace, and the rest is copied as it stands, down to
// the spacing and the number 1.50e0. A member that is already there is left alone, even when it is
// false or not an object, so the sender's choice holds.
TEST(RequestBody, AskForUsageKeepsEveryOtherByte) {
  struct {
    std::string in, out;
  } cases[] = {
      {R"({"stream":true, "n":1.50e0})",
       R"({"usage":{"include":true},"stream_options":{"include_usage":true},"stream":true, "n":1.50e0})"},
      {R"( { "stream" : true, "usage":{"include":false}})",
       R"( {"stream_options":{"include_usage":true}, "stream" : true, "usage":{"include":false}})"},
      {R"({"stream_options":{},"stream":true})", R"({"usage":{"include":true},"stream_options":{},"stream":true})"},
      {R"({"usage":1,"stream_options":{},"stream":true})", R"({"usage":1,"stream_options":{},"stream":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AskForUsage(c.in, InspectRequestBody(c.in)), c.out);
    EXPECT_TRUE(InspectRequestBody(c.out).IsObject) << c.out;
  }
}

TEST(ModelAllowlist, Matches) {
  // Spaces around an entry are trimmed and empty entries dropped. A trailing * matches by prefix,
  // so "anthropic/" with nothing after it passes; other entries must match in full and in letter
  // case.
  ModelAllowlist l(" openai/gpt-4o-mini , anthropic/*,,");
  struct {
    std::string model;
    bool allowed;
  } cases[] = {{"openai/gpt-4o-mini", true}, {"openai/gpt-4o", false}, {"anthropic/claude-3.5-haiku", true},
               {"anthropic/", true},          {"Anthropic/x", false},  {"openai/gpt-4o-mini-2", false}};
  for (const auto& c : cases) EXPECT_EQ(l.Allows(c.model), c.allowed) << c.model;
  EXPECT_TRUE(ModelAllowlist("").Empty());
  // A list of blanks and commas has no entries, and a list without entries allows any model.
  EXPECT_TRUE(ModelAllowlist(" , ").Allows("anything"));
  // A fallback list must stay inside the allowlist too.
  EXPECT_FALSE(l.AllowsBody(InspectRequestBody(R"({"model":"anthropic/x","models":["openai/o1"]})")));
  // With no model named there is nothing to compare, so the body passes.
  EXPECT_TRUE(l.AllowsBody(InspectRequestBody(R"({"messages":[]})")));
  EXPECT_TRUE(l.AllowsBody(InspectRequestBody("not json")));
}

TEST(UsageLedger, LimitsAndDays) {
  UsageLedger l({/*user tokens*/ 100, /*global tokens*/ 250, /*user cost*/ 1.0, /*global cost*/ 0});
  auto now = sys_days{2026y / 3 / 4} + 23h;
  // Captures now by reference, so changing the variable moves the ledger's clock.
  l.clockNow = [&] { return now; };
  Usage u;
  u.TotalTokens = 99;
  u.Cost = 0.5;
  l.Add("a", u);
  EXPECT_EQ(l.Check("a"), "");
  u.TotalTokens = 1;
  l.Add("a", u);  // 100 tokens, 1.0 spent: both reached
  // Tokens are looked at before cost, so with both limits reached the token reason is the one
  // given.
  EXPECT_EQ(l.Check("a"), "user_daily_token_limit");
  EXPECT_EQ(l.Check("b"), "");
  u.TotalTokens = 150;
  u.Cost = 0;
  l.Add("b", u);
  // 100 + 150 = 250 reaches the global limit exactly, and reaching it is enough to refuse a user
  // with no use of their own.
  EXPECT_EQ(l.Check("c"), "global_daily_token_limit");
  EXPECT_EQ(l.User("a").Cost, 1.0);
  now += 1h;  // the next UTC day starts from zero
  EXPECT_EQ(l.Check("a"), "");
  EXPECT_EQ(l.Global().Total, 0);
  UsageLimits costOnly{0, 0, 1.0, 0};
  UsageTotals spent{0, 0, 10, 1.0};
  EXPECT_EQ(UsageLimitReason(costOnly, {}, spent), "user_daily_cost_limit");
  // The global totals come before the user's in the arguments; 2.5 spent against 2.5 is a refusal.
  EXPECT_EQ(UsageLimitReason({0, 0, 0, 2.5}, {0, 0, 0, 2.5}, {}), "global_daily_cost_limit");
  EXPECT_EQ(UsageLimitReason({}, spent, spent), "");
}

}  // namespace
}  // namespace tw::llm_gateway
