// The wire form of every JSON answer the server makes itself: compact, HTML-safe
// escapes, invalid UTF-8 replaced, integers as integers, floats in the shortest
// form that reads back to the same double.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tw {

// Map-built objects: keys in ascending byte order (std::map).
using Json = nlohmann::json;
// Records: members in declared order.
using OJson = nlohmann::ordered_json;

void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonNumber(std::string& out, double v);

std::string WriteJson(const Json& v);
std::string WriteJson(const OJson& v);
void WriteJson(std::string& out, const Json& v);
void WriteJson(std::string& out, const OJson& v);

}  // namespace tw
