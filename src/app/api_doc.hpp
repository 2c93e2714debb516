// The API document (OpenAPI 2.0, fixed text), the complete one (openapi.hpp) and
// the embedded interactive browser.
#pragma once
#include <string_view>

#include "http/context.hpp"

namespace tw::app {

std::string_view ApiDocument();
// Serves GET /swagger/*any.
Task<void> ServeApiBrowser(http::Context& ctx);

}  // namespace tw::app
