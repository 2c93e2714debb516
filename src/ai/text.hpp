// The lower-case rule the ranking texts follow (Unicode lower case for the
// scripts dealers use, invalid UTF-8 bytes as U+FFFD).
#pragma once
#include <string>
#include <string_view>

namespace tw::ai {

// Lower case; ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters mapped.
std::string ToLower(std::string_view s);

}  // namespace tw::ai
