// Answer heads written by hand into a buffer the connection keeps across
// requests: no per-answer allocation, and the head goes out in the same write as
// the body. The layout is the one Beast's serializer gives a response built field
// by field: status line, the handler's fields in order, the framing field, Date,
// then Connection as keep-alive requires.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::http {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct AnswerHead {
  unsigned version = 11;  // 10 or 11, the request's
  int status = 200;
  const HeaderFields* fields = nullptr;
  // A whole answer carries Content-Length (0 for the statuses that have no body,
  // as clients have always been sent); a streamed one is chunked.
  bool chunked = false;
  std::uint64_t contentLength = 0;
  std::string_view date;
  bool keepAlive = true;
};

// Whether an answer with this status can carry a body (1xx, 204 and 304 cannot).
bool StatusAllowsBody(int status);

// Appends the head, blank line included. Framing fields the handler set
// (Content-Length, Transfer-Encoding) are left out: the framing is the server's.
void AppendAnswerHead(std::string& out, const AnswerHead& head);

}  // namespace tw::http
