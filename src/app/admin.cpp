/*
 * Runs the admin side of the process: it parses and restricts the listening address, answers the
 * metrics and health routes, and registers the collectors behind the metrics. The listener's
 * constructor ties the routes to its own registry and readiness; the collectors are added to that
 * registry in a separate call. Routes and collectors read their sources when they run, so the
 * answers follow the current state, and /readyz and the tw_ready gauge share one readiness check.
 */
#include "app/admin.hpp"

#include <charconv>

#include <fmt/format.h>

#include "identity/supabase_user.hpp"
#include "llm_gateway/openrouter_handler.hpp"
#include "llm_gateway/quotas.hpp"
#include "net/metered_client.hpp"
#include "vin/vin_service.hpp"

namespace tw::app {

Result<AdminAddress> ParseAdminAddress(std::string_view raw, bool allowRemote) {
  auto bad = [&] {
    // The value is not echoed: it did not parse, so it may hold anything.
    return Fail("admin listener: TW_ADMIN_ADDR is not host:port with an IP address or localhost");
  };
  std::string_view host, port;
  if (raw.starts_with("[")) {
    // Looking for "]:" makes the port mandatory: "[::1]:9100" splits into "::1" and "9100", while
    // "[::1]" alone is refused.
    auto close = raw.find("]:");
    if (close == std::string_view::npos) return bad();
    host = raw.substr(1, close - 1);
    port = raw.substr(close + 2);
  } else {
    auto colon = raw.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = raw.substr(0, colon);
    port = raw.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  unsigned long p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "90x". Port 0 passes, and binding to it lets the system choose a free port.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) return bad();

  AdminAddress out;
  out.port = static_cast<unsigned short>(p);
  if (host == "localhost") {
    // The name is not resolved; it stands for the IPv4 loopback address.
    out.address = asio::ip::address_v4::loopback();
  } else if (host.empty()) {
    out.address = asio::ip::address_v4::any();
  } else {
    boost::system::error_code aec;
    // The overload with an error code reports a bad literal without throwing.
    out.address = asio::ip::make_address(std::string(host), aec);
    if (aec) return bad();
  }
  auto addr = out.address;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (!addr.is_loopback() && !allowRemote)
    return Fail(fmt::format(
        "admin listener: TW_ADMIN_ADDR {} is not a loopback address; set TW_ADMIN_ALLOW_REMOTE=1 to serve it",
        std::string(raw)));
  return out;
}

// Draining is asked for on each call, but the failed features are fixed at construction, so a
// feature that failed to start keeps the process unready for its whole life.
std::vector<std::string> Readiness::Reasons() const {
  std::vector<std::string> r;
  if (lifecycle_.Draining()) r.push_back("draining");
  for (const auto& f : failed_) r.push_back(f + " failed to start");
  return r;
}

void RegisterAdminRoutes(http::Router& r, const metrics::Registry& registry, const Readiness& readiness) {
  auto root = r.Root();
  root.GET("/metrics", [&registry](http::Context& ctx) -> Task<void> {
    co_await ctx.Send(200, std::string(kMetricsContentType), registry.Render());
  });
  // Looks at no state: draining or a failed feature changes readiness only and does not make the
  // process look dead.
  root.GET("/livez", [](http::Context& ctx) -> Task<void> {
    co_await ctx.Send(200, "text/plain; charset=utf-8", "ok\n");
  });
  root.GET("/readyz", [&readiness](http::Context& ctx) -> Task<void> {
    auto reasons = readiness.Reasons();
    if (reasons.empty()) {
      co_await ctx.Send(200, "text/plain; charset=utf-8", "ready\n");
      co_return;
    }
    // The reasons go on one line, such as "not ready: draining, x failed to start".
    std::string body = "not ready:";
    for (std::size_t i = 0; i < reasons.size(); ++i) body.append(i ? ", " : " ").append(reasons[i]);
    body += '\n';
    co_await ctx.Send(503, "text/plain; charset=utf-8", std::move(body));
  });
}

std::shared_ptr<net::OutboundMetrics> NewOutboundMetrics(const Config& cfg) {
  // Stripped at both ends so that adding a path gives no double slash: "base/ " becomes "base" and
  // then "base/auth/".
  std::string supabase = cfg.SupabaseURL;
  while (!supabase.empty() && (supabase.back() == '/' || supabase.back() == ' ')) supabase.pop_back();
  while (!supabase.empty() && supabase.front() == ' ') supabase.erase(0, 1);
  // Two services share the Supabase address and differ only by path. An empty address gives empty
  // prefixes, not a bare "/auth/" or "/rest/".
  return std::make_shared<net::OutboundMetrics>(std::vector<net::ServicePrefix>{
      {"supabase_auth", supabase.empty() ? "" : supabase + "/auth/"},
      {"postgrest", supabase.empty() ? "" : supabase + "/rest/"},
      {"nhtsa", cfg.NhtsaBaseURL},
      {"gemini", cfg.GeminiBaseURL},
      {"openai", cfg.OpenAIBaseURL},
      {"openrouter", cfg.OpenRouterBaseURL}});
}

// The collectors copy the shared pointers and so keep those parts alive; the plain http and pool
// pointers, like readiness, must outlive the registry.
void AddCollectors(metrics::Registry& r, AdminSources s, const Readiness& readiness) {
  r.Add([&readiness](metrics::Exposition& e) {
    e.Family("tw_ready", "1 when /readyz answers 200, else 0.", "gauge");
    e.Sample("tw_ready", {}, static_cast<std::int64_t>(readiness.Reasons().empty()));
  });
  if (s.http) r.Add([m = s.http](metrics::Exposition& e) { m->Collect(e); });
  if (s.outbound) r.Add([m = s.outbound](metrics::Exposition& e) { m->Collect(e); });
  if (s.pool) r.Add([m = s.pool](metrics::Exposition& e) { m->Collect(e); });
  r.Add([](metrics::Exposition& e) {
    e.Family("tw_user_check_failures_total", "Requests the user guard refused after asking the auth service, by cause.",
             "counter");
    // Runs over every cause below Count_, so each one has a sample even while its count is zero.
    for (int i = 0; i < static_cast<int>(UserCheckFailure::Count_); ++i) {
      auto f = static_cast<UserCheckFailure>(i);
      e.Sample("tw_user_check_failures_total", {{"cause", UserCheckFailureName(f)}}, UserCheckFailures(f));
    }
  });
  if (s.vin) {
    r.Add([v = s.vin](metrics::Exposition& e) {
      // One reading serves all samples below, so the ratio agrees with the hits and misses printed
      // beside it.
      auto st = v->QueryCacheStats();
      const std::uint64_t lookups = st.hits + st.misses;
      e.Family("tw_vin_memo_entries", "Entries in the VIN decoder's query memo.", "gauge");
      e.Sample("tw_vin_memo_entries", {}, static_cast<std::uint64_t>(st.entries));
      e.Family("tw_vin_memo_bytes", "Approximate bytes held by the VIN decoder's query memo.", "gauge");
      e.Sample("tw_vin_memo_bytes", {}, static_cast<std::uint64_t>(st.bytes));
      e.Family("tw_vin_memo_hits_total", "Memo lookups answered without reading the database.", "counter");
      e.Sample("tw_vin_memo_hits_total", {}, st.hits);
      e.Family("tw_vin_memo_misses_total", "Memo lookups that read the database.", "counter");
      e.Sample("tw_vin_memo_misses_total", {}, st.misses);
      e.Family("tw_vin_memo_hit_ratio", "Hits over all memo lookups since start (0 before the first).", "gauge");
      // 30 hits and 10 misses give 0.75; the test avoids dividing by zero before the first lookup.
      e.Sample("tw_vin_memo_hit_ratio", {}, lookups ? static_cast<double>(st.hits) / static_cast<double>(lookups) : 0.0);
    });
  }
  if (s.quotas) {
    // The limits are copied when the collector is added, while usage and refusals are read on each
    // run.
    r.Add([q = s.quotas, g = s.quotaGlobalLimit, u = s.quotaUserLimit](metrics::Exposition& e) {
      auto use = q->UsageToday();
      auto refused = llm_gateway::QuotaRefusals();
      e.Family("tw_llm_quota_used", "LLM gateway requests admitted today (UTC), in total.", "gauge");
      e.Sample("tw_llm_quota_used", {}, use.Global);
      e.Family("tw_llm_quota_users", "Users with LLM gateway requests admitted today (UTC).", "gauge");
      e.Sample("tw_llm_quota_users", {}, static_cast<std::uint64_t>(use.Users));
      e.Family("tw_llm_quota_limit", "Daily LLM gateway limits (0: none).", "gauge");
      e.Sample("tw_llm_quota_limit", {{"scope", "global"}}, g);
      e.Sample("tw_llm_quota_limit", {{"scope", "user"}}, u);
      e.Family("tw_llm_quota_refusals_total", "LLM gateway requests refused by a daily quota.", "counter");
      e.Sample("tw_llm_quota_refusals_total", {{"reason", "global_daily_limit"}}, refused.global);
      e.Sample("tw_llm_quota_refusals_total", {{"reason", "user_daily_limit"}}, refused.user);
      auto usage = llm_gateway::UsageCountsNow();
      e.Family("tw_llm_tokens_total", "Tokens the provider reported for relayed answers, by model and kind.", "counter");
      for (const auto& m : usage.Models) {
        e.Sample("tw_llm_tokens_total", {{"model", m.Model}, {"kind", "prompt"}}, m.Prompt);
        e.Sample("tw_llm_tokens_total", {{"model", m.Model}, {"kind", "completion"}}, m.Completion);
      }
      e.Family("tw_llm_cost_total", "Spend the provider reported for relayed answers, in its currency, by model.",
               "counter");
      // A second loop over the same models, because the Prometheus text format wants the lines of
      // one family kept together.
      for (const auto& m : usage.Models) e.Sample("tw_llm_cost_total", {{"model", m.Model}}, m.Cost);
      e.Family("tw_llm_unaccounted_answers_total", "Completions answered 2xx without usage (counted as zero tokens).",
               "counter");
      e.Sample("tw_llm_unaccounted_answers_total", {}, usage.Unaccounted);
      e.Family("tw_llm_refusals_total", "LLM gateway requests refused by the model allowlist or a token or spend limit.",
               "counter");
      for (const auto& [reason, n] : usage.Refusals) e.Sample("tw_llm_refusals_total", {{"reason", reason}}, n);
    });
  }
  r.Add(metrics::CollectProcess);
}

// The routes refer to registry_ and readiness_, which are declared before router_ and therefore
// destroyed after it. The lifecycle is held by reference and must outlive the listener.
AdminListener::AdminListener(IoPool& io, AdminAddress addr, const Lifecycle& lifecycle,
                             std::vector<std::string> failedFeatures)
    : addr_(addr), readiness_(lifecycle, std::move(failedFeatures)), server_(io, router_) {
  RegisterAdminRoutes(router_, registry_, readiness_);
}

Status AdminListener::Listen() { return server_.ListenAt(addr_.address, addr_.port); }

}  // namespace tw::app
