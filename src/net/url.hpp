// URL helpers for building outbound requests.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tw::net {

// Escapes s for use as a query key or value: unreserved characters kept, space as
// "+", everything else %XX (upper-case hex).
inline std::string QueryEscape(std::string_view s) { return text::EscapeQueryValue(s); }

// Escapes s for use as one path segment: space as "%20", "/" ";" "," "?" escaped;
// unreserved characters and ":" "@" "&" "=" "+" "$" kept.
inline std::string PathEscape(std::string_view s) { return text::EscapePathSegment(s); }

// Appends key=value (both query-escaped) to url, with "?" or "&" as needed.
void AppendQuery(std::string& url, std::string_view key, std::string_view value);

// "k1=v1&k2=v2" in the given order, keys and values query-escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

// The URL without user info, query or fragment: safe to put in errors and logs
// (keys often travel in query strings).
std::string UrlForLog(std::string_view url);

}  // namespace tw::net
