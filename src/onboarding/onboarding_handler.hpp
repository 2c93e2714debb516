// The eight onboarding routes: input decoded first, then the caller's identity,
// one service call, and the record or {"error": ...}.
#pragma once
#include <cstddef>
#include <memory>

#include "core/asio.hpp"
#include "http/body.hpp"
#include "onboarding/onboarding_service.hpp"

namespace tw::onboarding {

// The signup-intent route's query.
struct SignupIntentQuery {
  std::string email;
  std::string inviteCode;
};

class OnboardingHandler {
 public:
  OnboardingHandler(std::shared_ptr<const OnboardingRunner> svc, std::size_t maxBodyBytes)
      : svc(std::move(svc)), maxBodyBytes_(maxBodyBytes) {}

  Task<void> BootstrapProfile(http::Context& ctx) const;
  Task<void> SaveForm(http::Context& ctx) const;
  Task<void> CreateTenantAndDealership(http::Context& ctx) const;
  Task<void> ResolveSignupIntent(http::Context& ctx) const;
  Task<void> JoinExistingTenant(http::Context& ctx) const;
  Task<void> CreateInvite(http::Context& ctx) const;
  Task<void> SeedChat(http::Context& ctx) const;
  Task<void> Complete(http::Context& ctx) const;

  std::shared_ptr<const OnboardingRunner> svc;

 private:
  using Facts = http::Facts;
  using Gone = http::ClientGone;
  // The operations behind the routes, on their decoded input.
  Task<Result<http::Reply>> bootstrapProfile(const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> resolveSignupIntent(SignupIntentQuery q, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> saveForm(SaveFormInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> createTenantAndDealership(CreateTenantInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> joinExistingTenant(JoinExistingTenantInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> createInvite(CreateInviteInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> seedChat(SeedChatInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> complete(CompleteInput in, const Facts& f, Gone gone) const;

  std::size_t maxBodyBytes_;
};

}  // namespace tw::onboarding
