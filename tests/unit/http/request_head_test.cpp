// The head decisions on their own: where a head ends (whole and byte by byte),
// absolute-form targets, and which parsed heads are refused.
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <utility>
#include <vector>

namespace tw::http {
namespace {

namespace bhttp = boost::beast::http;

// Gives gtest a readable word to print, so a mismatch shows "Folded" against "Complete" instead of
// raw enum values. The switch has no default on purpose of coverage: a compiler that warns about
// unhandled enumerators will point here when HeadScan gains one. "?" is returned just for a value
// outside the three.
const char* Name(HeadScan s) {
  switch (s) {
    case HeadScan::Complete: return "Complete";
    case HeadScan::Folded: return "Folded";
    case HeadScan::NeedMore: return "NeedMore";
  }
  return "?";
}

// Each row is scanned twice and both runs must reach the same verdict: once with the full data in
// one call, once with a prefix that grows by a byte per call. The second run is the one that
// exposes a scanner that forgets where it was, for example between the CR and LF of a line end.
TEST(HeadScanner, WholeAndByteByByteAgree) {
  struct Case {
    std::string data;
    HeadScan want;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadScan::Complete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadScan::NeedMore},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", HeadScan::NeedMore},
      // Empty lines before the request line are skipped, not taken for the end.
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadScan::Complete},
      {"\r\n\r\nGET / HTTP/1.1\r\n", HeadScan::NeedMore},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", HeadScan::Folded},
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", HeadScan::Folded},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", HeadScan::Folded},
      {"GET / HTTP/1.1\r\nX: a  b\r\n\r\n", HeadScan::Complete},
      // A blank after the head's end is the body's.
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n b", HeadScan::Complete},
      // Bare LF ends the scan; the parser then refuses the head.
      {"GET / HTTP/1.1\nHost: x\n\n", HeadScan::Complete},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", HeadScan::Complete},
      {"\n", HeadScan::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    HeadScanner whole;
    EXPECT_STREQ(Name(whole.Next(c.data)), Name(c.want));
    // A second, fresh scanner, so nothing kept from the whole-data run can help the piecewise one.
    HeadScanner pieces;
    HeadScan got = HeadScan::NeedMore;
    // Next gets the whole buffer so far, not just the new byte: "G", "GE", "GET" and so on. The
    // loop stops at the first verdict other than NeedMore, so in the row ending in "\r\n\r\n b"
    // the trailing blank and b are never offered. A NeedMore row runs through to its full length.
    for (std::size_t n = 1; n <= c.data.size() && got == HeadScan::NeedMore; ++n)
      got = pieces.Next(std::string_view(c.data).substr(0, n));
    EXPECT_STREQ(Name(got), Name(c.want));
  }
}

TEST(OriginForm, Targets) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://h/p?q=1", "/p?q=1"},
      {"HTTPS://h:8443/p", "/p"},
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"http://h/a@b", "/a@b"},  // an @ in the path is no user information
      {"ftp://h/p", std::nullopt},
      {"http:///p", std::nullopt},
      {"http://u@h/p", std::nullopt},
      {"http:/h/p", std::nullopt},
      {"h/p", std::nullopt},
      {"/p", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(OriginForm(target), want) << target;
}

TEST(CheckHead, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    bool refused;
    std::optional<std::string> origin = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"plain", "/v1/x?q=1", {{"Host", "x"}}, false},
      {"no Host", "/v1/x", {}, false},
      {"length", "/", {{"Content-Length", "5"}}, false},
      {"the same length twice", "/", {{"Content-Length", "5"}, {"Content-Length", " 5"}}, false},
      {"two lengths", "/", {{"Content-Length", "5"}, {"Content-Length", "6"}}, true},
      {"chunked", "/", {{"Transfer-Encoding", "chunked"}}, false},
      {"chunked in capitals, blanks around", "/", {{"Transfer-Encoding", " Chunked "}}, false},
      {"length and chunked", "/", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true},
      {"chunked and length", "/", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, true},
      {"a coding before chunked", "/", {{"Transfer-Encoding", "gzip, chunked"}}, true},
      {"chunked twice", "/", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true},
      {"another coding", "/", {{"Transfer-Encoding", "identity"}}, true},
      {"two Hosts", "/", {{"Host", "x"}, {"Host", "x"}}, true},
      {"Host with two values", "/", {{"Host", "x,y"}}, true},
      {"asterisk form", "*", {}, true},
      {"authority form", "api.example:443", {}, true},
      {"malformed escape in the path", "/v1/%zz", {}, true},
      {"malformed escape in the query only", "/v1/x?q=%zz", {}, false},
      {"absolute form", "http://h/v1/x?q=1", {}, false, "/v1/x?q=1"},
      {"absolute form, malformed escape", "http://h/v1/%zz", {}, true, "/v1/%zz"},
      {"absolute form, other scheme", "ftp://h/v1/x", {}, true},
      {"absolute form, ambiguous framing", "http://h/", {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}},
       true, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bhttp::request_header<> h;
    h.method(bhttp::verb::post);
    h.version(11);
    h.target(c.target);
    // insert keeps an existing field of the same name, where set would replace it. The rows with
    // two lengths, two Hosts or chunked twice depend on both fields reaching CheckHead.
    for (const auto& [n, v] : c.fields) h.insert(n, v);
    auto got = CheckHead(h);
    EXPECT_EQ(got.refused, c.refused);
    EXPECT_EQ(got.origin, c.origin);
  }
}

// One LF without a CR directly before it is enough for true, and an LF at the very start has
// nothing before it. A lone CR does not count.
TEST(BareLineFeed, OnlyAnLfWithoutItsCr) {
  EXPECT_FALSE(BareLineFeed(""));
  EXPECT_FALSE(BareLineFeed("3\r\nabc\r\n"));
  EXPECT_FALSE(BareLineFeed("\r"));
  EXPECT_TRUE(BareLineFeed("\n"));
  EXPECT_TRUE(BareLineFeed("3\nabc"));
  // Correct line ends earlier in the data must not hide the bad one at the end.
  EXPECT_TRUE(BareLineFeed("3\r\nabc\r\n0\n"));
}

}  // namespace
}  // namespace tw::http
