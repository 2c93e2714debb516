/*
 * Answers the onboarding routes by handing each request to the service and turning its result into
 * a reply. A handler copies what it needs of the signed-in user out of the facts, moves that, the
 * decoded input and the client-gone signal into one service call, and awaits it. A result becomes
 * a 200 with its JSON, and a failure is passed on as an error for the caller to answer. Joining
 * and inviting first reduce a known refusal to its bare identity.
 */
#include "onboarding/onboarding_handler.hpp"

#include "http/body.hpp"

namespace tw::onboarding {
namespace {

// A refusal anywhere in the chain is answered alone, in its own words.
constexpr const ErrorIdentity* kRefusals[] = {
    &ErrJoinInvalidInvite, &ErrJoinInviteUsed,   &ErrJoinInviteExpired, &ErrJoinInviteEmailMismatch,
    &ErrJoinDomainRequired, &ErrJoinNoDomainPeer, &ErrJoinMissingTarget, &ErrCreateInviteForbidden,
};

// Builds a fresh error from the first identity in the table that e matches, which drops any text
// wrapped around it. An error that matches none is returned unchanged, so its context is kept.
Error refusalOr(const Error& e) {
  for (const ErrorIdentity* id : kRefusals)
    if (is(e, *id)) return Error(*id);
  return e;
}

}  // namespace

// A missing invite code becomes an empty string, so the service sees no difference between an
// absent code and an empty one. The e-mail is checked only for being there, not for its form.
Result<SignupIntentQuery> SignupIntentQueryFrom(const http::Context& ctx) {
  auto email = ctx.Query("email");
  if (!email || email->empty()) return Fail(Error("email query parameter is required").Mark(http::ErrBadRequest));
  return SignupIntentQuery{std::move(*email), ctx.Query("inviteCode").value_or("")};
}

Task<Result<http::Reply>> OnboardingHandler::BootstrapProfile(const Facts& f, Gone gone) const {
  std::string userID = f.user.id, email = f.user.email;
  auto res = co_await svc->BootstrapProfile(std::move(gone), std::move(userID), std::move(email));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

// The service gives back plain JSON here and not a Result, so there is no failure branch. The
// facts stay unnamed because the answer does not depend on the user.
Task<Result<http::Reply>> OnboardingHandler::ResolveSignupIntent(SignupIntentQuery q, const Facts&, Gone gone) const {
  Json intent = co_await svc->ResolveSignupIntent(std::move(gone), std::move(q.email), std::move(q.inviteCode));
  co_return http::JsonReply(200, intent);
}

Task<Result<http::Reply>> OnboardingHandler::SaveForm(SaveFormInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->SaveForm(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::CreateTenantAndDealership(CreateTenantInput in, const Facts& f,
                                                                     Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->CreateTenantAndDealership(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

// The e-mail passed on comes from the user's facts, not from the request: the join record declares
// no e-mail member, so a client cannot name another address in the body.
Task<Result<http::Reply>> OnboardingHandler::JoinExistingTenant(JoinExistingTenantInput in, const Facts& f,
                                                              Gone gone) const {
  std::string userID = f.user.id, email = f.user.email;
  auto res = co_await svc->JoinExistingTenant(std::move(gone), std::move(userID), std::move(email), std::move(in));
  if (!res) co_return Fail(refusalOr(res.error()));
  co_return http::JsonReply(200, ToJson(*res));
}

Task<Result<http::Reply>> OnboardingHandler::CreateInvite(CreateInviteInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->CreateInvite(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(refusalOr(res.error()));
  co_return http::JsonReply(200, ToJson(*res));
}

// No failure branch: the service's result is no Result, so whatever it reports goes out in the
// record with a 200.
Task<Result<http::Reply>> OnboardingHandler::SeedChat(SeedChatInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->SeedChat(std::move(gone), std::move(userID), std::move(in));
  co_return http::JsonReply(200, ToJson(res));
}

Task<Result<http::Reply>> OnboardingHandler::Complete(CompleteInput in, const Facts& f, Gone gone) const {
  std::string userID = f.user.id;
  auto res = co_await svc->Complete(std::move(gone), std::move(userID), std::move(in));
  if (!res) co_return Fail(res.error());
  co_return http::JsonReply(200, ToJson(*res));
}

}  // namespace tw::onboarding
