/*
 * Judges a request head in two stages: a scanner finds where the raw bytes end, then CheckHead
 * joins the framing, Host and target checks on the parsed fields into one verdict. The scanner
 * keeps offsets between calls, not bytes, so its input may grow at the back but must not lose its
 * front.
 */
#include "http/request_head.hpp"

#include "core/text.hpp"
#include "http/context.hpp"

namespace tw::http {

HeadScan HeadScanner::Next(std::string_view data) {
  for (;;) {
    auto nl = data.find('\n', line_);
    if (nl == std::string_view::npos) return HeadScan::NeedMore;
    // An LF right at line_ lands here too, since the byte before it is the previous line's LF.
    if (nl == 0 || data[nl - 1] != '\r') return HeadScan::Complete;
    if (nl == line_ + 1) {
      // An empty line: before the request line it is skipped, after it the head ends.
      if (started_) return HeadScan::Complete;
      line_ = nl + 1;
      continue;
    }
    if (nl + 1 >= data.size()) return HeadScan::NeedMore;  // the next line's first byte decides
    if (data[nl + 1] == ' ' || data[nl + 1] == '\t') return HeadScan::Folded;
    started_ = true;
    line_ = nl + 1;
  }
}

bool AmbiguousFraming(const bhttp::request_header<>& h) {
  std::optional<std::string_view> cl;
  int te = 0;
  for (const auto& f : h) {
    if (f.name() == bhttp::field::content_length) {
      auto v = text::TrimOWS(f.value());
      // Lengths are compared as text: "5" twice passes, "5" and "05" do not.
      if (cl && *cl != v) return true;
      cl = v;
    } else if (f.name() == bhttp::field::transfer_encoding) {
      ++te;
      // The whole value must match, so "gzip, chunked" is refused as well.
      if (te > 1 || !text::EqualFoldAscii(text::TrimOWS(f.value()), "chunked")) return true;
    }
  }
  return te > 0 && cl.has_value();
}

bool AmbiguousHost(const bhttp::request_header<>& h) {
  int n = 0;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::host) continue;
    if (++n > 1 || f.value().find(',') != std::string_view::npos) return true;
  }
  return false;
}

bool BareLineFeed(std::string_view framing) {
  for (std::size_t i = 0; i < framing.size(); ++i)
    if (framing[i] == '\n' && (i == 0 || framing[i - 1] != '\r')) return true;
  return false;
}

std::optional<std::string> OriginForm(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!text::EqualFoldAscii(scheme, "http") && !text::EqualFoldAscii(scheme, "https")) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // No user information: a name in front of an @ only misleads whoever reads the log.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string out;
  if (end == std::string_view::npos) return std::string("/");
  if (rest[end] == '?') out = "/";
  out.append(rest.substr(end));
  return out;
}

HeadCheck CheckHead(const bhttp::request_header<>& h) {
  HeadCheck out;
  std::string_view target = h.target();
  // Absolute form: served by its path and query.
  if (!target.empty() && target[0] != '/') {
    out.origin = OriginForm(target);
    // target now views the string inside out.origin, which must stay unchanged until the checks
    // below are done. When OriginForm gives nothing, target keeps its first byte and is refused,
    // as "*" is.
    if (out.origin) target = *out.origin;
  }
  out.refused = AmbiguousFraming(h) || AmbiguousHost(h) || target.empty() || target[0] != '/' ||
                !PathUnescape(target.substr(0, target.find('?')));
  return out;
}

}  // namespace tw::http
