#include "net/url.hpp"

namespace tw::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

template <class Keep>
std::string escape(std::string_view s, bool spaceAsPlus, Keep keep) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (unreserved(c) || keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return escape(s, true, [](unsigned char) { return false; });
}

std::string PathEscape(std::string_view s) {
  return escape(s, false, [](unsigned char c) {
    return c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
  });
}

void AppendQuery(std::string& url, std::string_view key, std::string_view value) {
  auto q = url.find('?');
  if (q == std::string::npos)
    url.push_back('?');
  else if (q + 1 != url.size() && url.back() != '&')
    url.push_back('&');
  url += QueryEscape(key);
  url.push_back('=');
  url += QueryEscape(value);
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string UrlForLog(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto scheme = url.find("://");
  std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto hostEnd = url.find('/', hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  auto at = url.substr(hostStart, hostEnd - hostStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out += url.substr(hostStart + at + 1);
  return out;
}

}  // namespace tw::net
