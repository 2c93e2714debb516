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
  // Not empty when it comes from SignupIntentQueryFrom.
  std::string email;
  // Empty when the query has none.
  std::string inviteCode;
};
// Refused (400) without an e-mail.
Result<SignupIntentQuery> SignupIntentQueryFrom(const http::Context& ctx);

// The request records as the routes decode them (record, members, body limit);
// refusals carry the binder's texts. The records live beside the service that
// takes them.
inline const http::JsonInput<SaveFormInput>& Declared(http::Input<SaveFormInput>) {
  using R = SaveFormInput;
  // The unnamed parameter only selects the overload by record type. The table is a function-local
  // static: it is built once, on the first call, even when threads race for it, and the returned
  // reference stays valid afterwards. Both names of a member are written out because one does not
  // follow from the other by lowering the first letter: WebsiteURL goes with websiteUrl.
  static const http::JsonInput<R> in{
      "SaveFormInput",
      &Config::MaxJSONBodyBytes,
      {http::Field<&R::DisplayName>("DisplayName", "displayName"), http::Field<&R::FirstName>("FirstName", "firstName"),
       http::Field<&R::LastName>("LastName", "lastName"), http::Field<&R::Email>("Email", "email"),
       http::Field<&R::SingleLocation>("SingleLocation", "singleLocation"),
       http::Field<&R::DealershipName>("DealershipName", "dealershipName"),
       http::Field<&R::TeamName>("TeamName", "teamName"), http::Field<&R::Address>("Address", "address"),
       http::Field<&R::WebsiteURL>("WebsiteURL", "websiteUrl"),
       http::Field<&R::InviteCode>("InviteCode", "inviteCode")}};
  return in;
}

inline const http::JsonInput<CreateTenantInput>& Declared(http::Input<CreateTenantInput>) {
  using R = CreateTenantInput;
  // Close to the form record but not the same: this one has Role and lacks DisplayName and
  // InviteCode. A member added to one table does not appear in the other.
  static const http::JsonInput<R> in{
      "CreateTenantInput",
      &Config::MaxJSONBodyBytes,
      {http::Field<&R::FirstName>("FirstName", "firstName"), http::Field<&R::LastName>("LastName", "lastName"),
       http::Field<&R::Email>("Email", "email"), http::Field<&R::SingleLocation>("SingleLocation", "singleLocation"),
       http::Field<&R::DealershipName>("DealershipName", "dealershipName"),
       http::Field<&R::TeamName>("TeamName", "teamName"), http::Field<&R::Address>("Address", "address"),
       http::Field<&R::WebsiteURL>("WebsiteURL", "websiteUrl"), http::Field<&R::Role>("Role", "role")}};
  return in;
}

inline const http::JsonInput<CreateInviteInput>& Declared(http::Input<CreateInviteInput>) {
  using R = CreateInviteInput;
  // The role and e-mail here describe the invite; the user who creates it is taken from the facts
  // by the handler.
  static const http::JsonInput<R> in{"CreateInviteInput",
                                     &Config::MaxJSONBodyBytes,
                                     {http::Field<&R::Role>("Role", "role"), http::Field<&R::Email>("Email", "email"),
                                      http::Field<&R::ExpiresInHours>("ExpiresInHours", "expiresInHours")}};
  return in;
}

inline const http::JsonInput<JoinExistingTenantInput>& Declared(http::Input<JoinExistingTenantInput>) {
  using R = JoinExistingTenantInput;
  // Note the spelling tenantId beside TenantID; the user's id and e-mail are not members, since
  // the handler adds them from the facts.
  static const http::JsonInput<R> in{
      "JoinExistingTenantInput",
      &Config::MaxJSONBodyBytes,
      {http::Field<&R::InviteCode>("InviteCode", "inviteCode"), http::Field<&R::TenantID>("TenantID", "tenantId")}};
  return in;
}

inline const http::JsonInput<SeedChatInput>& Declared(http::Input<SeedChatInput>) {
  using R = SeedChatInput;
  // No user id is declared here either; the handler supplies it.
  static const http::JsonInput<R> in{
      "SeedChatInput",
      &Config::MaxJSONBodyBytes,
      {http::Field<&R::SessionKey>("SessionKey", "sessionKey"), http::Field<&R::Summary>("Summary", "summary")}};
  return in;
}

inline const http::JsonInput<CompleteInput>& Declared(http::Input<CompleteInput>) {
  using R = CompleteInput;
  static const http::JsonInput<R> in{
      "CompleteInput", &Config::MaxJSONBodyBytes, {http::Field<&R::SummaryMd>("SummaryMd", "summaryMd")}};
  return in;
}

// Holds nothing but the service, and its methods are const, so one instance can serve many
// requests. The methods are coroutines: inputs come by value because they are moved on into the
// service, while the facts come by reference and must live until the body has copied from them,
// which it does before its first co_await. The handler itself must outlive its running calls, as a
// member coroutine keeps only a pointer to it.
class OnboardingHandler {
 public:
  // The parameter hides the member of the same name, so inside the constructor's body svc would
  // mean the parameter, already moved from.
  explicit OnboardingHandler(std::shared_ptr<const OnboardingRunner> svc) : svc(std::move(svc)) {}

  using Facts = http::Facts;
  using Gone = http::ClientGone;
  Task<Result<http::Reply>> BootstrapProfile(const Facts& f, Gone gone) const;
  // Takes the facts like its siblings but does not read them.
  Task<Result<http::Reply>> ResolveSignupIntent(SignupIntentQuery q, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> SaveForm(SaveFormInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> CreateTenantAndDealership(CreateTenantInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> JoinExistingTenant(JoinExistingTenantInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> CreateInvite(CreateInviteInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> SeedChat(SeedChatInput in, const Facts& f, Gone gone) const;
  Task<Result<http::Reply>> Complete(CompleteInput in, const Facts& f, Gone gone) const;

  // Called without a null check, so it must be set. Pointing to const, it lets the handlers use
  // only the service's const methods.
  std::shared_ptr<const OnboardingRunner> svc;
};

}  // namespace tw::onboarding
