#include "onboarding/onboarding_handler.hpp"

#include "http/body.hpp"

namespace tw::onboarding {
namespace {

struct JoinAnswer {
  const ErrorIdentity* id;
  int status;
  const char* message;
};

constexpr JoinAnswer kJoinAnswers[] = {
    {&ErrJoinInvalidInvite, 400, "Invalid invite code."},
    {&ErrJoinInviteUsed, 400, "This invite code has already been used."},
    {&ErrJoinInviteExpired, 400, "This invite code has expired."},
    {&ErrJoinInviteEmailMismatch, 400, "This invite is pinned to a different email address."},
    {&ErrJoinDomainRequired, 400, "Domain-based join requires a work email."},
    {&ErrJoinNoDomainPeer, 403, "No matching organization member found for this tenant."},
    {&ErrJoinMissingTarget, 400, "Provide an invite code or a tenant id to join."},
};

Result<SignupIntentQuery> signupIntentQuery(const http::Context& ctx) {
  auto email = ctx.Query("email");
  if (!email || email->empty()) return Fail(Error("email query parameter is required").Mark(http::ErrBadRequest));
  return SignupIntentQuery{std::move(*email), ctx.Query("inviteCode").value_or("")};
}

}  // namespace

Task<void> OnboardingHandler::BootstrapProfile(http::Context& ctx) const {
  return http::Serve(ctx, this, &OnboardingHandler::bootstrapProfile);
}

Task<void> OnboardingHandler::SaveForm(http::Context& ctx) const {
  return http::ServeJson(ctx, maxBodyBytes_, DecodeSaveFormInput, this, &OnboardingHandler::saveForm);
}
Task<void> OnboardingHandler::CreateTenantAndDealership(http::Context& ctx) const {
  return http::ServeJson(ctx, maxBodyBytes_, DecodeCreateTenantInput, this,
                         &OnboardingHandler::createTenantAndDealership);
}
Task<void> OnboardingHandler::JoinExistingTenant(http::Context& ctx) const {
  return http::ServeJson(ctx, maxBodyBytes_, DecodeJoinExistingTenantInput, this,
                         &OnboardingHandler::joinExistingTenant);
}
Task<void> OnboardingHandler::CreateInvite(http::Context& ctx) const {
  return http::ServeJson(ctx, maxBodyBytes_, DecodeCreateInviteInput, this, &OnboardingHandler::createInvite);
}
Task<void> OnboardingHandler::SeedChat(http::Context& ctx) const {
  return http::ServeJson(ctx, maxBodyBytes_, DecodeSeedChatInput, this, &OnboardingHandler::seedChat);
}
Task<void> OnboardingHandler::Complete(http::Context& ctx) const {
  return http::ServeJson(ctx, maxBodyBytes_, DecodeCompleteInput, this, &OnboardingHandler::complete);
}

Task<void> OnboardingHandler::ResolveSignupIntent(http::Context& ctx) const {
  return http::Serve(ctx, signupIntentQuery, this, &OnboardingHandler::resolveSignupIntent);
}

Task<Result<http::Reply>> OnboardingHandler::bootstrapProfile(const Facts& f, Gone gone) const {
  std::string userID = f.user.id, email = f.user.email;
  auto res = co_await svc->BootstrapProfile(std::move(gone), std::move(userID), std::move(email));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::resolveSignupIntent(SignupIntentQuery q, const Facts&, Gone gone) const {
  Json intent = co_await svc->ResolveSignupIntent(std::move(gone), std::move(q.email), std::move(q.inviteCode));
  co_return http::JsonReply(200, intent);
}

Task<Result<http::Reply>> OnboardingHandler::saveForm(SaveFormInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->SaveForm(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::createTenantAndDealership(CreateTenantInput in, const Facts& f,
                                                                     Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->CreateTenantAndDealership(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::joinExistingTenant(JoinExistingTenantInput in, const Facts& f,
                                                              Gone gone) const {
  std::string userID = f.user.id, email = f.user.email;
  auto res = co_await svc->JoinExistingTenant(std::move(gone), std::move(userID), std::move(email), std::move(in));
  if (!res) {
    // Refusals the caller can act on, each with its own wording.
    for (const auto& a : kJoinAnswers)
      if (is(res.error(), *a.id)) co_return http::ErrorReply(a.status, a.message);
    co_return Fail(res.error());
  }
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::createInvite(CreateInviteInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->CreateInvite(std::move(gone), std::move(userID), std::move(in));
  if (!res) {
    if (is(res.error(), ErrCreateInviteForbidden))
      co_return http::ErrorReply(403, "Only owners or admins can mint invite codes.");
    co_return Fail(res.error());
  }
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::seedChat(SeedChatInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->SeedChat(std::move(gone), std::move(userID), std::move(in));
  co_return http::JsonReply(200, ToJson(res));
}

Task<Result<http::Reply>> OnboardingHandler::complete(CompleteInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->Complete(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

}  // namespace tw::onboarding
