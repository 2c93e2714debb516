#include "onboarding/onboarding_types.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "http/bind.hpp"

namespace tw::onboarding {
using http::FieldType;

const http::RecordSpec& SaveFormInputSpec() {
  static const http::RecordSpec spec{"SaveFormInput",
                                     {{"DisplayName", "displayName"},
                                      {"FirstName", "firstName"},
                                      {"LastName", "lastName"},
                                      {"Email", "email"},
                                      {"SingleLocation", "singleLocation", FieldType::Any},
                                      {"DealershipName", "dealershipName"},
                                      {"TeamName", "teamName"},
                                      {"Address", "address"},
                                      {"WebsiteURL", "websiteUrl"},
                                      {"InviteCode", "inviteCode"}}};
  return spec;
}

const http::RecordSpec& CreateTenantInputSpec() {
  static const http::RecordSpec spec{"CreateTenantInput",
                                     {{"FirstName", "firstName"},
                                      {"LastName", "lastName"},
                                      {"Email", "email"},
                                      {"SingleLocation", "singleLocation", FieldType::Any},
                                      {"DealershipName", "dealershipName"},
                                      {"TeamName", "teamName"},
                                      {"Address", "address"},
                                      {"WebsiteURL", "websiteUrl"},
                                      {"Role", "role"}}};
  return spec;
}

const http::RecordSpec& CreateInviteInputSpec() {
  static const http::RecordSpec spec{"CreateInviteInput",
                                     {{"Role", "role"},
                                      {"Email", "email"},
                                      {"ExpiresInHours", "expiresInHours", FieldType::Int64}}};
  return spec;
}

const http::RecordSpec& JoinExistingTenantInputSpec() {
  static const http::RecordSpec spec{"JoinExistingTenantInput",
                                     {{"InviteCode", "inviteCode"}, {"TenantID", "tenantId"}}};
  return spec;
}

const http::RecordSpec& SeedChatInputSpec() {
  static const http::RecordSpec spec{"SeedChatInput", {{"SessionKey", "sessionKey"}, {"Summary", "summary"}}};
  return spec;
}

const http::RecordSpec& CompleteInputSpec() {
  static const http::RecordSpec spec{"CompleteInput", {{"SummaryMd", "summaryMd"}}};
  return spec;
}

using T = http::ShapeType;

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
const http::Shape& tenantCandidateShape() {
  static const http::Shape shape{"TenantCandidate", "",
                                 {{"tenantId", T::String}, {"tenantName", T::String, "", true, true}}};
  return shape;
}
}  // namespace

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

namespace {

// singleLocation keeps null apart from false, so it is bound as any value and
// checked here with the binder's wording.
Result<std::optional<bool>> optionalBool(const Json& v, std::string_view record, std::string_view key) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_boolean()) return std::optional<bool>{v.get<bool>()};
  return Fail(FieldTypeMismatch(v, record, key, "bool"));
}

std::string str(const Json& o, const char* key) { return o[key].get<std::string>(); }

}  // namespace

OJson ToJson(const SaveFormResponse& r) { return OJson{{"phase", r.Phase}}; }
OJson ToJson(const BootstrapProfileResponse& r) { return OJson{{"created", r.Created}}; }
OJson ToJson(const CreateTenantResponse& r) {
  return OJson{{"tenantId", r.TenantID}, {"dealershipId", r.DealershipID}};
}
OJson ToJson(const CreateInviteResponse& r) {
  OJson o;
  o["code"] = r.Code;
  o["expiresAt"] = r.ExpiresAt ? OJson(*r.ExpiresAt) : OJson(nullptr);
  return o;
}
OJson ToJson(const JoinExistingTenantResponse& r) {
  OJson o;
  o["tenantId"] = r.TenantID;
  o["dealershipId"] = r.DealershipID ? OJson(*r.DealershipID) : OJson(nullptr);
  o["role"] = r.Role;
  return o;
}
OJson ToJson(const SeedChatResponse& r) {
  OJson o;
  o["seeded"] = r.Seeded;
  if (r.Reason) o["reason"] = *r.Reason;
  if (r.SessionID) o["sessionId"] = *r.SessionID;
  return o;
}
OJson ToJson(const CompleteResponse& r) { return OJson{{"redirectTo", r.RedirectTo}}; }

Result<SaveFormInput> DecodeSaveFormInput(std::string_view body) {
  auto v = http::BindJSON(body, SaveFormInputSpec());
  if (!v) return Fail(v.error());
  auto single = optionalBool((*v)["singleLocation"], "SaveFormInput", "singleLocation");
  if (!single) return Fail(single.error());
  SaveFormInput in;
  in.DisplayName = str(*v, "displayName");
  in.FirstName = str(*v, "firstName");
  in.LastName = str(*v, "lastName");
  in.Email = str(*v, "email");
  in.SingleLocation = *single;
  in.DealershipName = str(*v, "dealershipName");
  in.TeamName = str(*v, "teamName");
  in.Address = str(*v, "address");
  in.WebsiteURL = str(*v, "websiteUrl");
  in.InviteCode = str(*v, "inviteCode");
  return in;
}

Result<CreateTenantInput> DecodeCreateTenantInput(std::string_view body) {
  auto v = http::BindJSON(body, CreateTenantInputSpec());
  if (!v) return Fail(v.error());
  auto single = optionalBool((*v)["singleLocation"], "CreateTenantInput", "singleLocation");
  if (!single) return Fail(single.error());
  CreateTenantInput in;
  in.FirstName = str(*v, "firstName");
  in.LastName = str(*v, "lastName");
  in.Email = str(*v, "email");
  in.SingleLocation = *single;
  in.DealershipName = str(*v, "dealershipName");
  in.TeamName = str(*v, "teamName");
  in.Address = str(*v, "address");
  in.WebsiteURL = str(*v, "websiteUrl");
  in.Role = str(*v, "role");
  return in;
}

Result<CreateInviteInput> DecodeCreateInviteInput(std::string_view body) {
  auto v = http::BindJSON(body, CreateInviteInputSpec());
  if (!v) return Fail(v.error());
  CreateInviteInput in;
  in.Role = str(*v, "role");
  in.Email = str(*v, "email");
  in.ExpiresInHours = (*v)["expiresInHours"].get<std::int64_t>();
  return in;
}

Result<JoinExistingTenantInput> DecodeJoinExistingTenantInput(std::string_view body) {
  auto v = http::BindJSON(body, JoinExistingTenantInputSpec());
  if (!v) return Fail(v.error());
  return JoinExistingTenantInput{str(*v, "inviteCode"), str(*v, "tenantId")};
}

Result<SeedChatInput> DecodeSeedChatInput(std::string_view body) {
  auto v = http::BindJSON(body, SeedChatInputSpec());
  if (!v) return Fail(v.error());
  return SeedChatInput{str(*v, "sessionKey"), str(*v, "summary")};
}

Result<CompleteInput> DecodeCompleteInput(std::string_view body) {
  auto v = http::BindJSON(body, CompleteInputSpec());
  if (!v) return Fail(v.error());
  return CompleteInput{str(*v, "summaryMd")};
}

}  // namespace tw::onboarding
