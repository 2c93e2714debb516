/*
 * Builds the guard that turns an Authorization header into a user fact by verifying the token
 * locally. The RequireSupabaseJWT overloads all end in SupabaseJWTCheck, whose coroutine tries the
 * remembered tokens first, then parses, verifies by public key or shared secret, and checks the
 * claims. Only a token that passed all of this is remembered.
 */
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

http::Handler RequireSupabaseJWT(std::string secret, std::shared_ptr<JwkSource> keys,
                                 std::shared_ptr<VerifiedTokens> verified, UnixClock now) {
  return http::GuardStage(SupabaseJWTCheck(std::move(secret), std::move(keys), std::move(verified), std::move(now)));
}

http::Guard<http::UserFact> SupabaseJWTCheck(std::string secret, std::shared_ptr<JwkSource> keys,
                                             std::shared_ptr<VerifiedTokens> verified, UnixClock now) {
  // Calling an empty std::function throws, so a missing clock is replaced once here.
  if (!now) now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  // The coroutine reads its captures through the closure and ctx by reference, so both must
  // outlive the running task.
  return [secret = std::move(secret), keys = std::move(keys), verified = std::move(verified),
          now = std::move(now)](http::Context& ctx) -> Task<Result<http::UserFact>> {
    auto token = bearerToken(ctx.Header("Authorization"));
    if (!token) co_return Fail(ErrNoBearerToken);
    if (verified) {
      if (auto seen = verified->Find(*token, now())) {
        bool keyHeld = true;
        // An entry without a key was verified with the shared secret and needs no key lookup.
        if (seen->key) {
          // The lookup also refreshes a stale key set, so a key that left the set
          // stops vouching for its tokens after the next refresh.
          std::shared_ptr<const PublicJwk> current;
          // Without a key source current stays null, so the entry is dropped below.
          if (keys) {
            std::string kid = seen->kid;
            current = co_await keys->Find(std::move(kid));
          }
          // This compares key objects, not key contents. An equal key in a new object counts as
          // changed, which costs one full verification.
          keyHeld = current == seen->key;
        }
        if (keyHeld) co_return http::UserFact{seen->userID, seen->userEmail, std::move(*token), seen->claims, true};
        // Dropping the entry is not a refusal; the full verification below decides.
        verified->Erase(*token);
      }
    }
    std::shared_ptr<const PublicJwk> usedKey;
    std::string usedKid;
    Result<Json> claims = Fail("");
    // parts holds views into *token, so the token may be moved out only after verification.
    auto parts = ParseJws(*token);
    if (!parts) {
      claims = Fail(std::move(parts.error()));
    } else if (keys && !parts->asymmetricKid.empty()) {
      // Copied now because parts is moved into the verifier, while the entry needs the kid later.
      usedKid = parts->asymmetricKid;
      std::string kid = usedKid;
      usedKey = co_await keys->Find(std::move(kid));
      // usedKey keeps the key alive behind the raw pointer. The clock is read after the wait, so
      // time spent fetching keys counts against exp.
      claims = VerifyWithPublicKey(std::move(*parts), usedKey.get(), now());
    } else {
      claims = VerifyHS256(std::move(*parts), secret, now());
    }
    if (!claims) co_return Fail(Error(ErrBearerRefused, claims.error().text()));
    auto who = CheckSupabaseClaims(*claims);
    if (!who) co_return Fail(Error(ErrBearerRefused, who.error().text()));
    if (verified) {
      // A token without a usable expiry is verified anew on each request.
      if (auto exp = ExpiryOf(*claims)) {
        auto entry = std::make_shared<VerifiedToken>();
        // Fields are copied, since who and claims are moved into the answer below.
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
    co_return http::UserFact{std::move(who->userID), std::move(who->userEmail), std::move(*token), std::move(*claims),
                             true};
  };
}

}  // namespace tw
