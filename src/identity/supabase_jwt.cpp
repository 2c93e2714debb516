#include "identity/supabase_jwt.hpp"

#include <ctime>

#include "identity/bearer.hpp"
#include "identity/jwks.hpp"
#include "identity/jwt.hpp"

namespace tw {

http::Handler RequireSupabaseJWT(std::string secret, UnixClock now) {
  return RequireSupabaseJWT(std::move(secret), nullptr, std::move(now));
}

http::Handler RequireSupabaseJWT(std::string secret, std::shared_ptr<JwkSource> keys, UnixClock now) {
  if (!now) now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  return [secret = std::move(secret), keys = std::move(keys), now = std::move(now)](http::Context& ctx) -> Task<void> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) {
      ctx.StopChain();
      co_await ctx.SendError(401, "missing bearer token");
      co_return;
    }
    Result<Json> claims = Fail("");
    auto parts = ParseJws(*token);
    if (!parts) {
      claims = Fail(std::move(parts.error()));
    } else if (keys && !parts->asymmetricKid.empty()) {
      std::string kid = parts->asymmetricKid;
      std::shared_ptr<const PublicJwk> key = co_await keys->Find(std::move(kid));
      claims = VerifyWithPublicKey(std::move(*parts), key.get(), now());
    } else {
      claims = VerifyHS256(std::move(*parts), secret, now());
    }
    if (!claims) {
      std::string text = claims.error().text();
      ctx.StopChain();
      co_await ctx.SendError(401, std::move(text));
      co_return;
    }
    auto who = CheckSupabaseClaims(*claims);
    if (!who) {
      std::string text = who.error().text();
      ctx.StopChain();
      co_await ctx.SendError(401, std::move(text));
      co_return;
    }
    ctx.facts.user.id = std::move(who->userID);
    ctx.facts.user.email = std::move(who->userEmail);
    ctx.facts.user.jwt = std::move(*token);
    ctx.facts.user.claims = std::move(*claims);
    ctx.facts.user.set = true;
    co_await ctx.Next();
  };
}

}  // namespace tw
