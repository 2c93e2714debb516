// Text helpers with the white-space and case rules the ranking texts follow
// (Unicode white space at the ends, Unicode lower case, invalid UTF-8 bytes as U+FFFD).
#pragma once
#include <string>
#include <string_view>

namespace tw::ai {

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// Lower case; ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters mapped.
std::string ToLower(std::string_view s);

}  // namespace tw::ai
