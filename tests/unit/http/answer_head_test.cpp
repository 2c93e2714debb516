// Answer heads written by hand, checked against Beast's serializer given the
// same answer built field by field (status, version, handler fields, framing,
// Date, keep-alive).
#include "http/answer_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace tw::http {
namespace {

namespace bhttp = boost::beast::http;

struct HeadCase {
  std::string name;
  // Beast's numbering: ten times the major version plus the minor, so 11 is HTTP/1.1 and 10 is
  // HTTP/1.0.
  unsigned version;
  int status;
  HeaderFields fields;
  bool chunked;
  // Only the length matters. BeastHead fills a body with this many 'x' bytes to let Beast count
  // them, while AppendAnswerHead is handed the number alone.
  std::size_t bodySize;
  bool keepAlive;
};

// Beast writes fields in the order they were inserted, so the calls here fix the expected order:
// handler fields, framing, Date, then Connection. Moving one of them changes the reference bytes.
std::string BeastHead(const HeadCase& c, std::string_view date) {
  std::ostringstream os;
  if (c.chunked) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(c.status), c.version};
    for (const auto& [n, v] : c.fields) res.insert(n, v);
    res.chunked(true);
    res.set(bhttp::field::date, date);
    res.keep_alive(c.keepAlive);
    os << res.base();
  } else {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status), c.version};
    for (const auto& [n, v] : c.fields) res.insert(n, v);
    res.body() = std::string(c.bodySize, 'x');
    // Derives Content-Length from the body, so the body must be set before. Beast throws here for
    // a 204 or 304 with a non-empty body, which is why those rows keep a size of 0.
    res.prepare_payload();
    res.set(bhttp::field::date, date);
    // Writes a Connection field only where the choice differs from the version's default: "close"
    // for 1.1 with false, "keep-alive" for 1.0 with true.
    res.keep_alive(c.keepAlive);
    os << res.base();
  }
  return os.str();
}

TEST(AnswerHead, SameBytesAsBeast) {
  const HeaderFields cors{{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json; charset=utf-8"}};
  const std::vector<HeadCase> cases{
      {"json answer", 11, 200, cors, false, 15, true},
      {"last answer on the connection", 11, 400, cors, false, 30, false},
      {"HTTP/1.0 kept alive", 10, 200, cors, false, 2, true},
      {"HTTP/1.0 closed", 10, 404, {}, false, 0, false},
      {"no fields, empty body", 11, 200, {}, false, 0, true},
      {"no content", 11, 204, {{"Access-Control-Allow-Methods", "GET,POST"}}, false, 0, true},
      {"not modified", 11, 304, {}, false, 0, true},
      {"redirect", 11, 301, {{"Location", "/swagger/index.html"}}, false, 0, true},
      {"quota refusal", 11, 429, {{"Retry-After", "30"}, {"Content-Type", "application/json"}}, false, 40, true},
      {"unknown status", 11, 599, {}, false, 3, true},
      {"large body", 11, 200, {}, false, 10'000'000, true},
      {"stream", 11, 200, {{"Content-Type", "text/event-stream"}, {"X-Accel-Buffering", "no"}}, true, 0, true},
      {"stream, last on the connection", 11, 502, {}, true, 0, false},
  };
  const std::string_view date = "Wed, 16 Dec 2026 05:36:01 GMT";
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function appends to what the string holds, so the previous row's head has to go first.
    out.clear();
    AppendAnswerHead(out, {.version = c.version, .status = c.status, .fields = &c.fields, .chunked = c.chunked,
                           .contentLength = c.bodySize, .date = date, .keepAlive = c.keepAlive});
    EXPECT_EQ(out, BeastHead(c, date));
  }
}

// Framing is the server's: a relayed Content-Length or Transfer-Encoding never
// reaches the client beside the one the server writes.
TEST(AnswerHead, HandlerFramingFieldsLeftOut) {
  // 999 differs from the real length 5, so a leaked field would show. The lower-case name checks
  // that the match ignores case.
  const HeaderFields relayed{{"content-length", "999"}, {"Transfer-Encoding", "gzip"}, {"X-Upstream", "1"}};
  std::string out;
  AppendAnswerHead(out, {.status = 200, .fields = &relayed, .contentLength = 5, .date = "d"});
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nX-Upstream: 1\r\nContent-Length: 5\r\nDate: d\r\n\r\n");
  out.clear();
  AppendAnswerHead(out, {.status = 200, .fields = &relayed, .chunked = true, .date = "d"});
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nX-Upstream: 1\r\nTransfer-Encoding: chunked\r\nDate: d\r\n\r\n");
}

}  // namespace
}  // namespace tw::http
