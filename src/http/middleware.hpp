// The global middleware: crash recovery, the access log and CORS.
#pragma once
#include <functional>
#include <string>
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

// Request ids and the failure log, a stage added only when failures are to be
// logged. The id is the client's X-Request-Id when AcceptableRequestId, else a
// fresh one; it is set on the answer and sent on the request's outbound calls. A
// 5xx answer with a noted cause writes "http: <status> answered: <chain>
// (request <id>)" to the process log.
Task<void> FailureLog(Context& ctx);

// 1 to 128 visible ASCII characters (no blanks, no control characters).
bool AcceptableRequestId(std::string_view id);

// A cause or an id made safe for one log line: control characters become blanks.
std::string OneLogLine(std::string_view text);

// CORS for any origin, no credentials; pre-flights answered 204 here.
Task<void> Cors(Context& ctx);

}  // namespace tw::http
