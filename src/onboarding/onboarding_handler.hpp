// The eight onboarding routes, each an operation: its input decoded by the
// route (query or body), one service call, the record or the error answered by
// its identity.
#pragma once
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
// Refused (400) without an e-mail.
Result<SignupIntentQuery> SignupIntentQueryFrom(const http::Context& ctx);

class OnboardingHandler {
 public:
  explicit OnboardingHandler(std::shared_ptr<const OnboardingRunner> svc) : svc(std::move(svc)) {}

  using Facts = http::Facts;
  using Gone = http::ClientGone;
  Task<Result<http::Reply>> BootstrapProfile(const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> ResolveSignupIntent(SignupIntentQuery q, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> SaveForm(SaveFormInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> CreateTenantAndDealership(CreateTenantInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> JoinExistingTenant(JoinExistingTenantInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> CreateInvite(CreateInviteInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> SeedChat(SeedChatInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> Complete(CompleteInput in, const Facts& f, Gone gone) const;

  std::shared_ptr<const OnboardingRunner> svc;
};

}  // namespace tw::onboarding
