// The onboarding journey on the service-role database client: profile and form,
// tenant creation, sign-up intent, invites and joining, chat seed, completion.
#pragma once
#include <memory>
#include <string>

#include "core/asio.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "net/cancel.hpp"
#include "onboarding/onboarding_types.hpp"

namespace tw::supabase {
// A forward declaration is enough, because this header only holds the repository through a
// shared_ptr. Code that calls the repository's methods needs its full definition.
class SupabaseRepository;
}

namespace tw::onboarding {

// The request's cancellation: the client going away.
using Cancel = std::shared_ptr<net::CancelSignal>;

// What the handler calls. Arguments are taken by value: the tasks own them.
class OnboardingRunner {
 public:
  // Virtual, so that destroying an implementation through a pointer to this interface runs the
  // implementation's own destructor.
  virtual ~OnboardingRunner() = default;
  // A profile that already exists is a success with Created false, so callers must not take false
  // for an error.
  virtual Task<Result<BootstrapProfileResponse>> BootstrapProfile(Cancel c, std::string userID,
                                                                  std::string email) const = 0;
  virtual Task<Result<CompleteResponse>> Complete(Cancel c, std::string userID, CompleteInput in) const = 0;
  virtual Task<Result<CreateInviteResponse>> CreateInvite(Cancel c, std::string userID,
                                                          CreateInviteInput in) const = 0;
  virtual Task<Result<CreateTenantResponse>> CreateTenantAndDealership(Cancel c, std::string userID,
                                                                       CreateTenantInput in) const = 0;
  virtual Task<Result<JoinExistingTenantResponse>> JoinExistingTenant(Cancel c, std::string userID,
                                                                      std::string email,
                                                                      JoinExistingTenantInput in) const = 0;
  // The intent object ({"mode": ...}); never fails.
  virtual Task<Json> ResolveSignupIntent(Cancel c, std::string email, std::string inviteCode) const = 0;
  virtual Task<Result<SaveFormResponse>> SaveForm(Cancel c, std::string userID, SaveFormInput in) const = 0;
  // No Result here: a seed that did not happen is reported inside the answer, as Seeded false with
  // a Reason. Callers have to look at Seeded, since there is no error to test for.
  virtual Task<SeedChatResponse> SeedChat(Cancel c, std::string userID, SeedChatInput in) const = 0;
};

// By-value arguments do not cover the object itself: a member coroutine holds only a this pointer,
// so the service has to outlive the tasks it hands out.
class OnboardingService final : public OnboardingRunner {
 public:
  // The repo inside the parentheses is the parameter and the one outside is the member, so the
  // pointer is moved in without touching the reference count.
  explicit OnboardingService(std::shared_ptr<const supabase::SupabaseRepository> repo) : repo(std::move(repo)) {}

  Task<Result<BootstrapProfileResponse>> BootstrapProfile(Cancel c, std::string userID,
                                                          std::string email) const override;
  Task<Result<CompleteResponse>> Complete(Cancel c, std::string userID, CompleteInput in) const override;
  Task<Result<CreateInviteResponse>> CreateInvite(Cancel c, std::string userID, CreateInviteInput in) const override;
  Task<Result<CreateTenantResponse>> CreateTenantAndDealership(Cancel c, std::string userID,
                                                               CreateTenantInput in) const override;
  Task<Result<JoinExistingTenantResponse>> JoinExistingTenant(Cancel c, std::string userID, std::string email,
                                                              JoinExistingTenantInput in) const override;
  Task<Json> ResolveSignupIntent(Cancel c, std::string email, std::string inviteCode) const override;
  Task<Result<SaveFormResponse>> SaveForm(Cancel c, std::string userID, SaveFormInput in) const override;
  Task<SeedChatResponse> SeedChat(Cancel c, std::string userID, SeedChatInput in) const override;

  // Not part of OnboardingRunner, so code holding the interface cannot call it. The bundle has no
  // role; a caller that needs one has to deal with it separately.
  Task<Result<CreateTenantResponse>> persistSignupBundle(Cancel c, std::string userID,
                                                         PendingSignupBundle b) const;

  // Shared ownership keeps the repository alive for as long as the service, and the const target
  // limits the service to the repository's const methods.
  std::shared_ptr<const supabase::SupabaseRepository> repo;
};

// Whether the error is, or wraps, the database's unique-key refusal (23505).
bool isUniqueViolation(const Error& e);

}  // namespace tw::onboarding
