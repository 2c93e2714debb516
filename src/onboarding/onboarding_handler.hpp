// The eight onboarding routes: body decoded first, then the caller's identity,
// one service call, and the record or {"error": ...}.
#pragma once
#include <cstddef>
#include <memory>

#include "core/asio.hpp"
#include "onboarding/onboarding_service.hpp"

namespace tw::http {
class Context;
}

namespace tw::onboarding {

class OnboardingHandler {
 public:
  OnboardingHandler(std::shared_ptr<const onboardingRunner> svc, std::size_t maxBodyBytes)
      : svc(std::move(svc)), maxBodyBytes_(maxBodyBytes) {}

  Task<void> BootstrapProfile(http::Context& ctx) const;
  Task<void> SaveForm(http::Context& ctx) const;
  Task<void> CreateTenantAndDealership(http::Context& ctx) const;
  Task<void> ResolveSignupIntent(http::Context& ctx) const;
  Task<void> JoinExistingTenant(http::Context& ctx) const;
  Task<void> CreateInvite(http::Context& ctx) const;
  Task<void> SeedChat(http::Context& ctx) const;
  Task<void> Complete(http::Context& ctx) const;

  std::shared_ptr<const onboardingRunner> svc;

 private:
  std::size_t maxBodyBytes_;
};

}  // namespace tw::onboarding
