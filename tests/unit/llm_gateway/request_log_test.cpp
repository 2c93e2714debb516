/*
 * Pins the exact text of the proxy's log line and the quoting of the values in it. QuoteLogValue
 * has to keep a value inside its quotes and on one line: quotes, backslashes, control characters,
 * invalid UTF-8 and invisible or reordering characters become escapes, while accents, Japanese and
 * emoji stay as they are. FormatLogLine writes the fields of a LogEntry in a fixed order and
 * empties a path that seems to carry a bearer token.
 */
#include "llm_gateway/request_log.hpp"

#include <gtest/gtest.h>

namespace tw::llm_gateway {
namespace {

TEST(QuoteLogValue, EscapesWhatCouldBreakOrFakeALine) {
  struct Case {
    // The expected texts are raw strings, so their backslashes are real characters: the single
    // byte \xff becomes six characters, quotes included.
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"chat/completions", R"("chat/completions")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\r\tz", R"("x\ny\r\tz")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"user_id=\"forged\" ok", R"("user_id=\"forged\" ok")"},
      {"café ü 日本 😀", R"("café ü 日本 😀")"},
      {"\xff", R"("\xff")"},
      {"a\xc0\xafz", R"("a\xc0\xafz")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // a surrogate
      {"\xe2\x82", R"("\xe2\x82")"},              // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u202e", R"("\u202e")"},                  // right-to-left override
      {"\u00a0\u200b\ufeff", R"("\u00a0\u200b\ufeff")"},
      {"\u0085", R"("\u0085")"},                  // next line (C1)
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteLogValue(c.in), c.want) << c.want;
}

TEST(FormatLogLine, AllFieldsInOrder) {
  LogEntry e;
  e.UserID = "7a1c";
  e.Path = "chat/completions";
  e.Method = "POST";
  e.Status = 200;
  e.UpstreamStatus = 200;
  e.LatencyMS = 12;
  e.RequestBytes = 57;
  e.ResponseBytes = -1;
  e.Stream = true;
  EXPECT_EQ(FormatLogLine(e),
            "event=openrouter_proxy user_id=\"7a1c\" path=\"chat/completions\" method=\"POST\" status=200 "
            "upstream_status=200 latency_ms=12 request_bytes=57 response_bytes=-1 stream=true reason=\"\"");
  // Fields not set here show their defaults, among them -1 for ResponseBytes and false for Stream.
  LogEntry refused;
  refused.Method = "GET";
  refused.Status = 401;
  refused.Path = "models";
  refused.Reason = "no_user";
  refused.RequestBytes = 0;
  EXPECT_EQ(FormatLogLine(refused),
            "event=openrouter_proxy user_id=\"\" path=\"models\" method=\"GET\" status=401 upstream_status=0 "
            "latency_ms=0 request_bytes=0 response_bytes=-1 stream=false reason=\"no_user\"");
}

TEST(FormatLogLine, PathHoldingABearerTokenIsLeftOut) {
  // The word counts in any letter case and anywhere in the path, as long as a blank follows it.
  for (std::string_view path : {"Bearer eyJhbGciOi", "x/bearer abc", "x/BEARER abc", "a/bEaReR z"}) {
    LogEntry e;
    e.Path = std::string(path);
    // The blanks around the searched text make sure that the whole field is matched, with nothing
    // left between its quotes.
    EXPECT_NE(FormatLogLine(e).find(" path=\"\" "), std::string::npos) << path;
  }
  LogEntry kept;
  kept.Path = "bearer/models";  // no blank after the word
  EXPECT_NE(FormatLogLine(kept).find(" path=\"bearer/models\" "), std::string::npos);
}

}  // namespace
}  // namespace tw::llm_gateway
