// Settings read once from the environment at start-up. Loading never fails: a
// missing or invalid value gives its default, and start-up decides what can run.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

struct Config {
  std::string SupabaseURL;
  std::string SupabaseKey;
  std::string SupabaseAnonKey;
  std::string SupabaseJWTSecret;
  std::string Port;
  bool VINNHTSAFallbackEnabled = true;
  // Most items one batch decode may hold (VIN_BATCH_MAX).
  std::int64_t VinBatchMax = 1000;
  std::string MinioEndpoint;
  std::string MinioAccessKey;
  std::string MinioSecretKey;
  std::string MinioBucket;
  std::string MinioRegion;
  bool MinioUseSSL = false;
  std::string GeminiAPIKey;
  std::string OpenAIAPIKey;
  std::string OpenRouterAPIKey;
  bool OpenRouterProxyDisabled = false;
  std::int64_t OpenRouterProxyDailyRequestLimit = 0;
  std::int64_t OpenRouterProxyUserDailyLimit = 0;
  std::int64_t OpenRouterProxyMaxBodyBytes = 0;
  // Daily token and spend limits of the gateway (0: none) and the models it may
  // call (empty: any).
  std::int64_t OpenRouterDailyUserTokens = 0;
  std::int64_t OpenRouterDailyGlobalTokens = 0;
  double OpenRouterDailyUserCost = 0;
  double OpenRouterDailyGlobalCost = 0;
  std::string OpenRouterAllowedModels;
  // Usage read from relayed answers (OPENROUTER_USAGE_ACCOUNTING=off turns it off
  // while no token or spend limit is set).
  bool OpenRouterUsageAccounting = true;

  // Base addresses of the outside services, so they can be pointed at local stand-ins.
  std::string NhtsaBaseURL;
  std::string GeminiBaseURL;
  std::string OpenAIBaseURL;
  std::string OpenRouterBaseURL;
  // The project's JWK set for ES256/RS256 access tokens; empty: no public keys.
  std::string SupabaseJWKSURL;
  // Request-body limits of the server itself.
  std::int64_t MaxJSONBodyBytes = 0;
  std::int64_t MaxUploadBytes = 0;
  // Where the gateway's daily counters are shared between instances; empty: in
  // this process only.
  std::string RedisURL;
  // How long requests in flight may run on after a stop signal (0: none).
  std::int64_t ShutdownGraceSeconds = 30;
  // Limit of each call to the database's REST API (0: none).
  std::int64_t SupabaseRESTTimeoutSeconds = 0;
  // A streamed gateway answer whose upstream sends nothing this long is ended (0: never).
  std::int64_t OpenRouterStreamIdleSeconds = 0;
  // The admin listener (metrics, liveness, readiness): off when empty.
  std::string AdminAddr;        // TW_ADMIN_ADDR, trimmed
  bool AdminAllowRemote = false;  // TW_ADMIN_ALLOW_REMOTE exactly "1"
  // Failed user checks and 5xx answers logged with request ids (TW_LOG_FAILURES exactly "1").
  bool LogFailures = false;
  // Concurrent user checks of one token share one call to the auth service
  // (TW_USER_CHECK_SHARE exactly "1").
  bool ShareUserChecks = false;
};

// Looks a variable up; nullopt and "" mean the same (unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

Config LoadConfig(const EnvLookup& env);
// From the process environment.
Config LoadConfig();

// "1" or "true" after trimming and lower-casing.
bool openRouterProxyDisabledFromEnv(std::string_view raw);
// A positive base-10 integer; blank gives the default silently, anything else
// invalid gives the default and a log line naming key (never the value).
std::int64_t openRouterPositiveIntFromEnv(std::string_view key, std::string_view raw, std::int64_t def);
std::int64_t openRouterPositiveInt64FromEnv(std::string_view key, std::string_view raw, std::int64_t def);
// A positive decimal amount ("2.50"); blank gives 0 (none) silently, anything else
// invalid gives 0 and a log line naming key.
double positiveAmountFromEnv(std::string_view key, std::string_view raw);
// As above, but 0 is valid too.
std::int64_t nonNegativeInt64FromEnv(std::string_view key, std::string_view raw, std::int64_t def);
// SUPABASE_JWKS_URL: unset gives <project URL>/auth/v1/.well-known/jwks.json (none
// without a project URL); set but blank, or "off" in any case, turns it off.
std::string jwksURLFromEnv(std::string_view supabaseURL, const std::optional<std::string>& raw);
// MINIO_USE_SSL "true"/"false" (trimmed, any case) decides; otherwise an https://
// endpoint means true.
bool minioUseSSLFromEnv(std::string_view endpoint, std::string_view useSSL);

}  // namespace tw
