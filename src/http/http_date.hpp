// The "Date" header value of answers.
#pragma once
#include <string_view>

namespace tw::http {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted
// at most once per second per thread; valid on this thread until the next call.
std::string_view HttpDate();

}  // namespace tw::http
