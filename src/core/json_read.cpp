#include "core/json_read.hpp"

#include "core/json_writer.hpp"

namespace tw {

std::string JsonParseMessage(std::string_view body) {
  try {
    Json ignored = Json::parse(body);
  } catch (const Json::exception& e) {
    std::string m = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = m.find("] "); m.starts_with("[json.exception") && p != std::string::npos) m.erase(0, p + 2);
    return m;
  }
  return "invalid JSON";
}

bool JsonNestsDeeperThan(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace tw
