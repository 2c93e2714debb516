// Reading JSON documents.
#pragma once
#include <string>
#include <string_view>

namespace tw {

// Why body is not a JSON document, in the reader's own words without its
// "[json.exception...] " tag; "invalid JSON" when it is one after all.
std::string JsonParseMessage(std::string_view body);

}  // namespace tw
