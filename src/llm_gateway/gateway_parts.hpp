// What the gateway's source files share: its counters, the whole-body read and
// the refusal that sets the log line. Not for use outside llm_gateway.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/answer_head.hpp"
#include "llm_gateway/openrouter_handler.hpp"

namespace tw::llm_gateway::parts {

// Refusals by model_not_allowed and the token and spend limits (other reasons are
// not counted here).
void CountRefusal(std::string_view reason);
// Refusals by the daily request quotas: global_daily_limit or user_daily_limit.
void CountQuotaRefusal(std::string_view reason);
// Tokens and spend of one answer, by model.
void CountUsage(const Usage& u);
// A 2xx completion answered without usage.
void CountUnaccounted();

bool CompletionPath(std::string_view path);

// The whole body, up to the limit (which applies to the body as received).
Task<WholeBody> ReadWhole(http::Context& ctx, std::int64_t limit, std::int64_t declared);

// A refusal: the status and reason set on the log line, the error answered by
// its identity (text: the identity's own when empty) with the headers given. A
// designed answer, unless it names a cause: then a failure, noted with it.
Error Refusal(LogEntry& entry, const ErrorIdentity& id, std::string_view reason, std::string text = {},
              http::HeaderFields headers = {}, std::string cause = {});

}  // namespace tw::llm_gateway::parts
