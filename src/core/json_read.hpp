// Reading JSON documents.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// Why body is not a JSON document, in the reader's own words without its
// "[json.exception...] " tag; "invalid JSON" when it is one after all.
std::string JsonParseMessage(std::string_view body);

// The deepest nesting a request document may have.
inline constexpr std::size_t kMaxJsonDepth = 10000;
// Whether text nests arrays and objects deeper than maxDepth, found by one scan
// of the text, before any document is built.
bool JsonNestsDeeperThan(std::string_view text, std::size_t maxDepth);

}  // namespace tw
