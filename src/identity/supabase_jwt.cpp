#include "identity/supabase_jwt.hpp"

#include <ctime>

#include "identity/bearer.hpp"
#include "identity/jwks.hpp"
#include "identity/jwt.hpp"
#include "identity/token_cache.hpp"

namespace tw {

http::Handler RequireSupabaseJWT(std::string secret, UnixClock now) {
  return RequireSupabaseJWT(std::move(secret), nullptr, std::move(now));
}

http::Handler RequireSupabaseJWT(std::string secret, std::shared_ptr<JwkSource> keys, UnixClock now) {
  return RequireSupabaseJWT(std::move(secret), std::move(keys), nullptr, std::move(now));
}

namespace {

void setIdentity(http::Context& ctx, std::string id, std::string email, std::string token, Json claims) {
  ctx.facts.user.id = std::move(id);
  ctx.facts.user.email = std::move(email);
  ctx.facts.user.jwt = std::move(token);
  ctx.facts.user.claims = std::move(claims);
  ctx.facts.user.set = true;
}

}  // namespace

http::Handler RequireSupabaseJWT(std::string secret, std::shared_ptr<JwkSource> keys,
                                 std::shared_ptr<VerifiedTokens> verified, UnixClock now) {
  if (!now) now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  return [secret = std::move(secret), keys = std::move(keys), verified = std::move(verified),
          now = std::move(now)](http::Context& ctx) -> Task<void> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) {
      ctx.StopChain();
      co_await ctx.SendError(401, "missing bearer token");
      co_return;
    }
    if (verified) {
      if (auto seen = verified->Find(*token, now())) {
        bool keyHeld = true;
        if (seen->key) {
          // The lookup also refreshes a stale key set, so a key that left the set
          // stops vouching for its tokens after the next refresh.
          std::shared_ptr<const PublicJwk> current;
          if (keys) {
            std::string kid = seen->kid;
            current = co_await keys->Find(std::move(kid));
          }
          keyHeld = current == seen->key;
        }
        if (keyHeld) {
          setIdentity(ctx, seen->userID, seen->userEmail, std::move(*token), seen->claims);
          co_await ctx.Next();
          co_return;
        }
        verified->Erase(*token);
      }
    }
    std::shared_ptr<const PublicJwk> usedKey;
    std::string usedKid;
    Result<Json> claims = Fail("");
    auto parts = ParseJws(*token);
    if (!parts) {
      claims = Fail(std::move(parts.error()));
    } else if (keys && !parts->asymmetricKid.empty()) {
      usedKid = parts->asymmetricKid;
      std::string kid = usedKid;
      usedKey = co_await keys->Find(std::move(kid));
      claims = VerifyWithPublicKey(std::move(*parts), usedKey.get(), now());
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
    if (verified) {
      if (auto exp = ExpiryOf(*claims)) {
        auto entry = std::make_shared<VerifiedToken>();
        entry->userID = who->userID;
        entry->userEmail = who->userEmail;
        entry->claims = *claims;
        entry->exp = *exp;
        if (usedKey) {
          entry->key = usedKey;
          entry->kid = std::move(usedKid);
        }
        verified->Put(*token, std::move(entry));
      }
    }
    setIdentity(ctx, std::move(who->userID), std::move(who->userEmail), std::move(*token), std::move(*claims));
    co_await ctx.Next();
  };
}

}  // namespace tw
