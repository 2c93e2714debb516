/*
 * Turns the onboarding answers into JSON and describes the same answers for the API document. Each
 * answer record has a ToJson overload and a shape function, and the key names are spelled out in
 * both, so a renamed or added member has to change in two places. The sign-up intent has a shape
 * but no ToJson, because the service returns it as ready-made Json. The shapes share no state with
 * the converters.
 */
#include "onboarding/onboarding_types.hpp"

namespace tw::onboarding {

using T = http::ShapeType;

// The static is built once, on the first call, even when threads race for it, and it lives until
// the program ends. Callers may therefore keep the reference.
const http::Shape& BootstrapProfileResponseShape() {
  static const http::Shape shape{"BootstrapProfileResponse", "",
                                 {{"created", T::Bool, "false when the profile already existed (nothing written)"}}};
  return shape;
}

const http::Shape& SaveFormResponseShape() {
  static const http::Shape shape{
      "SaveFormResponse", "",
      {{"phase", T::String, "\"phase1\", \"phase2\" once the form holds every required answer, or \"complete\""}}};
  return shape;
}

const http::Shape& CreateTenantResponseShape() {
  static const http::Shape shape{"CreateTenantResponse", "", {{"tenantId", T::String}, {"dealershipId", T::String}}};
  return shape;
}

namespace {
// SignupIntentShape stores the address of this shape, so it has to stay a static returned by
// reference; a temporary would leave that pointer dangling.
const http::Shape& tenantCandidateShape() {
  static const http::Shape shape{"TenantCandidate", "",
                                 {{"tenantId", T::String}, {"tenantName", T::String, "", true, true}}};
  return shape;
}
}  // namespace

// One flat shape covers every mode, so all members but mode are marked optional, and only the
// description text ties them to their modes. tenantName may be missing or null.
const http::Shape& SignupIntentShape() {
  static const http::Shape shape{
      "SignupIntent",
      "What signing up leads to. mode \"invalid\" carries reason; mode \"join\" via \"invite\" carries tenantId, "
      "tenantName, role and inviteCode; mode \"join\" via \"domain\" carries candidates; mode \"create\" nothing "
      "else.",
      {{"mode", T::String, "\"join\", \"create\" or \"invalid\""},
       {"via", T::String, "\"invite\" or \"domain\"", false},
       {"reason", T::String, "\"used\", \"expired\" or \"email_mismatch\"", false},
       {"tenantId", T::String, "", false},
       {"tenantName", T::String, "", false, true},
       {"role", T::String, "", false},
       {"inviteCode", T::String, "", false},
       {"candidates", T::Array, "at most three tenants of colleagues with the same e-mail domain", false, false,
        &tenantCandidateShape()}}};
  return shape;
}

// The two flags after a description mean always present and may be null. They must match ToJson:
// expiresAt is true, true because it is written even when null, while the seed answer's reason is
// false because it is left out.
const http::Shape& CreateInviteResponseShape() {
  static const http::Shape shape{"CreateInviteResponse", "",
                                 {{"code", T::String, "ten characters, e.g. K7MPQ2XWZ9"},
                                  {"expiresAt", T::String, "null without expiry", true, true}}};
  return shape;
}

const http::Shape& JoinExistingTenantResponseShape() {
  static const http::Shape shape{"JoinExistingTenantResponse", "",
                                 {{"tenantId", T::String},
                                  {"dealershipId", T::String, "the primary dealership, null when none", true, true},
                                  {"role", T::String}}};
  return shape;
}

const http::Shape& SeedChatResponseShape() {
  static const http::Shape shape{
      "SeedChatResponse", "",
      {{"seeded", T::Bool},
       {"reason", T::String,
        "when not seeded: \"profile_lookup_failed\", \"no_tenant\", \"already_seeded\" or \"insert_failed\"", false},
       {"sessionId", T::String, "", false}}};
  return shape;
}

const http::Shape& CompleteResponseShape() {
  static const http::Shape shape{"CompleteResponse", "", {{"redirectTo", T::String, "\"/dashboard\""}}};
  return shape;
}

// The double braces matter: a list of pairs that start with a string becomes an object, here
// {"phase":"phase1"}. Single braces would give the array ["phase","phase1"].
OJson ToJson(const SaveFormResponse& r) { return OJson{{"phase", r.Phase}}; }
OJson ToJson(const BootstrapProfileResponse& r) { return OJson{{"created", r.Created}}; }
OJson ToJson(const CreateTenantResponse& r) {
  return OJson{{"tenantId", r.TenantID}, {"dealershipId", r.DealershipID}};
}
OJson ToJson(const CreateInviteResponse& r) {
  OJson o;
  o["code"] = r.Code;
  // Both branches are wrapped in OJson because a string and nullptr have no common type for the
  // conditional operator.
  o["expiresAt"] = r.ExpiresAt ? OJson(*r.ExpiresAt) : OJson(nullptr);
  return o;
}
OJson ToJson(const JoinExistingTenantResponse& r) {
  OJson o;
  o["tenantId"] = r.TenantID;
  // A null dealership is still a successful join, into a tenant without a primary dealership.
  o["dealershipId"] = r.DealershipID ? OJson(*r.DealershipID) : OJson(nullptr);
  o["role"] = r.Role;
  return o;
}
OJson ToJson(const SeedChatResponse& r) {
  OJson o;
  o["seeded"] = r.Seeded;
  // Absent, not null, when there is no value: a user without a tenant gets
  // {"seeded":false,"reason":"no_tenant"}.
  if (r.Reason) o["reason"] = *r.Reason;
  if (r.SessionID) o["sessionId"] = *r.SessionID;
  return o;
}
OJson ToJson(const CompleteResponse& r) { return OJson{{"redirectTo", r.RedirectTo}}; }

}  // namespace tw::onboarding
