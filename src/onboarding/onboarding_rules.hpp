// The pure rules of onboarding: name derivation, the phase-1 check, e-mail
// domains, timestamps, ids and random codes, and the assistant's greeting.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "onboarding/onboarding_types.hpp"

namespace tw::onboarding {

// The assistant's first message (typographic apostrophes and an em dash).
extern const std::string_view kGreeting;

// ---- text ----
// Lower-cased code point by code point (bytes of invalid UTF-8 kept).
std::string toLowerUnicode(std::string_view s);
// Equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);
// At most max leading code points.
std::string truncateRunes(std::string_view s, std::size_t max);

// ---- phases and names ----
bool hasAllPhase1Required(const SaveFormInput& in);
std::string deriveTenantName(const PendingSignupBundle& b);
std::string deriveDealershipName(const PendingSignupBundle& b);

// ---- e-mail domains ----
bool isPublicEmailDomain(std::string_view lowerDomain);
// The organisation's domain of an e-mail, or nothing for none or a webmail domain.
std::optional<std::string> organizationDomain(std::string_view email);
// The ilike pattern "%@<domain>" matching only that domain: %, _ and \ escaped.
// Nothing when the domain holds '*', which PostgREST always reads as a wildcard.
std::optional<std::string> domainPattern(std::string_view domain);

// ---- time ----
// RFC 3339 in UTC, fraction without trailing zeros, zone "Z".
std::string formatTimestamp(UtcTime t);
std::string nowTimestamp();
Result<UtcTime> parseSupabaseTime(std::string_view text);
// Absent, blank or unreadable: never expired.
bool inviteExpired(const std::optional<std::string>& expiresAt, UtcTime now);
// Now plus that many hours (0 or more), at most the last instant of year 9999.
UtcTime expiryAfterHours(UtcTime now, std::int64_t hours);

// ---- ids and codes ----
// Random version-4 UUID from the OS's cryptographic source.
Result<std::string> randomUUID();
// Four of [a-z0-9]; a failed draw gives 'x'.
std::string randomSuffix4();
inline constexpr std::string_view kInviteAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
Result<std::string> generateInviteCode();

}  // namespace tw::onboarding
