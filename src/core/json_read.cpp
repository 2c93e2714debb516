/*
 * Words the errors for JSON that does not parse or has the wrong type, and checks nesting depth on
 * raw text. The two mismatch builders share one kind lookup, so they name kinds alike. The depth
 * scan builds nothing and does not validate, so malformed text is still left for the parser to
 * reject.
 */
#include "core/json_read.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace tw {

std::string_view JsonKindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Binary and discarded values also end up here.
    default: return "null";
  }
}

Error FieldTypeMismatch(const Json& v, std::string_view record, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JsonKindName(v), record,
                           field, type));
}

Error ValueTypeMismatch(const Json& v, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonKindName(v), type));
}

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
      // Skips the escaped character, so \" does not end the string and brackets inside strings
      // stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, "[[[" returns true at the third bracket, while "[[]]" gives false.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace tw
