// The process log: standard error, one line per message with the local
// "YYYY/MM/DD HH:MM:SS " prefix, written with a single write so lines never interleave.
#pragma once
#include <fmt/format.h>
#include <string_view>

namespace tw {

void LogLine(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  LogLine(fmt::format(f, std::forward<A>(a)...));
}

// Writes the whole buffer to a file descriptor, retrying short writes.
void WriteAll(int fd, std::string_view data);

}  // namespace tw
