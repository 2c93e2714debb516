/*
 * Turns environment variables into one Config. LoadConfig reads through the EnvLookup it is given,
 * so the same rules apply to the process environment and to a substitute table. Numbers, flags and
 * addresses pass through small helpers that trim the text and choose a fallback, while keys and
 * secrets are kept exactly as read. The whole-number helpers share parseInt64 and log the
 * variable's name, not its text. Order matters in two places: the service key may fall back to the
 * anon key, and the JWKS address is built from the project URL.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <limits>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw {
namespace {

// Base-10 with an optional sign; nullopt on any other character or on overflow.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches both empty input and a lone sign, which would otherwise parse as 0.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN parses too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The bound is
    // -922337203685477580 for d = 8, so the digits of INT64_MIN just fit; for d = 9 it is
    // -922337203685477579, and the same prefix is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign lands here: it has no positive counterpart in 64
    // bits, so negating it would overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// Unset and "" both come back as "". A setting that must tell them apart has to call env itself,
// as SUPABASE_JWKS_URL does.
std::string lookup(const EnvLookup& env, std::string_view key) {
  auto v = env(key);
  return v ? std::move(*v) : std::string();
}

std::string orDefault(std::string v, std::string_view def) { return v.empty() ? std::string(def) : v; }

// A positive whole number, 0 (none) when blank or invalid (logged).
std::int64_t positiveLimitFromEnv(std::string_view key, std::string_view raw) {
  auto s = text::TrimAsciiSpace(raw);
  if (s.empty()) return 0;
  // An explicit "0" fails this test too: it still means no limit, but is logged, unlike a blank.
  if (auto v = parseInt64(s); v && *v > 0) return *v;
  Logf("config: invalid {}, no limit", key);
  return 0;
}

std::string urlSetting(const EnvLookup& env, std::string_view key, std::string_view def) {
  // The trimmed view points into the temporary that lookup returns, so it has to be copied into a
  // string within this same expression.
  return orDefault(std::string(text::TrimAsciiSpace(lookup(env, key))), def);
}

}  // namespace

bool openRouterProxyDisabledFromEnv(std::string_view raw) {
  auto v = text::ToLowerAscii(text::TrimAsciiSpace(raw));
  return v == "1" || v == "true";
}

std::int64_t openRouterPositiveInt64FromEnv(std::string_view key, std::string_view raw, std::int64_t def) {
  auto s = text::TrimAsciiSpace(raw);
  if (s.empty()) return def;
  // Zero and negative numbers are refused like bad text, so "0" gives def and cannot be used to
  // switch a limit off.
  if (auto v = parseInt64(s); v && *v > 0) return *v;
  Logf("config: invalid {}, using default {}", key, def);
  return def;
}

double positiveAmountFromEnv(std::string_view key, std::string_view raw) {
  auto s = text::TrimAsciiSpace(raw);
  if (s.empty()) return 0;
  // Digits with at most one point: no signs, exponents, hex or infinities.
  bool digit = false, point = false, ok = true;
  // A second point falls through to the last branch, so "1.2.3" is refused. ".5" and "5." pass,
  // but "." alone does not, because it has no digit.
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c == '.' && !point) point = true;
    else ok = false;
  }
  if (ok && digit) {
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    double v = std::strtod(std::string(s).c_str(), nullptr);
    // "0.00" is well formed but ends up in the log line below, as does any amount from 1e15 up.
    if (v > 0 && v < 1e15) return v;
  }
  Logf("config: invalid {}, no limit", key);
  return 0;
}

std::int64_t nonNegativeInt64FromEnv(std::string_view key, std::string_view raw, std::int64_t def) {
  auto s = text::TrimAsciiSpace(raw);
  if (s.empty()) return def;
  if (auto v = parseInt64(s); v && *v >= 0) return *v;
  Logf("config: invalid {}, using default {}", key, def);
  return def;
}

std::int64_t openRouterPositiveIntFromEnv(std::string_view key, std::string_view raw, std::int64_t def) {
  // int is 64 bits here, so both rules are the same.
  return openRouterPositiveInt64FromEnv(key, raw, def);
}

std::string jwksURLFromEnv(std::string_view supabaseURL, const std::optional<std::string>& raw) {
  if (raw) {
    auto v = text::TrimAsciiSpace(*raw);
    return v.empty() || text::ToLowerAscii(v) == "off" ? std::string() : std::string(v);
  }
  // Trailing slashes go first so the joined path has a single one. A URL made only of slashes
  // becomes empty and gives no address.
  auto base = text::TrimAsciiSpace(supabaseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base.empty() ? std::string() : std::string(base) + "/auth/v1/.well-known/jwks.json";
}

bool minioUseSSLFromEnv(std::string_view endpoint, std::string_view useSSL) {
  auto v = text::ToLowerAscii(text::TrimAsciiSpace(useSSL));
  if (v == "true") return true;
  if (v == "false") return false;
  // Reached for a blank flag and for other words such as "1" or "yes": the endpoint's scheme then
  // decides, and one without a scheme means no TLS.
  return text::ToLowerAscii(text::TrimAsciiSpace(endpoint)).starts_with("https://");
}

Config LoadConfig(const EnvLookup& env) {
  auto get = [&](std::string_view key) { return lookup(env, key); };
  Config c;
  c.SupabaseURL = get("SUPABASE_URL");
  // The new key names stand in only when the documented ones are unset.
  c.SupabaseAnonKey = get("SUPABASE_ANON_KEY");
  if (c.SupabaseAnonKey.empty()) c.SupabaseAnonKey = get("SUPABASE_PUBLISHABLE_KEY");
  c.SupabaseKey = get("SUPABASE_SERVICE_ROLE_KEY");
  if (c.SupabaseKey.empty()) c.SupabaseKey = get("SUPABASE_SECRET_KEY");
  // Last resort, so the anon key above must already be settled, including its own fallback name.
  if (c.SupabaseKey.empty()) c.SupabaseKey = c.SupabaseAnonKey;
  c.SupabaseJWTSecret = get("SUPABASE_JWT_SECRET");
  c.Port = orDefault(get("PORT"), "8000");
  {
    auto v = get("VIN_NHTSA_FALLBACK_ENABLED");
    // Compared without trimming or lower-casing: "False" or " 0" leaves the fallback on.
    c.VINNHTSAFallbackEnabled = !(v == "false" || v == "0");
  }
  c.VinBatchMax = openRouterPositiveInt64FromEnv("VIN_BATCH_MAX", get("VIN_BATCH_MAX"), 1000);
  auto endpoint = get("MINIO_ENDPOINT");
  // Stored trimmed but with any scheme still in front; minioUseSSLFromEnv gets the raw text and
  // trims it itself.
  c.MinioEndpoint = std::string(text::TrimAsciiSpace(endpoint));
  c.MinioAccessKey = get("MINIO_ACCESS_KEY");
  c.MinioSecretKey = get("MINIO_SECRET_KEY");
  c.MinioBucket = get("MINIO_BUCKET");
  c.MinioRegion = orDefault(get("MINIO_REGION"), "us-east-1");
  c.MinioUseSSL = minioUseSSLFromEnv(endpoint, get("MINIO_USE_SSL"));
  c.GeminiAPIKey = get("GEMINI_API_KEY");
  if (c.GeminiAPIKey.empty()) c.GeminiAPIKey = get("GOOGLE_API_KEY");
  c.OpenAIAPIKey = get("OPENAI_API_KEY");
  c.OpenRouterAPIKey = get("OPENROUTER_API_KEY");
  c.OpenRouterProxyDisabled = openRouterProxyDisabledFromEnv(get("OPENROUTER_PROXY_DISABLED"));
  // The request limits are always in force: blank, "0" or bad text gives the default. The token
  // and cost limits further down treat the same input as no limit.
  c.OpenRouterProxyDailyRequestLimit = openRouterPositiveIntFromEnv(
      "OPENROUTER_PROXY_DAILY_REQUEST_LIMIT", get("OPENROUTER_PROXY_DAILY_REQUEST_LIMIT"), 10000);
  c.OpenRouterProxyUserDailyLimit = openRouterPositiveIntFromEnv(
      "OPENROUTER_PROXY_USER_DAILY_LIMIT", get("OPENROUTER_PROXY_USER_DAILY_LIMIT"), 500);
  c.OpenRouterProxyMaxBodyBytes = openRouterPositiveInt64FromEnv(
      "OPENROUTER_PROXY_MAX_BODY_BYTES", get("OPENROUTER_PROXY_MAX_BODY_BYTES"), 10485760);
  c.OpenRouterDailyUserTokens = positiveLimitFromEnv("OPENROUTER_DAILY_USER_TOKENS", get("OPENROUTER_DAILY_USER_TOKENS"));
  c.OpenRouterDailyGlobalTokens =
      positiveLimitFromEnv("OPENROUTER_DAILY_GLOBAL_TOKENS", get("OPENROUTER_DAILY_GLOBAL_TOKENS"));
  c.OpenRouterDailyUserCost = positiveAmountFromEnv("OPENROUTER_DAILY_USER_COST", get("OPENROUTER_DAILY_USER_COST"));
  c.OpenRouterDailyGlobalCost =
      positiveAmountFromEnv("OPENROUTER_DAILY_GLOBAL_COST", get("OPENROUTER_DAILY_GLOBAL_COST"));
  c.OpenRouterAllowedModels = std::string(text::TrimAsciiSpace(get("OPENROUTER_ALLOWED_MODELS")));
  // On unless the value is "off" in some letter case; a blank or misspelt value keeps it on.
  c.OpenRouterUsageAccounting = text::ToLowerAscii(text::TrimAsciiSpace(get("OPENROUTER_USAGE_ACCOUNTING"))) != "off";

  c.NhtsaBaseURL = urlSetting(env, "NHTSA_BASE_URL", "https://vpic.nhtsa.dot.gov/api/vehicles/decodevin");
  c.GeminiBaseURL = urlSetting(env, "GEMINI_BASE_URL", "https://generativelanguage.googleapis.com");
  c.OpenAIBaseURL = urlSetting(env, "OPENAI_BASE_URL", "https://api.openai.com");
  c.OpenRouterBaseURL = urlSetting(env, "OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1");
  c.RedisURL = std::string(text::TrimAsciiSpace(get("REDIS_URL")));
  // Calls env rather than get because unset and blank differ here: unset derives the address from
  // SupabaseURL, which must be loaded by now, while blank turns it off.
  c.SupabaseJWKSURL = jwksURLFromEnv(c.SupabaseURL, env("SUPABASE_JWKS_URL"));
  c.MaxJSONBodyBytes =
      openRouterPositiveInt64FromEnv("TW_MAX_JSON_BODY_BYTES", get("TW_MAX_JSON_BODY_BYTES"), 1048576);
  c.MaxUploadBytes = openRouterPositiveInt64FromEnv("TW_MAX_UPLOAD_BYTES", get("TW_MAX_UPLOAD_BYTES"), 67108864);
  c.ShutdownGraceSeconds =
      nonNegativeInt64FromEnv("TW_SHUTDOWN_GRACE_SECONDS", get("TW_SHUTDOWN_GRACE_SECONDS"), 30);
  c.SupabaseRESTTimeoutSeconds =
      nonNegativeInt64FromEnv("SUPABASE_REST_TIMEOUT_SECONDS", get("SUPABASE_REST_TIMEOUT_SECONDS"), 0);
  c.OpenRouterStreamIdleSeconds =
      nonNegativeInt64FromEnv("OPENROUTER_STREAM_IDLE_SECONDS", get("OPENROUTER_STREAM_IDLE_SECONDS"), 0);
  c.AdminAddr = std::string(text::TrimAsciiSpace(get("TW_ADMIN_ADDR")));
  c.AdminAllowRemote = get("TW_ADMIN_ALLOW_REMOTE") == "1";
  c.LogFailures = get("TW_LOG_FAILURES") == "1";
  c.ShareUserChecks = get("TW_USER_CHECK_SHARE") == "1";
  return c;
}

Config LoadConfig() {
  return LoadConfig([](std::string_view key) -> std::optional<std::string> {
    // The key is copied because getenv needs a terminated string. The value is copied too, as the
    // pointer belongs to the environment and a later setenv may invalidate it.
    const char* v = ::getenv(std::string(key).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace tw
