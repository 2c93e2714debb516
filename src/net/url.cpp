/*
 * Builds query strings and strips URLs for logging, by plain text search with no check that the
 * URL is well formed.
 */
#include "net/url.hpp"

namespace tw::net {

void AppendQuery(std::string& url, std::string_view key, std::string_view value) {
  auto q = url.find('?');
  // "/a" gains "?", "/a?x=1" gains "&", while "/a?" and "/a?x=1&" already end in a separator and
  // gain nothing.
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
