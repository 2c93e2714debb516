/*
 * Builds each log line complete in memory and sends it to standard error through a loop that
 * resumes after short or interrupted writes.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tw {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest, and the caller is not told.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n).append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  LogLine(message);
  // Skips destructors and atexit handlers; the line needs no flush, since write bypasses stdio.
  std::_Exit(1);
}

}  // namespace tw
