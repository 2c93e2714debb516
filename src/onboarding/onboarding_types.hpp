// Request and answer records of the onboarding routes, and the errors that
// joining and invite creation are recognised by.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/shape.hpp"

namespace tw::http {
struct RecordSpec;
}

namespace tw::onboarding {

inline constexpr ErrorIdentity ErrJoinInvalidInvite{"JOIN_INVALID_INVITE"};
inline constexpr ErrorIdentity ErrJoinInviteUsed{"JOIN_INVITE_USED"};
inline constexpr ErrorIdentity ErrJoinInviteExpired{"JOIN_INVITE_EXPIRED"};
inline constexpr ErrorIdentity ErrJoinInviteEmailMismatch{"JOIN_INVITE_EMAIL_MISMATCH"};
inline constexpr ErrorIdentity ErrJoinDomainRequired{"JOIN_DOMAIN_REQUIRED"};
inline constexpr ErrorIdentity ErrJoinNoDomainPeer{"JOIN_NO_DOMAIN_PEER"};
inline constexpr ErrorIdentity ErrJoinMissingTarget{"JOIN_MISSING_TARGET"};
inline constexpr ErrorIdentity ErrCreateInviteForbidden{"CREATE_INVITE_FORBIDDEN"};

struct SaveFormInput {
  std::string DisplayName, FirstName, LastName, Email;
  std::optional<bool> SingleLocation;
  std::string DealershipName, TeamName, Address, WebsiteURL, InviteCode;
};

struct SaveFormResponse {
  std::string Phase;
};

struct BootstrapProfileResponse {
  bool Created = false;
};

struct CreateTenantInput {
  std::string FirstName, LastName, Email;
  std::optional<bool> SingleLocation;
  std::string DealershipName, TeamName, Address, WebsiteURL, Role;
};

// CreateTenantInput without the role: what the creation steps work from.
struct PendingSignupBundle {
  std::string FirstName, LastName, Email;
  std::optional<bool> SingleLocation;
  std::string DealershipName, TeamName, Address, WebsiteURL;
};

struct CreateTenantResponse {
  std::string TenantID, DealershipID;
};

// Null and absent members read as "" and 0, which every rule treats as not given.
struct CreateInviteInput {
  std::string Role;
  std::string Email;
  std::int64_t ExpiresInHours = 0;
};

struct CreateInviteResponse {
  std::string Code;
  std::optional<std::string> ExpiresAt;
};

struct JoinExistingTenantInput {
  std::string InviteCode, TenantID;
};

struct JoinExistingTenantResponse {
  std::string TenantID;
  std::optional<std::string> DealershipID;
  std::string Role;
};

struct SeedChatInput {
  std::string SessionKey, Summary;
};

struct SeedChatResponse {
  bool Seeded = false;
  std::optional<std::string> Reason, SessionID;
};

struct CompleteInput {
  std::string SummaryMd;
};

struct CompleteResponse {
  std::string RedirectTo;
};

// Answers in the records' member order; absent optional text members left out
// where the routes say so.
OJson ToJson(const SaveFormResponse& r);
OJson ToJson(const BootstrapProfileResponse& r);
OJson ToJson(const CreateTenantResponse& r);
OJson ToJson(const CreateInviteResponse& r);
OJson ToJson(const JoinExistingTenantResponse& r);
OJson ToJson(const SeedChatResponse& r);
OJson ToJson(const CompleteResponse& r);

// The answers, as the API document describes them.
const http::Shape& BootstrapProfileResponseShape();
const http::Shape& SaveFormResponseShape();
const http::Shape& CreateTenantResponseShape();
const http::Shape& SignupIntentShape();
const http::Shape& CreateInviteResponseShape();
const http::Shape& JoinExistingTenantResponseShape();
const http::Shape& SeedChatResponseShape();
const http::Shape& CompleteResponseShape();

// The request records, as the binder checks them.
const http::RecordSpec& SaveFormInputSpec();
const http::RecordSpec& CreateTenantInputSpec();
const http::RecordSpec& CreateInviteInputSpec();
const http::RecordSpec& JoinExistingTenantInputSpec();
const http::RecordSpec& SeedChatInputSpec();
const http::RecordSpec& CompleteInputSpec();

// Request bodies: the binder's message for anything but a JSON object of the shape.
Result<SaveFormInput> DecodeSaveFormInput(std::string_view body);
Result<CreateTenantInput> DecodeCreateTenantInput(std::string_view body);
Result<CreateInviteInput> DecodeCreateInviteInput(std::string_view body);
Result<JoinExistingTenantInput> DecodeJoinExistingTenantInput(std::string_view body);
Result<SeedChatInput> DecodeSeedChatInput(std::string_view body);
Result<CompleteInput> DecodeCompleteInput(std::string_view body);

}  // namespace tw::onboarding
