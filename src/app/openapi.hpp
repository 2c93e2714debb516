// The complete API document (OpenAPI 3.1), built from the route rows: every row
// below /v1 becomes an operation, so a route cannot be missing from it.
#pragma once
#include <string_view>
#include <vector>

#include "app/routes.hpp"
#include "core/json_writer.hpp"

namespace tw::app {

// The prefix the document's server stands for; rows outside it are not operations.
inline constexpr std::string_view kApiPrefix = "/v1";

OJson BuildOpenApiDocument(const std::vector<RouteRow>& rows);

// The document of Routes(), rendered once.
std::string_view OpenApiDocument();

}  // namespace tw::app
