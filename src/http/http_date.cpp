/*
 * Keeps the formatted date per thread and rebuilds it only when the second changes, so no lock is
 * needed.
 */
#include "http/http_date.hpp"

#include <cstddef>
#include <ctime>

namespace tw::http {

std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

}  // namespace tw::http
