/*
 * Builds the text of an HTTP answer head by appending to the caller's buffer, leaving what it
 * already holds in place. AppendAnswerHead chooses the framing and connection fields itself, from
 * the head's flags and version.
 */
#include "http/answer_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "core/text.hpp"

namespace tw::http {

bool StatusAllowsBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

namespace {

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and ec needs no
  // check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void AppendAnswerHead(std::string& out, const AnswerHead& h) {
  out.append(h.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(out, static_cast<std::uint64_t>(h.status));
  out.push_back(' ');
  out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(h.status)));
  out.append("\r\n");
  if (h.fields) {
    for (const auto& [name, value] : *h.fields) {
      // A second framing field could contradict the one written below; names match in either case.
      if (text::EqualFoldAscii(name, "Content-Length") || text::EqualFoldAscii(name, "Transfer-Encoding")) continue;
      appendField(out, name, value);
    }
  }
  if (h.chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else {
    out.append("Content-Length: ");
    appendNumber(out, h.contentLength);
    out.append("\r\n");
  }
  appendField(out, "Date", h.date);
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only the departure from
  // the default is written.
  if (h.version >= 11) {
    if (!h.keepAlive) out.append("Connection: close\r\n");
  } else if (h.keepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

}  // namespace tw::http
