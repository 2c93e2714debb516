// Reading JSON documents.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tw {

// A JSON value's kind as Go's decoder names it in a type mismatch: string, bool,
// number, array, object or null.
std::string_view JsonKindName(const Json& v);

// "json: cannot unmarshal <kind> into Go struct field <record>.<field> of type <type>"
Error FieldTypeMismatch(const Json& v, std::string_view record, std::string_view field, std::string_view type);
// "json: cannot unmarshal <kind> into Go value of type <type>"
Error ValueTypeMismatch(const Json& v, std::string_view type);

// Why body is not a JSON document, in the reader's own words without its
// "[json.exception...] " tag; "invalid JSON" when it is one after all.
std::string JsonParseMessage(std::string_view body);

// The deepest nesting a request document may have.
inline constexpr std::size_t kMaxJsonDepth = 10000;
// Whether text nests arrays and objects deeper than maxDepth, found by one scan
// of the text, before any document is built.
bool JsonNestsDeeperThan(std::string_view text, std::size_t maxDepth);

}  // namespace tw
