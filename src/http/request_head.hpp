// What the server decides from a request head's bytes before any handler sees
// it: where the head ends, whether its framing or Host could be read two ways,
// and the target it is served at. Pure functions, so they are tested and fuzzed
// without a socket.
#pragma once
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::http {

enum class HeadScan { Complete, Folded, NeedMore };

// Walks the raw head line by line as it arrives. Complete at the empty line that
// ends it (or at a bare LF, which the parser refuses); Folded when a header line
// is continued on the next one (obsolete line folding, which the parser would
// silently join into one value). Next is given everything received so far.
class HeadScanner {
 public:
  HeadScan Next(std::string_view data);

 private:
  std::size_t line_ = 0;  // start of the first line not yet passed
  bool started_ = false;
};

// Framing that two parsers could read differently: Content-Length with
// Transfer-Encoding, two different lengths, or any coding but one "chunked".
bool AmbiguousFraming(const boost::beast::http::request_header<>& h);

// HTTP/1.1 allows one Host with one value; two could name two different hosts.
bool AmbiguousHost(const boost::beast::http::request_header<>& h);

// Chunk framing that has stopped short of its CRLF: a bare LF in what is left
// would leave the parser waiting for a CRLF that never comes.
bool BareLineFeed(std::string_view framing);

// The path and query of an absolute-form target ("http://host/p?q" -> "/p?q");
// nullopt when the target is not an http or https URI with an authority.
std::optional<std::string> OriginForm(std::string_view target);

struct HeadCheck {
  bool refused = false;                // answered 400 and the connection closed
  std::optional<std::string> origin;  // the target to serve instead of an absolute-form one
};

// The verdict on a parsed head: refused for ambiguous framing or Host, a target
// that is neither origin form nor an http(s) absolute form, or a path that does
// not percent-decode.
HeadCheck CheckHead(const boost::beast::http::request_header<>& h);

}  // namespace tw::http
