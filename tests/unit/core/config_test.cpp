/*
 * Checks how LoadConfig turns environment variables into a Config and what it logs when it refuses
 * a value. The table tests go through load, which gives LoadConfig a lookup over a map in place of
 * the process environment and hands back the config together with the captured log. A case names
 * its variables, the field to read and the value wanted, so a new rule is mostly a new line in a
 * table. Two tests at the end differ: one calls the rule functions directly, the other changes the
 * real PORT variable and puts it back.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

namespace tw {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup stays valid after env is gone. A missing
// key gives nullopt and an empty value gives an empty string; LoadConfig can tell the two apart,
// which the JWKS cases rely on.
EnvLookup lookupIn(const Env& env) {
  return [env](std::string_view key) -> std::optional<std::string> {
    auto it = env.find(std::string(key));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Loads with env and returns the config plus everything written to the process log.
std::pair<Config, std::string> load(const Env& env) {
  // Capturing has to start before LoadConfig runs. gtest allows one stderr capture at a time, so
  // load must not be called while another is open; reading the text below ends this one.
  testing::internal::CaptureStderr();
  Config c = LoadConfig(lookupIn(env));
  return {c, testing::internal::GetCapturedStderr()};
}

// True when the log is exactly one timestamped line naming the key and the default used.
// regex_match covers the whole text, so a second message, or the refused value added to the line,
// would fail. The key goes into the pattern unescaped, which suits names made of letters and
// underscores.
bool isInvalidLine(const std::string& log, std::string_view key, std::int64_t def) {
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config: invalid )" + std::string(key) +
                ", using default " + std::to_string(def) + "\n$");
  return std::regex_match(log, re);
}

TEST(Config, Defaults) {
  auto [c, log] = load({});
  // Leaving everything unset is normal and must not be reported.
  EXPECT_EQ(log, "");
  EXPECT_EQ(c.SupabaseURL, "");
  EXPECT_EQ(c.SupabaseKey, "");
  EXPECT_EQ(c.Port, "8000");
  EXPECT_TRUE(c.VINNHTSAFallbackEnabled);
  EXPECT_EQ(c.MinioRegion, "us-east-1");
  EXPECT_FALSE(c.MinioUseSSL);
  EXPECT_FALSE(c.OpenRouterProxyDisabled);
  EXPECT_EQ(c.OpenRouterProxyDailyRequestLimit, 10000);
  EXPECT_EQ(c.OpenRouterProxyUserDailyLimit, 500);
  // This is 10 * 1024 * 1024; the JSON body and upload limits further down are 1 and 64 times 1024
  // * 1024.
  EXPECT_EQ(c.OpenRouterProxyMaxBodyBytes, 10485760);
  EXPECT_EQ(c.NhtsaBaseURL, "https://vpic.nhtsa.dot.gov/api/vehicles/decodevin");
  EXPECT_EQ(c.GeminiBaseURL, "https://generativelanguage.googleapis.com");
  EXPECT_EQ(c.OpenAIBaseURL, "https://api.openai.com");
  EXPECT_EQ(c.OpenRouterBaseURL, "https://openrouter.ai/api/v1");
  EXPECT_EQ(c.MaxJSONBodyBytes, 1048576);
  EXPECT_EQ(c.MaxUploadBytes, 67108864);
}

// The key cases fix an order: SupabaseKey prefers the service role key, then the secret key, and
// after that is filled from the anon or publishable key. An empty variable counts as unset, but a
// single blank is a value and wins.
TEST(Config, StringSettings) {
  // The JWKS address is the one setting here where empty and unset differ: unset derives it from
  // the project URL, with outer blanks and trailing slashes removed, while empty or "off" in any
  // case leaves it empty. The project URL itself is kept as read.
  struct Case {
    const char* name;
    Env env;
    // A pointer to member lets one table check different fields, read below as cfg.*c.field.
    std::string Config::*field;
    // Whether blanks survive depends on the setting: endpoints, service URLs and the admin address
    // are trimmed, while keys, secrets, the bucket and the port are kept as read.
    std::string want;
  } cases[] = {
      {"service key wins", {{"SUPABASE_SERVICE_ROLE_KEY", "svc"}, {"SUPABASE_ANON_KEY", "anon"}}, &Config::SupabaseKey, "svc"},
      {"anon key fills service key", {{"SUPABASE_ANON_KEY", "anon"}}, &Config::SupabaseKey, "anon"},
      {"empty service key is unset", {{"SUPABASE_SERVICE_ROLE_KEY", ""}, {"SUPABASE_ANON_KEY", "anon"}}, &Config::SupabaseKey, "anon"},
      {"blank service key is a value", {{"SUPABASE_SERVICE_ROLE_KEY", " "}, {"SUPABASE_ANON_KEY", "anon"}}, &Config::SupabaseKey, " "},
      {"secret key fills service key", {{"SUPABASE_SECRET_KEY", "sb_secret_1"}, {"SUPABASE_ANON_KEY", "anon"}}, &Config::SupabaseKey, "sb_secret_1"},
      {"service key wins over secret key", {{"SUPABASE_SERVICE_ROLE_KEY", "svc"}, {"SUPABASE_SECRET_KEY", "sb_secret_1"}}, &Config::SupabaseKey, "svc"},
      {"publishable key fills service key", {{"SUPABASE_PUBLISHABLE_KEY", "sb_publishable_1"}}, &Config::SupabaseKey, "sb_publishable_1"},
      {"publishable key fills anon key", {{"SUPABASE_PUBLISHABLE_KEY", "sb_publishable_1"}}, &Config::SupabaseAnonKey, "sb_publishable_1"},
      {"anon key wins over publishable key", {{"SUPABASE_ANON_KEY", "anon"}, {"SUPABASE_PUBLISHABLE_KEY", "sb_publishable_1"}}, &Config::SupabaseAnonKey, "anon"},
      {"empty anon key is unset", {{"SUPABASE_ANON_KEY", ""}, {"SUPABASE_PUBLISHABLE_KEY", "sb_publishable_1"}}, &Config::SupabaseAnonKey, "sb_publishable_1"},
      {"jwks from the project url", {{"SUPABASE_URL", " https://ref.supabase.co// "}}, &Config::SupabaseJWKSURL, "https://ref.supabase.co/auth/v1/.well-known/jwks.json"},
      {"no jwks without a project url", {}, &Config::SupabaseJWKSURL, ""},
      {"jwks url set", {{"SUPABASE_URL", "http://x"}, {"SUPABASE_JWKS_URL", " http://keys/jwks "}}, &Config::SupabaseJWKSURL, "http://keys/jwks"},
      {"jwks set empty is off", {{"SUPABASE_URL", "http://x"}, {"SUPABASE_JWKS_URL", ""}}, &Config::SupabaseJWKSURL, ""},
      {"jwks off", {{"SUPABASE_URL", "http://x"}, {"SUPABASE_JWKS_URL", " Off "}}, &Config::SupabaseJWKSURL, ""},
      {"url as read", {{"SUPABASE_URL", " http://x/ "}}, &Config::SupabaseURL, " http://x/ "},
      {"jwt secret as read", {{"SUPABASE_JWT_SECRET", " s "}}, &Config::SupabaseJWTSecret, " s "},
      {"port empty", {{"PORT", ""}}, &Config::Port, "8000"},
      {"port not trimmed or validated", {{"PORT", " 90x "}}, &Config::Port, " 90x "},
      {"minio endpoint trimmed", {{"MINIO_ENDPOINT", " \tminio:9000\n"}}, &Config::MinioEndpoint, "minio:9000"},
      {"minio access key as read", {{"MINIO_ACCESS_KEY", " k "}}, &Config::MinioAccessKey, " k "},
      {"minio secret as read", {{"MINIO_SECRET_KEY", "s "}}, &Config::MinioSecretKey, "s "},
      {"minio bucket as read", {{"MINIO_BUCKET", " b"}}, &Config::MinioBucket, " b"},
      {"minio region set", {{"MINIO_REGION", "eu-west-1"}}, &Config::MinioRegion, "eu-west-1"},
      {"gemini from google key", {{"GOOGLE_API_KEY", "g"}}, &Config::GeminiAPIKey, "g"},
      {"gemini key wins", {{"GEMINI_API_KEY", "gm"}, {"GOOGLE_API_KEY", "g"}}, &Config::GeminiAPIKey, "gm"},
      {"openai key", {{"OPENAI_API_KEY", "o"}}, &Config::OpenAIAPIKey, "o"},
      {"openrouter key", {{"OPENROUTER_API_KEY", "r"}}, &Config::OpenRouterAPIKey, "r"},
      {"nhtsa url trimmed", {{"NHTSA_BASE_URL", " http://127.0.0.1:9001 "}}, &Config::NhtsaBaseURL, "http://127.0.0.1:9001"},
      {"gemini url blank", {{"GEMINI_BASE_URL", "  "}}, &Config::GeminiBaseURL, "https://generativelanguage.googleapis.com"},
      {"openai url", {{"OPENAI_BASE_URL", "http://l:1"}}, &Config::OpenAIBaseURL, "http://l:1"},
      {"openrouter url", {{"OPENROUTER_BASE_URL", "http://l:2/api/v1"}}, &Config::OpenRouterBaseURL, "http://l:2/api/v1"},
      {"redis url trimmed", {{"REDIS_URL", " redis://:p@h:1/2\n"}}, &Config::RedisURL, "redis://:p@h:1/2"},
      {"redis url unset: in process", {}, &Config::RedisURL, ""},
      {"admin address off", {}, &Config::AdminAddr, ""},
      {"admin address trimmed", {{"TW_ADMIN_ADDR", " 127.0.0.1:9464\n"}}, &Config::AdminAddr, "127.0.0.1:9464"},
  };
  for (const auto& c : cases) {
    auto [cfg, log] = load(c.env);
    EXPECT_EQ(cfg.*c.field, c.want) << c.name;
    // String settings are not validated, so even a port of " 90x " must pass without a log line.
    EXPECT_EQ(log, "") << c.name;
  }
}

// The settings do not share one notion of true. The VIN fallback is on unless the value is exactly
// "false" or "0": "no", "FALSE" and " false" all leave it on.
TEST(Config, BoolSettings) {
  // For MinioUseSSL, "true" and "false" count in any case and with outer blanks. Any other value,
  // "yes" and "1" included, leaves the choice to the endpoint's scheme: "yes" gives true with an
  // https endpoint and false with "minio:9000".
  struct Case {
    const char* name;
    Env env;
    // The proxy switch trims and ignores case but takes "true" or "1" and not "yes". Remote admin
    // access is the strictest: exactly "1", so "true" and " 1" leave it off.
    bool Config::*field;
    bool want;
  } cases[] = {
      {"fallback unset", {}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback true", {{"VIN_NHTSA_FALLBACK_ENABLED", "true"}}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback yes", {{"VIN_NHTSA_FALLBACK_ENABLED", "yes"}}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback no", {{"VIN_NHTSA_FALLBACK_ENABLED", "no"}}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback blank false", {{"VIN_NHTSA_FALLBACK_ENABLED", " false"}}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback FALSE", {{"VIN_NHTSA_FALLBACK_ENABLED", "FALSE"}}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback False", {{"VIN_NHTSA_FALLBACK_ENABLED", "False"}}, &Config::VINNHTSAFallbackEnabled, true},
      {"fallback false", {{"VIN_NHTSA_FALLBACK_ENABLED", "false"}}, &Config::VINNHTSAFallbackEnabled, false},
      {"fallback 0", {{"VIN_NHTSA_FALLBACK_ENABLED", "0"}}, &Config::VINNHTSAFallbackEnabled, false},
      {"ssl unset, HTTPS endpoint", {{"MINIO_ENDPOINT", "HTTPS://minio.example"}}, &Config::MinioUseSSL, true},
      {"ssl unset, blank before https", {{"MINIO_ENDPOINT", "  https://m"}}, &Config::MinioUseSSL, true},
      {"ssl unset, http endpoint", {{"MINIO_ENDPOINT", "http://m"}}, &Config::MinioUseSSL, false},
      {"ssl True with blanks", {{"MINIO_USE_SSL", " True "}}, &Config::MinioUseSSL, true},
      {"ssl false, https endpoint", {{"MINIO_USE_SSL", "false"}, {"MINIO_ENDPOINT", "https://m"}}, &Config::MinioUseSSL, false},
      {"ssl FALSE with blanks", {{"MINIO_USE_SSL", "\tFALSE "}, {"MINIO_ENDPOINT", "https://m"}}, &Config::MinioUseSSL, false},
      {"ssl yes, no scheme", {{"MINIO_USE_SSL", "yes"}, {"MINIO_ENDPOINT", "minio:9000"}}, &Config::MinioUseSSL, false},
      {"ssl yes, https endpoint", {{"MINIO_USE_SSL", "yes"}, {"MINIO_ENDPOINT", "https://m"}}, &Config::MinioUseSSL, true},
      {"ssl 1 is not true", {{"MINIO_USE_SSL", "1"}, {"MINIO_ENDPOINT", "m"}}, &Config::MinioUseSSL, false},
      {"proxy disabled TRUE with blanks", {{"OPENROUTER_PROXY_DISABLED", "  TRUE "}}, &Config::OpenRouterProxyDisabled, true},
      {"proxy disabled 1", {{"OPENROUTER_PROXY_DISABLED", "1"}}, &Config::OpenRouterProxyDisabled, true},
      {"proxy disabled yes", {{"OPENROUTER_PROXY_DISABLED", "yes"}}, &Config::OpenRouterProxyDisabled, false},
      {"proxy disabled 0", {{"OPENROUTER_PROXY_DISABLED", "0"}}, &Config::OpenRouterProxyDisabled, false},
      {"admin remote unset", {}, &Config::AdminAllowRemote, false},
      {"admin remote 1", {{"TW_ADMIN_ALLOW_REMOTE", "1"}}, &Config::AdminAllowRemote, true},
      {"admin remote true", {{"TW_ADMIN_ALLOW_REMOTE", "true"}}, &Config::AdminAllowRemote, false},
      {"admin remote blank 1", {{"TW_ADMIN_ALLOW_REMOTE", " 1"}}, &Config::AdminAllowRemote, false},
  };
  for (const auto& c : cases) {
    auto [cfg, log] = load(c.env);
    EXPECT_EQ(cfg.*c.field, c.want) << c.name;
  }
}

// After trimming, the whole text must be a decimal number with an optional sign: "+7" and "007"
// give 7, while "12abc", "1_000" and "2 5" are refused. A refused value gives the default and one
// log line; a blank one gives the default silently.
TEST(Config, PositiveIntegerSettings) {
  constexpr const char* kDaily = "OPENROUTER_PROXY_DAILY_REQUEST_LIMIT";
  constexpr const char* kUser = "OPENROUTER_PROXY_USER_DAILY_LIMIT";
  constexpr const char* kBody = "OPENROUTER_PROXY_MAX_BODY_BYTES";
  // The limits start at 1, so "0" falls back to the default. The shutdown grace period differs: 0
  // is accepted there and -1 is the first value refused.
  struct Case {
    const char* key;
    std::string raw;
    // The fields are 64-bit, and the cases sit on the edge: 9223372036854775807 is taken, one more
    // is refused. An overflowing value yields the default instead of being cut to the maximum.
    std::int64_t Config::*field;
    // In a logged case this is also the default, because the loop passes it to isInvalidLine as
    // the number the log must name. A logged case therefore has to state the setting's real
    // default.
    std::int64_t want;
    bool logged;
  } cases[] = {
      {kDaily, "0", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "-3", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "abc", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "12abc", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "1_000", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "1.5", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "+", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, "2 5", &Config::OpenRouterProxyDailyRequestLimit, 10000, true},
      {kDaily, " 250 ", &Config::OpenRouterProxyDailyRequestLimit, 250, false},
      {kDaily, "+7", &Config::OpenRouterProxyDailyRequestLimit, 7, false},
      {kDaily, "007", &Config::OpenRouterProxyDailyRequestLimit, 7, false},
      {kDaily, " \t ", &Config::OpenRouterProxyDailyRequestLimit, 10000, false},
      {kUser, "0", &Config::OpenRouterProxyUserDailyLimit, 500, true},
      {kUser, "20", &Config::OpenRouterProxyUserDailyLimit, 20, false},
      {kBody, "12345678901234567890", &Config::OpenRouterProxyMaxBodyBytes, 10485760, true},
      {kBody, "9223372036854775807", &Config::OpenRouterProxyMaxBodyBytes, INT64_MAX, false},
      {kBody, "9223372036854775808", &Config::OpenRouterProxyMaxBodyBytes, 10485760, true},
      {kBody, "-9223372036854775808", &Config::OpenRouterProxyMaxBodyBytes, 10485760, true},
      {kBody, "1", &Config::OpenRouterProxyMaxBodyBytes, 1, false},
      {"TW_MAX_JSON_BODY_BYTES", "2048", &Config::MaxJSONBodyBytes, 2048, false},
      {"TW_MAX_JSON_BODY_BYTES", "none", &Config::MaxJSONBodyBytes, 1048576, true},
      {"TW_MAX_UPLOAD_BYTES", "-1", &Config::MaxUploadBytes, 67108864, true},
      {"TW_SHUTDOWN_GRACE_SECONDS", "0", &Config::ShutdownGraceSeconds, 0, false},
      {"TW_SHUTDOWN_GRACE_SECONDS", " 5 ", &Config::ShutdownGraceSeconds, 5, false},
      {"TW_SHUTDOWN_GRACE_SECONDS", "", &Config::ShutdownGraceSeconds, 30, false},
      {"TW_SHUTDOWN_GRACE_SECONDS", "-1", &Config::ShutdownGraceSeconds, 30, true},
      {"TW_SHUTDOWN_GRACE_SECONDS", "soon", &Config::ShutdownGraceSeconds, 30, true},
  };
  for (const auto& c : cases) {
    auto [cfg, log] = load({{c.key, c.raw}});
    EXPECT_EQ(cfg.*c.field, c.want) << c.key << "=" << c.raw;
    if (c.logged)
      EXPECT_TRUE(isInvalidLine(log, c.key, c.want)) << c.key << "=" << c.raw << " log: " << log;
    else
      EXPECT_EQ(log, "") << c.key << "=" << c.raw;
  }
}

// The gateway's token and spend limits: unset means none; a value that is not a
// positive number means none too, said once.
TEST(Config, UsageLimitSettings) {
  // Token limits are whole numbers and cost limits plain decimals: "2.50" gives 2.5 and ".5" gives
  // 0.5, but exponents, "inf", a comma or a lone point are refused. As 0 means no limit, a written
  // zero is reported, and the log alone tells it from an unset variable.
  struct Case {
    const char* key;
    std::string raw;
    // A double holds both kinds of limit, and the values used, such as 5000, 2.5 and 0.5, are
    // exact in binary, so comparing with EXPECT_EQ works.
    double want;
    bool logged;
  } cases[] = {
      {"OPENROUTER_DAILY_USER_TOKENS", "", 0, false},
      {"OPENROUTER_DAILY_USER_TOKENS", " 5000 ", 5000, false},
      {"OPENROUTER_DAILY_GLOBAL_TOKENS", "0", 0, true},
      {"OPENROUTER_DAILY_GLOBAL_TOKENS", "1e6", 0, true},
      {"OPENROUTER_DAILY_USER_COST", "2.50", 2.5, false},
      {"OPENROUTER_DAILY_USER_COST", ".5", 0.5, false},
      {"OPENROUTER_DAILY_USER_COST", "0.00", 0, true},
      {"OPENROUTER_DAILY_GLOBAL_COST", "-1", 0, true},
      {"OPENROUTER_DAILY_GLOBAL_COST", "2,50", 0, true},
      {"OPENROUTER_DAILY_GLOBAL_COST", "inf", 0, true},
      {"OPENROUTER_DAILY_GLOBAL_COST", "1e3", 0, true},
      {"OPENROUTER_DAILY_GLOBAL_COST", ".", 0, true},
  };
  for (const auto& c : cases) {
    auto [cfg, log] = load({{c.key, c.raw}});
    std::string_view k = c.key;
    // The token fields need a cast and the cost fields do not, so the field is chosen by key here
    // and not by a pointer to member. The last branch takes whatever key remains; a new key in the
    // table needs a branch of its own.
    double got = k == "OPENROUTER_DAILY_USER_TOKENS"     ? static_cast<double>(cfg.OpenRouterDailyUserTokens)
                 : k == "OPENROUTER_DAILY_GLOBAL_TOKENS" ? static_cast<double>(cfg.OpenRouterDailyGlobalTokens)
                 : k == "OPENROUTER_DAILY_USER_COST"     ? cfg.OpenRouterDailyUserCost
                                                         : cfg.OpenRouterDailyGlobalCost;
    EXPECT_EQ(got, c.want) << c.key << "=" << c.raw;
    // There is no default to name for these limits, so the line ends in "no limit" and
    // isInvalidLine's pattern does not apply.
    if (c.logged) EXPECT_NE(log.find(std::string("config: invalid ") + c.key + ", no limit"), std::string::npos) << log;
    else EXPECT_EQ(log, "") << c.key << "=" << c.raw;
  }
  // The model list stays one string, trimmed at its ends and not split at the comma. Accounting is
  // on by default, and "off" turns it off in any case and with blanks around it.
  auto [cfg, log] = load({{"OPENROUTER_ALLOWED_MODELS", " openai/gpt-4o-mini,anthropic/* "},
                          {"OPENROUTER_USAGE_ACCOUNTING", " OFF "}});
  EXPECT_EQ(cfg.OpenRouterAllowedModels, "openai/gpt-4o-mini,anthropic/*");
  EXPECT_FALSE(cfg.OpenRouterUsageAccounting);
  EXPECT_TRUE(load({}).first.OpenRouterUsageAccounting);
}

TEST(Config, RuleFunctionsUseTheGivenKeyAndDefault) {
  // These functions are called without load, so the test opens its own capture, and it must be
  // open before the call that logs.
  testing::internal::CaptureStderr();
  // Neither the key nor the default belongs to a real setting, so the log line can have taken both
  // from nowhere but the arguments. The full-line match below also means that the refused text
  // itself is not logged.
  EXPECT_EQ(openRouterPositiveIntFromEnv("SOME_KEY", "x-secret", 42), 42);
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isInvalidLine(log, "SOME_KEY", 42)) << log;
  // 5000000000 does not fit in 32 bits, so a narrower step anywhere on the way would change the
  // result.
  EXPECT_EQ(openRouterPositiveInt64FromEnv("K", "5000000000", 1), 5000000000);
  EXPECT_TRUE(openRouterProxyDisabledFromEnv("true"));
  EXPECT_FALSE(openRouterProxyDisabledFromEnv(""));
  // With an empty flag the https endpoint decides; an explicit false, in whatever case, overrides
  // it.
  EXPECT_TRUE(minioUseSSLFromEnv("https://m", ""));
  EXPECT_FALSE(minioUseSSLFromEnv("https://m", "FaLsE"));
}

// The no-argument form reads the process environment, where "" means unset.
TEST(Config, ReadsProcessEnvironment) {
  const char* old = ::getenv("PORT");
  // Copied into a string at once, because the pointer from getenv may stop being valid when setenv
  // changes the variable. The optional keeps "unset" apart from "set but empty", so the restore
  // below can bring back either state.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PORT", "", 1);
  EXPECT_EQ(LoadConfig().Port, "8000");
  ::setenv("PORT", "9123", 1);
  // A second call has to see the new value, so the environment must be read on each call and not
  // kept from the first.
  EXPECT_EQ(LoadConfig().Port, "9123");
  // Restores the variable for other tests in the same process. The checks above are EXPECT, not
  // ASSERT, so a failed one still reaches this point.
  if (saved)
    ::setenv("PORT", saved->c_str(), 1);
  else
    ::unsetenv("PORT");
}

}  // namespace
}  // namespace tw
