// The gateway's one key=value line per request on the process log.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::llm_gateway {

struct LogEntry {
  std::string UserID;
  std::string Path;
  std::string Method;
  int Status = 0;
  int UpstreamStatus = 0;
  std::int64_t LatencyMS = 0;
  std::int64_t RequestBytes = -1;
  std::int64_t ResponseBytes = -1;
  bool Stream = false;
  std::string Reason;
};

// s in double quotes: \" and \\, C escapes for control characters, \xNN for bytes
// that are not UTF-8, \uNNNN/\UNNNNNNNN for invisible or line-breaking characters,
// so a value can never break or fake a log line.
std::string QuoteLogValue(std::string_view s);

// The line without the log's date prefix.
std::string FormatLogLine(const LogEntry& e);
void Emit(const LogEntry& e);

}  // namespace tw::llm_gateway
