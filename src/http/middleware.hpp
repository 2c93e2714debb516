// The global middleware: crash recovery, the access log and CORS.
#pragma once
#include <functional>
#include <string_view>

#include "http/context.hpp"

namespace tw::http {

// An exception inside a later handler: its description on stderr, 500 with an
// empty body to that client, and the server goes on.
Task<void> Recovery(Context& ctx);

// One line per finished request on stdout (time, status, latency, client, method,
// path without the query), except for paths equal to skipPath.
Handler AccessLog(std::string skipPath, std::function<void(std::string_view)> sink = {});

// The access-log line itself, exposed for tests.
std::string FormatAccessLine(std::chrono::system_clock::time_point when, int status,
                             std::chrono::nanoseconds latency, std::string_view client,
                             std::string_view method, std::string_view path);

// CORS for any origin, no credentials; pre-flights answered 204 here.
Task<void> Cors(Context& ctx);

}  // namespace tw::http
