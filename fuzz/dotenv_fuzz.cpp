// ParseDotEnv on arbitrary bytes: never crashes, and what it accepts can be put
// into the environment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = tw::ParseDotEnv(text);
  if (!entries) {
    if (!entries.error().text().starts_with("line ")) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *entries) {
    if (name.empty() || name.find_first_of(std::string_view("=\0 \t\r\n", 6)) != std::string::npos) std::abort();
    if (value.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
