// The request head decisions on arbitrary bytes: the head scanner must decide the
// same whether the bytes come whole or in pieces (sizes from the first byte), and
// a head the parser accepts must get a verdict whose served target is origin form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/beast/http.hpp>

#include "http/request_head.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 13;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  tw::http::HeadScanner whole;
  const auto want = whole.Next(in);
  tw::http::HeadScanner pieces;
  auto got = tw::http::HeadScan::NeedMore;
  for (std::size_t n = 0; got == tw::http::HeadScan::NeedMore && n < in.size();) {
    n = std::min(in.size(), n + piece);
    got = pieces.Next(in.substr(0, n));
  }
  if (got != want) std::abort();

  if (auto origin = tw::http::OriginForm(in); origin) {
    if (origin->empty() || (*origin)[0] != '/') std::abort();
    // The path and query are the target's own bytes (a bare query gets its "/").
    std::string_view rest(*origin);
    if (rest.size() > 1 && rest[1] == '?') rest.remove_prefix(1);
    if (rest != "/" && !in.ends_with(rest)) std::abort();
  }

  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(16 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (parser.is_header_done()) {
    auto check = tw::http::CheckHead(parser.get().base());
    if (check.origin && (check.origin->empty() || (*check.origin)[0] != '/')) std::abort();
    if (!check.refused) {
      std::string_view served = check.origin ? std::string_view(*check.origin) : parser.get().target();
      if (served.empty() || served[0] != '/') std::abort();
    }
  }
  (void)tw::http::BareLineFeed(in);
  return 0;
}
