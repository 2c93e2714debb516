#include "identity/supabase_jwt.hpp"

#include <ctime>

#include "identity/bearer.hpp"
#include "identity/jwt.hpp"

namespace tw {

http::Handler RequireSupabaseJWT(std::string secret, UnixClock now) {
  if (!now) now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  return [secret = std::move(secret), now = std::move(now)](http::Context& ctx) -> Task<void> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) {
      ctx.Abort();
      co_await ctx.SendError(401, "missing bearer token");
      co_return;
    }
    auto claims = VerifyHS256(*token, secret, now());
    if (!claims) {
      std::string text = claims.error().text();
      ctx.Abort();
      co_await ctx.SendError(401, std::move(text));
      co_return;
    }
    auto who = CheckSupabaseClaims(*claims);
    if (!who) {
      std::string text = who.error().text();
      ctx.Abort();
      co_await ctx.SendError(401, std::move(text));
      co_return;
    }
    ctx.identity.userID = std::move(who->userID);
    ctx.identity.userEmail = std::move(who->userEmail);
    ctx.identity.userJWT = std::move(*token);
    ctx.identity.userClaims = std::move(*claims);
    ctx.identity.set = true;
    co_await ctx.Next();
  };
}

}  // namespace tw
