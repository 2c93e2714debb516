#include "onboarding/onboarding_handler.hpp"

#include "http/context.hpp"

namespace tw::onboarding {
namespace {

// The body decoded, or the 400 (413 past the limit) already sent.
template <class In>
Task<std::optional<In>> readInput(http::Context& ctx, std::size_t limit, Result<In> (*decode)(std::string_view)) {
  auto body = co_await ctx.ReadBody(limit);
  if (!body) {
    co_await ctx.SendError(is(body.error(), http::ErrBodyTooLarge) ? 413 : 400, body.error().text());
    co_return std::nullopt;
  }
  auto in = decode(*body);
  if (!in) {
    co_await ctx.SendError(400, in.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*in);
}

struct joinAnswer {
  const ErrorIdentity* id;
  int status;
  const char* message;
};

constexpr joinAnswer kJoinAnswers[] = {
    {&ErrJoinInvalidInvite, 400, "Invalid invite code."},
    {&ErrJoinInviteUsed, 400, "This invite code has already been used."},
    {&ErrJoinInviteExpired, 400, "This invite code has expired."},
    {&ErrJoinInviteEmailMismatch, 400, "This invite is pinned to a different email address."},
    {&ErrJoinDomainRequired, 400, "Domain-based join requires a work email."},
    {&ErrJoinNoDomainPeer, 403, "No matching organization member found for this tenant."},
    {&ErrJoinMissingTarget, 400, "Provide an invite code or a tenant id to join."},
};

}  // namespace

Task<void> OnboardingHandler::BootstrapProfile(http::Context& ctx) const {
  std::string userID = ctx.identity.userID, email = ctx.identity.userEmail;
  auto res = co_await svc->BootstrapProfile(ctx.CancelSignal(), std::move(userID), std::move(email));
  if (!res) co_return co_await ctx.SendError(500, res.error().text());
  co_await ctx.SendJson(200, ToJson(*res));
}

Task<void> OnboardingHandler::SaveForm(http::Context& ctx) const {
  auto in = co_await readInput<SaveFormInput>(ctx, maxBodyBytes_, DecodeSaveFormInput);
  if (!in) co_return;
  std::string userID = ctx.identity.userID;
  auto res = co_await svc->SaveForm(ctx.CancelSignal(), std::move(userID), std::move(*in));
  if (!res) co_return co_await ctx.SendError(500, res.error().text());
  co_await ctx.SendJson(200, ToJson(*res));
}

Task<void> OnboardingHandler::CreateTenantAndDealership(http::Context& ctx) const {
  auto in = co_await readInput<CreateTenantInput>(ctx, maxBodyBytes_, DecodeCreateTenantInput);
  if (!in) co_return;
  std::string userID = ctx.identity.userID;
  auto res = co_await svc->CreateTenantAndDealership(ctx.CancelSignal(), std::move(userID), std::move(*in));
  if (!res) co_return co_await ctx.SendError(500, res.error().text());
  co_await ctx.SendJson(200, ToJson(*res));
}

Task<void> OnboardingHandler::ResolveSignupIntent(http::Context& ctx) const {
  auto email = ctx.Query("email");
  if (!email || email->empty()) co_return co_await ctx.SendError(400, "email query parameter is required");
  std::string code = ctx.Query("inviteCode").value_or("");
  Json intent = co_await svc->ResolveSignupIntent(ctx.CancelSignal(), std::move(*email), std::move(code));
  co_await ctx.SendJson(200, std::move(intent));
}

Task<void> OnboardingHandler::JoinExistingTenant(http::Context& ctx) const {
  auto in = co_await readInput<JoinExistingTenantInput>(ctx, maxBodyBytes_, DecodeJoinExistingTenantInput);
  if (!in) co_return;
  std::string userID = ctx.identity.userID, email = ctx.identity.userEmail;
  auto res = co_await svc->JoinExistingTenant(ctx.CancelSignal(), std::move(userID), std::move(email), std::move(*in));
  if (!res) {
    for (const auto& a : kJoinAnswers)
      if (is(res.error(), *a.id)) co_return co_await ctx.SendError(a.status, a.message);
    co_return co_await ctx.SendError(500, res.error().text());
  }
  co_await ctx.SendJson(200, ToJson(*res));
}

Task<void> OnboardingHandler::CreateInvite(http::Context& ctx) const {
  auto in = co_await readInput<CreateInviteInput>(ctx, maxBodyBytes_, DecodeCreateInviteInput);
  if (!in) co_return;
  std::string userID = ctx.identity.userID;
  auto res = co_await svc->CreateInvite(ctx.CancelSignal(), std::move(userID), std::move(*in));
  if (!res) {
    if (is(res.error(), ErrCreateInviteForbidden))
      co_return co_await ctx.SendError(403, "Only owners or admins can mint invite codes.");
    co_return co_await ctx.SendError(500, res.error().text());
  }
  co_await ctx.SendJson(200, ToJson(*res));
}

Task<void> OnboardingHandler::SeedChat(http::Context& ctx) const {
  auto in = co_await readInput<SeedChatInput>(ctx, maxBodyBytes_, DecodeSeedChatInput);
  if (!in) co_return;
  std::string userID = ctx.identity.userID;
  auto res = co_await svc->SeedChat(ctx.CancelSignal(), std::move(userID), std::move(*in));
  co_await ctx.SendJson(200, ToJson(res));
}

Task<void> OnboardingHandler::Complete(http::Context& ctx) const {
  auto in = co_await readInput<CompleteInput>(ctx, maxBodyBytes_, DecodeCompleteInput);
  if (!in) co_return;
  std::string userID = ctx.identity.userID;
  auto res = co_await svc->Complete(ctx.CancelSignal(), std::move(userID), std::move(*in));
  if (!res) co_return co_await ctx.SendError(500, res.error().text());
  co_await ctx.SendJson(200, ToJson(*res));
}

}  // namespace tw::onboarding
