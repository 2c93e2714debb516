// Request and answer records of the onboarding routes, and the errors that
// joining and invite creation are recognised by.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "http/shape.hpp"

namespace tw::onboarding {

// Refusals the caller can act on: each answered in its own words and status.
inline constexpr ErrorIdentity ErrJoinInvalidInvite{"Invalid invite code.", 400};
inline constexpr ErrorIdentity ErrJoinInviteUsed{"This invite code has already been used.", 400};
inline constexpr ErrorIdentity ErrJoinInviteExpired{"This invite code has expired.", 400};
inline constexpr ErrorIdentity ErrJoinInviteEmailMismatch{"This invite is pinned to a different email address.", 400};
inline constexpr ErrorIdentity ErrJoinDomainRequired{"Domain-based join requires a work email.", 400};
inline constexpr ErrorIdentity ErrJoinNoDomainPeer{"No matching organization member found for this tenant.", 403};
inline constexpr ErrorIdentity ErrJoinMissingTarget{"Provide an invite code or a tenant id to join.", 400};
inline constexpr ErrorIdentity ErrCreateInviteForbidden{"Only owners or admins can mint invite codes.", 403};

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

}  // namespace tw::onboarding
