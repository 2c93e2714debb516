// A complete answer produced by a handler's core logic, independent of the server,
// so handler logic can be tested without a socket.
#pragma once
#include <string>

#include "core/json_writer.hpp"

namespace tw::http {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType{kJsonType};
};

inline Reply JsonReply(int status, const Json& v) { return Reply{status, WriteJson(v), std::string(kJsonType)}; }
inline Reply JsonReply(int status, const OJson& v) { return Reply{status, WriteJson(v), std::string(kJsonType)}; }
// {"error": text}
inline Reply ErrorReply(int status, std::string_view text) {
  return JsonReply(status, Json{{"error", std::string(text)}});
}

}  // namespace tw::http
