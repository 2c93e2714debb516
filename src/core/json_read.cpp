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

}  // namespace tw
